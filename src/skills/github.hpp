#pragma once
// Importing a skill from GitHub: a repository or folder link → its SKILL.md and metadata.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace skills {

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

// Link → owner and repository → SKILL.md of "main", then "master", from the installed
// environment's raw host (env.hpp).
core::Result<GithubSkillInfo> fetch_github_skill(std::string_view url);
// The same, failures under "获取 GitHub Skill 失败: {}".
core::Result<GithubSkillInfo> fetch_github_skill_cmd(std::string_view url);

}  // namespace skills
