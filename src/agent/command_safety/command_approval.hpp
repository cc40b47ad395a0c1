#pragma once
// The command's judgement: whether a run_command call may run unasked, from its command text, the
// approval mode and settings and what the turn's grants say (pending_approvals.hpp); the text
// judges of command_safety.hpp first. Pure functions: no state (callers hand the settings and the
// grants in); any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace agent {

enum class CommandApprovalReason : std::uint8_t {
  NoCommand,         // no command text: asked
  DangerousCommand,  // asked, in every mode
  UnclearCommand,    // cannot be judged (judge_command NeedsApproval): asked, in every mode
  AutoAllMode,       // mode text exactly "auto_all": runs
  AutoAllowAll,      // auto_allow_all_commands: runs
  Granted,           // a scoped approval of this turn covers it: runs
  ConservativeMode,  // an allow-list pattern matches: reported, still asked
  NoMatch,           // asked
};
struct CommandApproval {
  bool runs_unasked = false;
  CommandApprovalReason reason = CommandApprovalReason::NoMatch;
  std::vector<std::string> matched_rules;  // ConservativeMode: every matching pattern, list order
};
// The run_command part of the approval decision, in this order: no command → asked; a line that
// needs per-call approval (dangerous or unclear) → asked, before any mode, setting or grant; mode
// "auto_all" → runs; auto_allow_all_commands → runs; granted → runs; else asked. The patterns of
// allowed_commands (each through trim_optional_text_512) spare nothing: those that match are
// listed under ConservativeMode. `approval_mode` is the stored text, compared exactly.
CommandApproval judge_command_approval(std::optional<std::string_view> command, std::string_view approval_mode,
                                       bool auto_allow_all_commands, std::span<const std::string> allowed_commands,
                                       bool granted);
// The word the settings page shows for a reason: "auto_all_mode", "dangerous_command",
// "needs_approval", "auto_allow_all", "conservative_mode", "granted", "no_match", "no_command".
std::string_view command_approval_reason_word(CommandApprovalReason reason);

// The trimmed `command` member of the parsed arguments; none when absent, not a text, blank, or
// `args` is not an object.
std::optional<std::string> command_argument(const core::Json& args);

// The trimmed text, or none when it is empty or longer than 512 characters.
std::optional<std::string> trim_optional_text_512(std::string_view text);

}  // namespace agent
