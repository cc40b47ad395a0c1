#pragma once
// The run_command tool: a shell line run as the user approved it (bare, through the process
// layer: core/child_process.hpp), or contained when the user did not approve that call itself
// (sandbox/sandbox.hpp). Any thread; it blocks for the whole run.

#include "agent/tools.hpp"
#include "core/json.hpp"

namespace agent {

// The run_command tool: `command` (required text, used as given) run as `/bin/sh -c command`
// in `working_directory` (see resolve_working_directory), `timeout_ms` a JSON integer >= 0
// (default 30000, at most 300000). Exit code 0: the report as output; other codes: the report
// as output and error, success false. With ctx.contain_commands the line runs contained.
ToolResult run_command_tool(const core::Json& args, const ToolExecutionContext& ctx);

}  // namespace agent
