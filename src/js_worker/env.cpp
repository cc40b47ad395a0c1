/*
 * Keeps the process's one worker environment in a function-local static, built on first use, which
 * installing replaces and each reader shares.
 */
#include "js_worker/env.hpp"

#include "core/installed.hpp"

namespace js_worker {

namespace {

core::Installed<JsWorkerEnv>& installed_js_worker_env() {
  static core::Installed<JsWorkerEnv> e;
  return e;
}

}  // namespace

void install_js_worker_env(JsWorkerEnv env) { installed_js_worker_env().install(std::move(env)); }

std::shared_ptr<const JsWorkerEnv> js_worker_env() { return installed_js_worker_env().get(); }

}  // namespace js_worker
