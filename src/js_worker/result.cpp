/*
 * Ties the result structs' members to their JSON keys and supplies a by-value helper for setting
 * the runtime text.
 */
#include "js_worker/result.hpp"

namespace js_worker {

// Here opt goes with the std::optional members, req with the plain ones.
ZV_RECORD(SandboxImage, req("data", &Self::data), req("mime_type", &Self::mime_type), opt("label", &Self::label))
ZV_RECORD(SandboxResult,
          req("stdout", &Self::stdout_text),
          req("stderr", &Self::stderr_text),
          req("exit_code", &Self::exit_code),
          req("images", &Self::images),
          opt("execution_ms", &Self::execution_ms),
          opt("runtime", &Self::runtime))

SandboxResult set_sandbox_runtime(SandboxResult result, std::string runtime) {
  // Works on the parameter's own copy, so a caller passing an lvalue must use the return value to
  // see the change.
  result.runtime = std::move(runtime);
  return result;
}

}  // namespace js_worker
