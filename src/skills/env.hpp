#pragma once
// What the skills take from their surroundings: the host a GitHub import fetches raw files from.
// The program runs on the default-made one (GitHub's own); a test installs one that points at a
// local server. Each import reads the one installed then.

#include <memory>
#include <string>

namespace skills {

struct SkillsEnv {
  // Scheme and host, without a trailing slash; the owner, repository and branch follow.
  std::string github_raw_base = "https://raw.githubusercontent.com";
};

void install_skills_env(SkillsEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const SkillsEnv> skills_env();

}  // namespace skills
