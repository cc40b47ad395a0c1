// The ends of the sandboxes of a folder, a session or the whole program.

#include "sandbox/ends.hpp"

#include <string>

#include "sandbox/live.hpp"
#include "sandbox/ready.hpp"
#include "sandbox/sandbox.hpp"
#include "session/session.hpp"

namespace sandbox {

namespace fs = std::filesystem;

bool end_sandboxes_in(const fs::path& folder) {
  const bool lines = end_running_lines_in(&folder);
  return end_ready_sandboxes_in(&folder) && lines;
}

bool end_all_sandboxes() {
  const bool lines = end_running_lines_in(nullptr);
  return end_ready_sandboxes_in(nullptr) && lines;
}

bool end_session_sandboxes(std::string_view session_id) {
  if (!session::is_valid_session_id(session_id)) return true;
  return end_sandboxes_in(session::workspace_dir() / std::string(session_id));
}

}  // namespace sandbox
