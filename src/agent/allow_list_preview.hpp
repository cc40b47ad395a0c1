#pragma once
// The settings page's preview of the allow-list: what the command's judgement
// (command_safety/command_approval.hpp) says of a line under settings the page has not saved yet.
// Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace agent {

struct PreviewAllowedCommandMatchRequest {
  std::string command;
  std::vector<std::string> rules;
  bool auto_allow_all_commands = false;
  std::optional<std::string> approval_mode;
  static const core::RecordDesc& record();
};
struct CommandMatchPreview {
  std::string command;  // trimmed
  bool matched = false;  // would run without asking
  std::vector<std::string> matched_rules;
  std::string reason;
  static const core::RecordDesc& record();
};
// What judge_command_approval says for the command under the given settings (mode normalised
// with settings::normalize_approval_mode; absent or blank is "auto_read"; rules normalised as the
// settings store them). A blank command: "请输入要测试的命令".
core::Result<CommandMatchPreview> preview_allowed_command_match(const PreviewAllowedCommandMatchRequest& req);

}  // namespace agent
