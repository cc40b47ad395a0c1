#pragma once
// The ends of the sandboxes of a folder, a session or the whole program: the lines running there
// (live.hpp) first, then the sandbox made ready for such a line (ready.hpp). Clearing the history,
// deleting a session and a data reset end them before they answer, and the program ends them all
// as it leaves its event loop (sandbox.hpp: end_all_sandboxes, end_session_sandboxes).
//
// Any thread may call these.
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>

namespace sandbox {

// Ends the lines running in a sandbox that writes to `folder` (its own working folder), and the
// sandbox made ready for such a line, and waits (at most 10 s) until they have ended; false when
// one had not by then.
bool end_sandboxes_in(const std::filesystem::path& folder);

}  // namespace sandbox
