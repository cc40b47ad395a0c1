#pragma once
// Where contained lines could write, and when they ran, in this run of the program: each line's
// writable places (what its sandbox binds writable) with the span of its run. Two readers: a
// same-command grant ends once a line of any session that could write its folder or the script
// it names has run since the grant (the agent's pending_approvals.hpp), and the card of a command
// that asks says so when a file in its folder, or the script it names, changed while such a line
// ran (tool_gate.hpp).
//
// A change is told by the entry's change time: it moves with every write, rename and change of
// mode, and no program can set it, so an entry whose change time falls within a line's run was
// changed while that line ran (by it, or, rarely, by another program at the same moment). The
// spans are read on the file system's own clock (real time), not on core::clock().
//
// One mutex around the record, never held during a walk; any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace sandbox {

// A contained line that runs now, with the places it may write (folders): recorded from here until
// the guard goes, which is after the line and every program it left have ended.
class ContainedLineRun {
 public:
  explicit ContainedLineRun(const std::vector<std::filesystem::path>& writable);
  ~ContainedLineRun();
  ContainedLineRun(const ContainedLineRun&) = delete;
  ContainedLineRun& operator=(const ContainedLineRun&) = delete;

 private:
  std::uint64_t id_;
};

// Entries the sandbox moved aside itself (held names a line made, as MadeName::moved_to says),
// with the folders they lie in, as they are now: their change time is the sandbox's move, which
// falls within the line's run, and no card names them as the line's write while it stays so.
void note_moved_by_sandbox(const std::vector<std::filesystem::path>& moved);

}  // namespace sandbox
