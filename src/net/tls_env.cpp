/*
 * Keeps the process-wide TLS settings in one function-local static, built by the first install or
 * read.
 */
#include "net/tls_env.hpp"

#include "core/installed.hpp"

namespace net {

namespace {

core::Installed<TlsEnv>& installed_tls_env() {
  static core::Installed<TlsEnv> e;
  return e;
}

}  // namespace

void install_tls_env(TlsEnv env) { installed_tls_env().install(std::move(env)); }

std::shared_ptr<const TlsEnv> tls_env() { return installed_tls_env().get(); }

}  // namespace net
