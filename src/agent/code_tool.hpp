#pragma once
// execute_code: JavaScript in the sandbox worker, Python in the page. Hosted by the turn (and by
// pet sub-agents), never by execute_tool.

#include <cstdint>
#include <string_view>

#include "agent/tools.hpp"
#include "core/cancel.hpp"
#include "js_worker/result.hpp"

namespace agent {

// Reads sandbox_timeout_secs from the settings, then execute_code_with_setting.
ToolResult execute_code_sandbox_tool(std::string_view arguments, const core::CancelToken& cancel = {});

// sandbox_timeout_secs 0 means the language's own limit (30 s for JavaScript, 60 s for Python).
ToolResult execute_code_with_setting(std::string_view arguments, std::uint64_t sandbox_timeout_secs,
                                     const core::CancelToken& cancel = {});

// The result as the model reads it: compact JSON in the record's key order; success exactly when
// the exit code is 0, and then no error.
ToolResult sandbox_tool_result(const js_worker::SandboxResult& result);

}  // namespace agent
