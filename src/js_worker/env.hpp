#pragma once
// What the JavaScript worker's client takes from its surroundings: the worker executable. The
// program runs on the default-made one; a test or benchmark installs its build's copy (or a
// stand-in). Each spawn of a worker reads the one installed then; idle workers stay as they are.

#include <filesystem>
#include <memory>

namespace js_worker {

struct JsWorkerEnv {
  // Empty: the one ZELVIK_JS_WORKER names, else "zelvik-js-worker" beside the running program.
  std::filesystem::path program;
};

void install_js_worker_env(JsWorkerEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const JsWorkerEnv> js_worker_env();

}  // namespace js_worker
