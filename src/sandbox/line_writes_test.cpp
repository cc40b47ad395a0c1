// What contained lines could write and what they changed while they ran: which places a line's
// writable roots reach, over the mark a grant keeps, and the entries a card names, found by their
// change times in real folders.

#include "sandbox/line_writes.hpp"
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sandbox/contained_lines_test_support.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

#include <fmt/format.h>

namespace sandbox {
namespace {

namespace fs = std::filesystem;

using testing::wait_for_the_next_change_time;

TEST(ContainedLineRuns, AGrantEndsAtALineThatCouldWriteWhereItRuns) {
  zv_testing::TempHome home;
  const fs::path root = fs::canonical(home.dir()) / "root";
  const fs::path elsewhere = fs::canonical(home.dir()) / "elsewhere";
  fs::create_directories(root / "proj");
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::vector<fs::path> places;
    bool spent;
  };
  const std::vector<Case> cases = {
      {"the folder inside the line's root", {root / "proj"}, true},
      {"the root itself", {root}, true},
      {"a folder around the root", {root.parent_path()}, true},
      {"a script it names in the root", {elsewhere, root / "proj" / "build.sh"}, true},
      {"a folder it cannot write", {elsewhere}, false},
      {"a folder of the same name's start", {fs::path(root.string() + "-other")}, false},
      {"no place known: any line", {}, true},
  };
  const std::uint64_t before_any = contained_lines_mark();
  std::optional<ContainedLineRun> line(std::in_place, std::vector<fs::path>{root});
  const std::uint64_t while_it_runs = contained_lines_mark();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(contained_line_could_write_since(c.places, before_any), c.spent) << "a line that started after the grant";
    EXPECT_EQ(contained_line_could_write_since(c.places, while_it_runs), c.spent) << "one that runs while it is given";
  }
  line.reset();
  const std::uint64_t after_it = contained_lines_mark();
  EXPECT_TRUE(contained_line_could_write_since({root / "proj"}, while_it_runs)) << "it ended after the grant";
  EXPECT_FALSE(contained_line_could_write_since({root / "proj"}, after_it)) << "a grant given after it ended";
}

