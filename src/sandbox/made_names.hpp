#pragma once
// The held names a sandbox's init watches for (the names that must not appear in a git directory,
// a work tree's top or a root: runs_later.hpp), swept from outside once nothing of the line runs.
// The init sweeps them at every end it lives to see; an init killed first (the line's time limit,
// a cancel, the end of its session or of the program's event loop) leaves what the line made of
// them, which this moves aside as the init would ("NAME.moved-by-zelvik", or the first free
// "NAME.moved-by-zelvik-N"; never removed: a user outside may have made it meanwhile).
//
// Not for other modules: they go through sandbox.hpp.

#include <string>
#include <vector>

#include "sandbox/notes.hpp"

namespace sandbox {

// Moves aside every name the init's options (`--git-watch DIR NAMES`, as the plan gave them)
// watch for that exists now; each as it was and where it went (none: it could not be moved).
// Only once every process of the sandbox has ended: a line still running could make one again.
std::vector<MadeName> sweep_made_names(const std::vector<std::string>& init_args);

}  // namespace sandbox
