#pragma once
// The persona and memory files that the assistant's long-term self rests on. Start-up makes
// sure they exist and never changes one that does.

#include <string_view>

#include "character/souls.hpp"
#include "core/error.hpp"

namespace app {

// The default soul text lives with the role files (UTF-8, LF line ends, 1,928 bytes).
using character::DEFAULT_SOUL_MD;

// Creates, under the work root, what is missing of: the folders memory and stat, an empty
// memory/memory.md, and soul.md holding DEFAULT_SOUL_MD (written atomically). Existing files are
// left exactly as they are; a folder where one of the files should be is reported, not replaced.
core::Status ensure_default_persona_files();

}  // namespace app
