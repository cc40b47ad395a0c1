// The settings page's preview of the allow-list.

#include "agent/allow_list_preview.hpp"

#include "agent/command_safety/command_approval.hpp"
#include "core/strings.hpp"
#include "settings/global_config.hpp"

namespace agent {

// A request must carry its command, while the other three keys may be missing and then keep the
// struct's defaults: no rules, false and no mode.
ZV_RECORD(PreviewAllowedCommandMatchRequest,
          req("command", &Self::command),
          opt("rules", &Self::rules),
          opt("auto_allow_all_commands", &Self::auto_allow_all_commands),
          opt("approval_mode", &Self::approval_mode))
ZV_RECORD(CommandMatchPreview,
          req("command", &Self::command),
          req("matched", &Self::matched),
          req("matched_rules", &Self::matched_rules),
          req("reason", &Self::reason))

core::Result<CommandMatchPreview> preview_allowed_command_match(const PreviewAllowedCommandMatchRequest& req) {
  // The trimmed copy is both judged and sent back, so " make " is answered as "make".
  const std::string command(core::trim(req.command));
  if (command.empty()) return core::fail("请输入要测试的命令");
  std::string_view mode_text = req.approval_mode ? core::trim(*req.approval_mode) : std::string_view();
  // An absent mode and one of blanks alone end here alike, as an empty view.
  if (mode_text.empty()) mode_text = "auto_read";
  const settings::NormalizedApprovalMode mode = settings::normalize_approval_mode(mode_text, req.auto_allow_all_commands);
  const std::vector<std::string> rules = settings::normalize_command_list(req.rules);
  // The last argument says that no turn has granted the command, so the reason is never "granted".
  // A matching rule lands in matched_rules but leaves matched false.
  const CommandApproval a = judge_command_approval(command, mode.mode, mode.auto_allow_all_commands, rules, false);
  return CommandMatchPreview{command, a.runs_unasked, a.matched_rules, std::string(command_approval_reason_word(a.reason))};
}

}  // namespace agent
