#pragma once
// Where contained lines could write, and when they ran, in this run of the program: each line's
// writable places (what its sandbox binds writable) with the span of its run. Two readers: a
// same-command grant ends once a line of any session that could write its folder or the script
// it names has run since the grant (approvals.hpp), and the card of a command that asks says so
// when a file in its folder, or the script it names, changed while such a line ran (tool_gate.hpp).
//
// A change is told by the entry's change time: it moves with every write, rename and change of
// mode, and no program can set it, so an entry whose change time falls within a line's run was
// changed while that line ran (by it, or, rarely, by another program at the same moment). The
// spans are read on the file system's own clock (real time), not on core::clock().
//
// One mutex around the record, never held during a walk; any thread.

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

// Where the record stands now: a later contained_line_could_write_since(…, mark) counts the lines
// running now and those that start after.
std::uint64_t contained_lines_mark();
// Whether a line that ran at `mark` or after could write one of `places`: a folder (itself,
// anything in it) or a file, canonical. No places: any such line counts.
bool contained_line_could_write_since(const std::vector<std::filesystem::path>& places, std::uint64_t mark);

// An entry a contained line changed, as written_by_contained_line finds it.
struct ContainedWrite {
  std::filesystem::path path;
  // False: a line could write the folder, but past the walk's bound not every entry was looked at
  // (`path` is then the folder).
  bool complete = true;
};
inline constexpr std::size_t kWrittenWalkEntries = 20000;
// The first entry of `folder` (breadth first, links not followed, `folder` itself included; a
// file before a folder) or of `files` whose change time falls within the run of a line that could
// write it. None when there is none, or no line could write either.
std::optional<ContainedWrite> written_by_contained_line(const std::optional<std::filesystem::path>& folder,
                                                        const std::vector<std::filesystem::path>& files,
                                                        std::size_t max_entries = kWrittenWalkEntries);

}  // namespace sandbox
