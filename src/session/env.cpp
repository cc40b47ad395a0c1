/*
 * Keeps the process's one SessionEnv holder in a function-local static, built on first use, which
 * both functions below share.
 */
#include "session/env.hpp"

#include "core/installed.hpp"

namespace session {

namespace {

core::Installed<SessionEnv>& installed() {
  static core::Installed<SessionEnv> e;
  return e;
}

}  // namespace

void install_session_env(SessionEnv env) { installed().install(std::move(env)); }

std::shared_ptr<const SessionEnv> session_env() { return installed().get(); }

}  // namespace session
