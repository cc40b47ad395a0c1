/*
 * Pins down how the core path functions build the program's directories and turn paths into text.
 * The directory tests change HOME and compare whole paths, so they depend on the environment of
 * the process they run in. The text tests are tables of input and expected output, compared byte
 * for byte, with the input printed on a mismatch. Broken UTF-8 runs through several of them, since
 * a file name may hold bytes that are not valid text.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

// The answer home_dir must give when HOME is unset or empty: the directory in the passwd entry of
// the real user id, or "." without one.
std::string passwd_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : ".";
}

TEST(Paths, FollowHomeOnEveryCall) {
  {
    zv_testing::ScopedEnvOverride home("HOME", "/tmp/zv-home-a");
    EXPECT_EQ(core::data_dir(), fs::path("/tmp/zv-home-a/.zelvik"));
    EXPECT_EQ(core::settings_dir(), fs::path("/tmp/zv-home-a/.zelvik/settings"));
    EXPECT_EQ(core::characters_dir(), fs::path("/tmp/zv-home-a/.zelvik/characters"));
    EXPECT_EQ(core::work_root_dir(), fs::path("/tmp/zv-home-a/.zelvik/work"));
    EXPECT_EQ(core::config_toml_path(), fs::path("/tmp/zv-home-a/.zelvik/config.toml"));
  }
  {
    // A second HOME in the same process: a path cached by the first block would fail here.
    zv_testing::ScopedEnvOverride home("HOME", "/tmp/zv-home-b");
    EXPECT_EQ(core::work_root_dir(), fs::path("/tmp/zv-home-b/.zelvik/work"));
  }
  // The cast gives both items one type; a bare nullptr beside "" would not deduce.
  for (const char* unset_or_empty : {static_cast<const char*>(nullptr), ""}) {
    zv_testing::ScopedEnvOverride home("HOME", unset_or_empty);
    EXPECT_EQ(core::home_dir(), fs::path(passwd_home()));
  }
}

TEST(Paths, StripVerbatimPrefix) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\\\\?\\C:\\Users\\zv\\file.txt", "C:\\Users\\zv\\file.txt"},
      {"C:\\Users\\zv", "C:\\Users\\zv"},
      {"\\\\?\\UNC\\server\\share\\x", "UNC\\server\\share\\x"},  // only the four characters go
      {"\\\\?\\", ""},
      {"\\\\?", "\\\\?"},
      {"/home/zv/\\\\?\\x", "/home/zv/\\\\?\\x"},  // only at the very start
      {"", ""},
  };
  // native() compares the exact text; comparing paths goes by component and would treat doubled
  // slashes as equal.
  for (const auto& c : cases) EXPECT_EQ(core::strip_verbatim_prefix(c.in).native(), c.out) << c.in;

  // Without the prefix the path itself comes back, invalid bytes and all; with it, the lossy text.
  EXPECT_EQ(core::strip_verbatim_prefix("/tmp/\xff.txt").native(), "/tmp/\xff.txt");
  EXPECT_EQ(core::strip_verbatim_prefix("\\\\?\\D:\\\xff").native(), "D:\\\xEF\xBF\xBD");
}

TEST(Paths, DisplayStringIsLossyAndUnprefixed) {
  // The literal is split because a hex escape takes every hex digit after it: \xffb would be one
  // escape.
  EXPECT_EQ(core::path_display_string("/tmp/a\xff" "b/c"), "/tmp/a\xEF\xBF\xBD" "b/c");
  EXPECT_EQ(core::path_display_string("\\\\?\\C:\\数据"), "C:\\数据");
  EXPECT_EQ(core::path_display_string("/srv/笔记.md"), "/srv/笔记.md");
}

TEST(Paths, EntryName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/zv/report.final.pdf", "report.final.pdf"},
      {"notes", "notes"},
      {"/home/zv/folder/", "folder"},
      {"/home/zv/folder/.", "folder"},
      {"/", "/"},
      {"/home/zv/..", "/home/zv/.."},
      {".", "."},
      {"", ""},
      {"/home/zv/bad\xfe", "/home/zv/bad\xEF\xBF\xBD"},  // not UTF-8: the whole display text
      {"/home/zv/😀", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::path_entry_name(c.in), c.out) << c.in;
}

TEST(Paths, Utf8ValidationAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"中文😀é", true, "中文😀é"},
      {"", true, ""},
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong NUL: two bad bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"a\xE4\xB8z", false, "a\xEF\xBF\xBDz"},                  // truncated sequence: one U+FFFD
      {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
      {"\x80x", false, "\xEF\xBF\xBDx"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},             // U+10FFFF itself is fine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(core::lossy_utf8(c.in), c.lossy) << testing::PrintToString(c.in);
    // The same bytes at every place of a longer text, across the 32-byte blocks of the fast path.
    for (std::size_t at = 0; at <= 70; ++at) {
      // ASCII around the bytes cannot change the verdict, nor complete a cut sequence. A four-byte
      // one at 30 covers bytes 30 to 33, so it straddles a block border.
      const std::string text = std::string(at, 'a') + c.in + std::string(70 - at, 'b');
      EXPECT_EQ(core::is_valid_utf8(text), c.valid) << testing::PrintToString(c.in) << " at " << at;
    }
  }
}

}  // namespace
