// The run_command tool.

#include "agent/runner.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 30000;
// The longest a line may ask for, as the tool's row tells the model; a chat turn still gives up on
// any call at its own hard limit (chat::kToolHardLimitSecs, 60 s), so there a longer one ends first.
constexpr std::uint32_t kMaxTimeoutMs = 300000;

// A line that ran, bare or contained: exit code 0 its report as the output; other codes the
// report as output and error, success false.
ToolResult line_result(std::string report, std::int32_t exit_code) {
  if (exit_code == 0) return tool_text_result(std::move(report));
  return ToolResult{report, report, false};
}

}  // namespace

ToolResult run_command_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto command = required_string_arg(args, "command");
  if (!command) return command.error();
  auto dir = resolve_working_directory(args, ctx.working_dir);
  if (!dir) return tool_result_failure(dir.error().message);

  std::uint64_t ms = kDefaultTimeoutMs;
  if (const core::Json* t = args.is_object() ? args.find("timeout_ms") : nullptr;
      t && t->type() == core::Json::Type::UInt) {
    ms = t->as_uint();
  }
  ms = std::min<std::uint64_t>(ms, kMaxTimeoutMs);
  const auto cancelled = [&] { return is_cancelled(ctx.cancel_flag); };
  if (ctx.contain_commands) {
    auto ran = sandbox::run_contained_line(std::move(*command), *dir, ctx.working_dir, cancelled,
                                           std::chrono::milliseconds(ms));
    if (!ran) return tool_result_failure(ran.error().message);
    return line_result(std::move(ran->report), ran->exit_code);
  }

  core::PreparedProcess p;
  p.working_dir = *dir;
  p.program = "/bin/sh";
  core::push_command_arg(p, "-c");
  core::push_command_arg(p, std::move(*command));
  auto out = core::run_process_captured(p, std::chrono::milliseconds(ms), cancelled);
  if (!out) return tool_result_failure(out.error().message);
  return line_result(core::format_command_report(*out), out->exit_code);
}

}  // namespace agent
