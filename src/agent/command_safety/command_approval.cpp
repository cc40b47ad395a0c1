// Whether a run_command call runs unasked: the command's judgement.

#include "agent/command_safety/command_approval.hpp"

#include <algorithm>

#include "agent/command_safety/command_safety.hpp"
#include "core/strings.hpp"

namespace agent {

// The text verdict comes before the mode, the settings and the grant, so none of these can free a
// line that the switch turns away. Only Harmless leaves the switch; a new CommandVerdict needs its
// own case, since a value without one would go on as Harmless does.
CommandApproval judge_command_approval(std::optional<std::string_view> command, std::string_view approval_mode,
                                       bool auto_allow_all_commands, std::span<const std::string> allowed_commands,
                                       bool granted) {
  using R = CommandApprovalReason;
  // The null test must stand first, as the blank test and every later use dereference `command`.
  if (!command || core::is_blank(*command)) return {false, R::NoCommand, {}};
  switch (judge_command(*command)) {
    case CommandVerdict::Dangerous:
      return {false, R::DangerousCommand, {}};
    case CommandVerdict::NeedsApproval:
      return {false, R::UnclearCommand, {}};
    case CommandVerdict::Harmless:
      break;
  }
  if (approval_mode == "auto_all") return {true, R::AutoAllMode, {}};
  if (auto_allow_all_commands) return {true, R::AutoAllowAll, {}};
  if (granted) return {true, R::Granted, {}};
  // The allowed-command patterns spare no call its approval: a match is only reported.
  CommandApproval out{false, R::NoMatch, {}};
  // Patterns are compared after trimming, so "git *" and " git * " are reported once. A blank or
  // over-long entry gives no pattern and is skipped.
  for (const auto& raw : allowed_commands) {
    const auto pattern = trim_optional_text_512(raw);
    if (pattern && command_matches_pattern(*command, *pattern) &&
        std::find(out.matched_rules.begin(), out.matched_rules.end(), *pattern) == out.matched_rules.end())
      out.matched_rules.push_back(*pattern);
  }
  // Only the reason changes here: `runs_unasked` stays false however many patterns match.
  if (!out.matched_rules.empty()) out.reason = R::ConservativeMode;
  return out;
}

std::string_view command_approval_reason_word(CommandApprovalReason reason) {
  switch (reason) {
    case CommandApprovalReason::NoCommand: return "no_command";
    case CommandApprovalReason::DangerousCommand: return "dangerous_command";
    case CommandApprovalReason::UnclearCommand: return "needs_approval";
    case CommandApprovalReason::AutoAllMode: return "auto_all_mode";
    case CommandApprovalReason::AutoAllowAll: return "auto_allow_all";
    case CommandApprovalReason::ConservativeMode: return "conservative_mode";
    case CommandApprovalReason::Granted: return "granted";
    case CommandApprovalReason::NoMatch: return "no_match";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "no_match";
}

std::optional<std::string> command_argument(const core::Json& args) {
  if (!args.is_object()) return std::nullopt;
  const core::Json* c = args.find("command");
  if (!c || !c->is_string()) return std::nullopt;
  const std::string_view t = core::trim(c->as_string());
  if (t.empty()) return std::nullopt;
  // Copied, because `t` only views the text held by `args`.
  return std::string(t);
}

std::optional<std::string> trim_optional_text_512(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  // A longer text is refused rather than cut: a shortened pattern could cover lines its full form
  // does not.
  if (core::utf8_prefix(t, 512).size() != t.size()) return std::nullopt;  // over 512 characters
  return std::string(t);
}

}  // namespace agent
