#pragma once
// The skill and plugin centre: the plugin list, plugins written or imported by the user, their
// content and their security check. The page's commands bind these functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace skills {

struct CreatePluginRequest {
  std::string skill_name;
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string skill_content;
  static const core::RecordDesc& record();
};

struct ImportPluginRequest {
  std::string skill_name;
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string skill_content;
  std::optional<std::string> import_url;
  static const core::RecordDesc& record();
};


// Trim, full lower-case, at most 64 characters; every character but [a-z0-9] becomes '-',
// '-' trimmed at both ends and runs collapsed.
core::Result<std::string> sanitize_skill_name(std::string_view name);

// Each failure is reported under its action's prefix ("安装插件失败: {}", ...).
core::Result<core::Json> list_plugins();
core::Status install_plugin_cmd(std::string_view plugin_id);
core::Status uninstall_plugin_cmd(std::string_view plugin_id);
core::Result<core::Json> create_plugin_cmd(const CreatePluginRequest& request);
core::Result<core::Json> import_plugin_cmd(const ImportPluginRequest& request);
// Only a plugin the user wrote can be edited; its front matter is kept.
core::Status update_plugin_content_cmd(std::string_view plugin_id, const std::string& content);
core::Status delete_plugin_cmd(std::string_view plugin_id);
core::Result<core::Json> get_plugin_content_cmd(std::string_view plugin_id);
core::Result<core::Json> scan_plugin_security_cmd(std::string_view plugin_id);
// Records the scan's findings as seen and installs the plugin.
core::Status confirm_plugin_security_cmd(const std::string& plugin_id);

}  // namespace skills
