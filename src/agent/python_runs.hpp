#pragma once
// Python runs in the page: the core has no interpreter, so a run is announced to the page with the
// event `sandbox-python-exec` and waits for the page's `sandbox_python_result`. The waiting runs
// live in one process-wide table keyed by exec id, behind one mutex held for one insert, removal
// or hand-over.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "js_worker/result.hpp"

namespace agent {

inline constexpr std::string_view kPythonExecEvent = "sandbox-python-exec";
inline constexpr const char* kPythonRuntimeText = "Pyodide v0.27.5 (WebAssembly)";

// Sends the event and waits for the page's answer, the deadline (timeout_secs from after the
// event; too large for the clock means none) or the cancel. The result always has execution_ms
// and runtime set by the core. A run that ends without the page's answer removes its entry, so a
// late answer is told that nothing waits for it.
js_worker::SandboxResult run_python_in_page(std::string_view code, std::uint64_t timeout_secs,
                                          const core::CancelToken& cancel = {});

// The command body: hands the page's result to the run waiting under the (trimmed) exec id.
// "exec_id 不能为空", "未找到对应的 Python 执行请求 (exec_id={})" (first 8 characters of the id),
// "结果通道已关闭，可能已超时".
core::Status sandbox_python_result(const std::string& exec_id, const js_worker::SandboxResult& result);

// Runs waiting for the page (tests).
std::size_t pending_python_exec_count();

}  // namespace agent
