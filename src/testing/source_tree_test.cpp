// The tests' way to the source tree: which folder wins, what a miss says, and that this binary
// finds a real fixture wherever it runs from.
#include "testing/source_tree.hpp"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace zv_testing {
namespace {

namespace fs = std::filesystem;

TEST(SourceTree, TheNamedFolderComesFirstThenTheConfiguredOne) {
  TempDir named("named"), configured("configured");
  write_file(named.path() / "tests/fixtures/both.txt", "named");
  write_file(configured.path() / "tests/fixtures/both.txt", "configured");
  write_file(configured.path() / "tests/fixtures/only.txt", "configured");
  const SourcePlaces places{named.path(), configured.path()};
  EXPECT_EQ(find_source_file("tests/fixtures/both.txt", places), named.path() / "tests/fixtures/both.txt");
  // A named folder without the file (an older tree, say) does not hide the build's own.
  EXPECT_EQ(find_source_file("tests/fixtures/only.txt", places), configured.path() / "tests/fixtures/only.txt");
  EXPECT_EQ(find_source_file("tests/fixtures/only.txt", {std::nullopt, configured.path()}),
            configured.path() / "tests/fixtures/only.txt");
}

// A miss names the file and every place with why it was passed over, the named folder's absence
// too: what a fixture that cannot start says.
TEST(SourceTree, AMissSaysWhatWasLookedForAndWhere) {
  TempDir named("named"), configured("configured");
  fs::create_directories(configured.path() / "tests/fixtures/folder.mjs");
  struct Case {
    const char* what;
    SourcePlaces places;
    const char* file;
    std::string message;
  } cases[] = {
      {"not set", {std::nullopt, configured.path()}, "tests/fixtures/gone.mjs",
       "tests/fixtures/gone.mjs is not in the source tree: looked in $ZELVIK_SOURCE_DIR (not set), " +
           (configured.path() / "tests/fixtures/gone.mjs").string() + " (the build's source folder: not there)"},
      {"set, and a folder in its place", {named.path(), configured.path()}, "tests/fixtures/folder.mjs",
       "tests/fixtures/folder.mjs is not in the source tree: looked in " +
           (named.path() / "tests/fixtures/folder.mjs").string() + " ($ZELVIK_SOURCE_DIR: not there), " +
           (configured.path() / "tests/fixtures/folder.mjs").string() + " (the build's source folder: not a file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = find_source_file(c.file, c.places);
    ASSERT_FALSE(found) << *found;
    EXPECT_EQ(found.error().message, c.message);
  }
}

// Whatever folder this binary was started in and whether CTest named the tree, the fixtures of
// the build's own tree are found; one that is not there fails the test with its reason.
TEST(SourceTree, ThisBinaryFindsTheTreesFixturesAndFailsOnAMissingOne) {
  const fs::path here = fs::current_path();
  TempDir elsewhere("elsewhere");
  fs::current_path(elsewhere.path());
  auto found = find_source_file("tests/fixtures/provider_server.mjs", {std::nullopt, source_places().configured});
  const std::string text = source_file_text("tests/fixtures/provider_server.mjs");
  fs::current_path(here);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->is_absolute());
  EXPECT_EQ(text, read_file(*found));
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(source_file_text("tests/fixtures/no-such-fixture.html"), ""),
                          "tests/fixtures/no-such-fixture.html is not in the source tree: looked in");
}

TEST(ChildProcess, OneThatCannotStartSaysWhichProgramAndWhy) {
  const ChildProcess searched = spawn_child({"zv-no-such-program", "--x"}, false);
  EXPECT_EQ(searched.pid, -1);
  EXPECT_EQ(searched.error, "cannot start zv-no-such-program (looked up in PATH): No such file or directory");
  TempDir dir("child");
  const ChildProcess named = spawn_child({(dir.path() / "node").string()}, true);
  EXPECT_EQ(named.pid, -1);
  EXPECT_EQ(named.error, "cannot start " + (dir.path() / "node").string() + ": No such file or directory");
  EXPECT_FALSE(named.stdin_fd.valid());
}

}  // namespace
}  // namespace zv_testing
