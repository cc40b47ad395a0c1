/*
 * Keeps the one process-wide slot that install_skills_env fills and skills_env reads.
 */
#include "skills/env.hpp"

#include "core/installed.hpp"

namespace skills {

namespace {

core::Installed<SkillsEnv>& installed_skills_env() {
  // Built on the first call, so it also works for callers that run during static initialisation.
  static core::Installed<SkillsEnv> e;
  return e;
}

}  // namespace

void install_skills_env(SkillsEnv env) { installed_skills_env().install(std::move(env)); }

std::shared_ptr<const SkillsEnv> skills_env() { return installed_skills_env().get(); }

}  // namespace skills