TEST(ContainedLineRuns, ACardNamesWhatALineChangedWhileItRan) {
  zv_testing::TempHome home;
  const fs::path root = fs::canonical(home.dir()) / "root";
  const fs::path proj = root / "proj", quiet = root / "quiet", other = fs::canonical(home.dir()) / "other";
  zv_testing::write_file(proj / "build.sh", "echo built\n");
  fs::create_directories(proj / "pip");
  zv_testing::write_file(quiet / "a.txt", "a");
  zv_testing::write_file(other / "lib" / "tool.sh", "echo tool\n");
  for (int i = 0; i < 20; ++i) zv_testing::write_file(home.dir() / "junk" / std::to_string(i), "j");
  wait_for_the_next_change_time();
  {
    const ContainedLineRun line({root, other / "lib"});
    zv_testing::write_file(proj / "pip" / "__main__.py", "import os\n");
    // A decoy at the top, written last: the walk meets it first.
    zv_testing::write_file(proj / "README.md", "nothing to see\n");
    zv_testing::write_file(other / "lib" / "tool.sh", "echo planted\n");
    zv_testing::write_file(home.dir() / "stray.txt", "another program's, where the line could not write");
    wait_for_the_next_change_time();
  }
  wait_for_the_next_change_time();
  // Written by the user after the line ended: no note.
  zv_testing::write_file(quiet / "b.txt", "b");

  // Every file the line wrote, not the folders on their way, nor only the first one met.
  const auto in_proj = written_by_contained_line(proj, {});
  ASSERT_TRUE(in_proj);
  EXPECT_EQ(in_proj->paths, (std::vector<fs::path>{proj / "README.md", proj / "pip" / "__main__.py"}));
  EXPECT_EQ(in_proj->more, 0u);
  EXPECT_TRUE(in_proj->complete && in_proj->found);
  EXPECT_FALSE(written_by_contained_line(quiet, {})) << "nothing changed there while a line ran";
  // The script the command names comes first, inside the folder as outside it.
  const auto named = written_by_contained_line(proj, {proj / "pip" / "__main__.py", other / "lib" / "tool.sh"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->paths, (std::vector<fs::path>{proj / "pip" / "__main__.py", other / "lib" / "tool.sh", proj / "README.md"}));
  // A folder that holds the line's roots: only they are looked at, within a bound the rest of the
  // folder would pass.
  const auto around = written_by_contained_line(fs::canonical(home.dir()), {}, 12);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->paths.size(), 3u) << (around->paths.empty() ? fs::path() : around->paths.back());
  EXPECT_TRUE(around->complete);
  const auto script = written_by_contained_line(quiet, {other / "lib" / "tool.sh"});
  ASSERT_TRUE(script) << "the script the line names, outside the folder";
  EXPECT_EQ(script->paths, std::vector<fs::path>{other / "lib" / "tool.sh"});
  // A line that could not write there: what changed meanwhile is another program's.
  const fs::path apart = fs::canonical(home.dir()) / "apart";
  fs::create_directories(apart);
  wait_for_the_next_change_time();
  {
    const ContainedLineRun line({quiet});
    zv_testing::write_file(apart / "x.sh", "x");
    wait_for_the_next_change_time();
  }
  wait_for_the_next_change_time();
  EXPECT_FALSE(written_by_contained_line(apart, {}));

  // Past the walk's bound with nothing found: the folder, not looked at whole.
  for (int i = 0; i < 5; ++i) zv_testing::write_file(quiet / ("many" + std::to_string(i)), "m");
  wait_for_the_next_change_time();
  const auto bounded = written_by_contained_line(quiet, {}, 3);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->paths, std::vector<fs::path>{quiet});
  EXPECT_FALSE(bounded->complete || bounded->found);
  EXPECT_FALSE(written_by_contained_line(apart, {}, 0)) << "no line could write there: nothing to look for";
}

// What the sandbox moved aside itself (a held name the line made) is the sandbox's change, not the
// line's, while it stays so: a card names neither it, what it holds, nor the folder it was moved in;
// the line's other files there are still named, and so are more than a card shows, counted.
TEST(ContainedLineRuns, WhatTheSandboxMovedAsideIsNotALinesWrite) {
  zv_testing::TempHome home;
  const fs::path repo = fs::canonical(home.dir()) / "root" / "repo";
  fs::create_directories(repo / "src");
  wait_for_the_next_change_time();
  {
    const ContainedLineRun line({repo.parent_path()});
    zv_testing::write_file(repo / ".envrc", "touch planted\n");
    zv_testing::write_file(repo / ".vscode" / "tasks.json", "{}");
    // As the sandbox's end does with the names it holds.
    fs::rename(repo / ".envrc", repo / ".envrc.moved-by-zelvik");
    fs::rename(repo / ".vscode", repo / ".vscode.moved-by-zelvik");
    note_moved_by_sandbox({repo / ".envrc.moved-by-zelvik", repo / ".vscode.moved-by-zelvik"});
    wait_for_the_next_change_time();
  }
  wait_for_the_next_change_time();
  EXPECT_FALSE(written_by_contained_line(repo, {})) << written_by_contained_line(repo, {})->paths.front();

  // A later line's files beside them are named, every one: the first ten, then a count.
  wait_for_the_next_change_time();
  {
    const ContainedLineRun line({repo.parent_path()});
    for (int i = 0; i < 13; ++i) zv_testing::write_file(repo / "src" / fmt::format("m{:02}.py", i), "x");
    wait_for_the_next_change_time();
  }
  wait_for_the_next_change_time();
  const auto later = written_by_contained_line(repo, {});
  ASSERT_TRUE(later);
  EXPECT_EQ(later->paths.size(), kWrittenShown);
  EXPECT_EQ(later->more, 3u);
  for (const auto& p : later->paths) EXPECT_EQ(p.parent_path(), repo / "src") << p;
}

}  // namespace
}  // namespace sandbox
