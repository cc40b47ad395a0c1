// The agent's command table rows.

#include "agent/commands.hpp"

#include "agent/allow_list_preview.hpp"
#include "agent/clarifications.hpp"
#include "agent/file_access.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/python_runs.hpp"

namespace agent {

// Ties each command name to the function that answers it, with the names of its arguments in
// between, and holds no logic of its own. The names are plain strings, so renaming a command or an
// argument here changes what callers must send, and a handler whose parameters change needs its
// row changed with it.
void register_commands(core::CommandTable& t) {
  core::add_sync(t, "approve_tool_call", {"requestId", "callId", "scope"}, approve_tool_call);
  core::add_sync(t, "reject_tool_call", {"requestId", "callId"}, reject_tool_call);
  core::add_sync(t, "respond_to_clarification", {"requestId", "callId", "response"}, respond_to_clarification);
  core::add_sync(t, "respond_to_pet_clarification", {"requestId", "callId", "response"}, respond_to_pet_clarification);
  core::add_sync(t, "preview_allowed_command_match", {"req"}, preview_allowed_command_match);
  // An empty list goes with a handler that takes no parameters, as here and for
  // clear_runtime_allowed_roots_cmd.
  core::add_sync(t, "get_file_access_policy", {}, get_file_access_policy);
  // The one name stands for the handler's bool parameter; the root commands below name a path
  // string instead.
  core::add_sync(t, "set_allow_all_directories_cmd", {"enabled"}, set_allow_all_directories_cmd);
  core::add_sync(t, "add_default_allowed_root_cmd", {"path"}, add_default_allowed_root_cmd);
  core::add_sync(t, "remove_default_allowed_root_cmd", {"path"}, remove_default_allowed_root_cmd);
  core::add_sync(t, "add_protected_root_cmd", {"path"}, add_protected_root_cmd);
  core::add_sync(t, "remove_protected_root_cmd", {"path"}, remove_protected_root_cmd);
  core::add_sync(t, "clear_runtime_allowed_roots_cmd", {}, clear_runtime_allowed_roots_cmd);
  core::add_sync(t, "sandbox_python_result", {"execId", "result"}, sandbox_python_result);
}

}  // namespace agent
