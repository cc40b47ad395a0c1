/*
 * Runs a piece of code for a tool call and turns the outcome into a tool result. The JSON
 * arguments are checked first, then the language picks the runner: JavaScript goes to the sandbox
 * worker, Python to the page. Both get a time limit and the cancel token, and both results pass
 * through the same conversion. Bad arguments come back as failed results before anything runs.
 */
#include "agent/code_tool.hpp"

#include <fmt/format.h>

#include "agent/python_runs.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "js_worker/js_limits.hpp"
#include "js_worker/js_sandbox.hpp"
#include "settings/config.hpp"

namespace agent {

namespace {

constexpr std::uint64_t kJsDefaultSecs = 30;
constexpr std::uint64_t kPythonDefaultSecs = 60;

}  // namespace

ToolResult sandbox_tool_result(const js_worker::SandboxResult& result) {
  ToolResult r;
  // The whole result goes out as JSON even on failure, so a run with exit code 1 keeps its other
  // fields beside the error text.
  r.output = core::to_json(result).dump();
  r.success = result.exit_code == 0;
  if (!r.success) r.error = result.stderr_text;
  return r;
}

ToolResult execute_code_with_setting(std::string_view arguments, std::uint64_t sandbox_timeout_secs,
                                     const core::CancelToken& cancel) {
  auto args = core::parse_json(arguments);
  if (!args) return tool_result_failure(fmt::format("解析参数失败: {}", args.error().message));
  const core::Json* language = args->is_object() ? args->find("language") : nullptr;
  if (!language || !language->is_string()) return tool_result_failure("缺少必要参数 language");
  // `language` being found proves the arguments are an object, so this lookup needs no check of
  // its own.
  const core::Json* code = args->find("code");
  if (!code || !code->is_string() || core::is_blank(code->as_string())) return tool_result_failure("缺少必要参数 code");

  const std::string& lang = language->as_string();
  if (lang == "javascript") {
    // A setting of 0 selects the language's default: 30 seconds here, 60 for Python. A setting of
    // 45 applies to both.
    const std::uint64_t limit = sandbox_timeout_secs != 0 ? sandbox_timeout_secs : kJsDefaultSecs;
    const auto start = core::clock().steady();
    js_worker::SandboxResult r = js_worker::run_javascript_sandbox(code->as_string(), limit, cancel);
    const auto elapsed = core::clock().steady() - start;
    // The time measured around the call replaces the runner's own figure. Clamping at 0 keeps a
    // negative difference from becoming a huge unsigned number.
    r.execution_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return sandbox_tool_result(js_worker::set_sandbox_runtime(std::move(r), js_worker::kJsRuntimeText));
  }
  if (lang == "python") {
    const std::uint64_t limit = sandbox_timeout_secs != 0 ? sandbox_timeout_secs : kPythonDefaultSecs;
    return sandbox_tool_result(run_python_in_page(code->as_string(), limit, cancel));
  }
  return tool_result_failure(fmt::format("不支持的语言: {}", lang));
}

ToolResult execute_code_sandbox_tool(std::string_view arguments, const core::CancelToken& cancel) {
  return execute_code_with_setting(arguments, settings::load_global_config().general.sandbox_timeout_secs, cancel);
}

}  // namespace agent
