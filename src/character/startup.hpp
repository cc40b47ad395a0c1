#pragma once
// Start-up steps of the role store: the default role and its folder.

#include "core/error.hpp"

namespace character {

// Writes a store holding only the default role when characters.toml is not found; its persona
// comes from the agent settings. A failed write is dropped; a file that exists but cannot be
// looked at is reported and left alone.
core::Status create_default_role();

// Seeds characters/zelvik from the work root's soul.md and memory/memory.md when the folder does
// not exist yet. An existing folder is never looked into.
core::Status seed_default_role_folder();

}  // namespace character
