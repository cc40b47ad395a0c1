#pragma once
// The page's commands of the skill and plugin centre.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands.hpp"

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

struct GithubSkillInfo {
  std::string skill_name;
  std::string display_name;
  std::string description;
  std::string author;
  std::string version;
  std::string category;
  std::vector<std::string> tags;
  std::string skill_content;
  std::string url;
  static const core::RecordDesc& record();
};

// Trim, full lower-case, at most 64 characters; every character but [a-z0-9] becomes '-',
// '-' trimmed at both ends and runs collapsed.
core::Result<std::string> sanitize_skill_name(std::string_view name);

// The GitHub import: link → owner and repository → SKILL.md of "main", then "master".
core::Result<GithubSkillInfo> fetch_github_skill(std::string_view url);
// Where raw files are fetched from ("https://raw.githubusercontent.com"); tests point it at a
// local server.
void set_github_raw_base_for_tests(std::string base);

void register_skill_commands(core::CommandTable& table);

}  // namespace skills
