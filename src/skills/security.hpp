#pragma once
// The advisory scan of a plugin package before the user trusts it: fixed text checks on
// SKILL.md and the direct files of scripts/, plus symbolic links. It never changes anything.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace skills {

// The findings in the order they were found; an error when the package cannot be looked at.
core::Result<std::vector<std::string>> scan_skill_package(std::string_view plugin_id);

}  // namespace skills
