// grep_files's own search against ripgrep itself: on one tree of awkward files, every pattern and
// glob of the tables below must give the lines rg gives (rg lists in its own parallel order, so
// the lines are compared as sets), and the searches it must not take are declined.
#include "agent/local_grep.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "sandbox/env.hpp"
#include "agent/search_tools.hpp"
#include "agent/tools.hpp"
#include "agent/home_test_support.hpp"
#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/require_tool.hpp"
#include "testing/scoped_install.hpp"

namespace {

namespace fs = std::filesystem;

std::multiset<std::string> lines_of(std::string_view text) {
  std::multiset<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    out.emplace(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

class LocalGrep : public agent::testing::AgentHome {
 protected:
  // The declined searches run rg in its sandbox, which needs the init the build made.
  zv_testing::ScopedInstall<sandbox::SandboxEnv> init_{sandbox::sandbox_env, sandbox::install_sandbox_env,
                                                     sandbox::SandboxEnv{.init = ZELVIK_SANDBOX_INIT_PATH}};
  void SetUp() override {
    AgentHome::SetUp();
    tree = allowed / "tree";
    const std::string plain = "fn main() {\n    let needle_count = 42;\n  println!(\"{}\", needle_count);\n}\n";
    put("src/main.rs", plain);
    put("src/lib.rs", "pub fn helper_01(x: u32) -> u32 { x }\npub fn helper_2(y: u32) {}\nNEEDLE shouts\n");
    put("docs/readme.md", "# Straße und Größe\nΑλφα beta γάμμα\nnaïve café needle\n中文 文本 needle 测试\n  two  spaces\n");
    put("docs/中.md", "needle in a Chinese name\n");
    put("docs/x{1}.txt", "needle with braces\n");
    put("crlf.txt", "needle one\r\nneedle two\r\nlast$\r\n");
    put("nonl.txt", "no newline at the end needle");
    put("empty.txt", "");
    put("blank_lines.txt", "\n\n\nneedle\n\n");
    put(".hidden.md", "needle hidden file\n");
    put(".cache/inside.txt", "needle hidden folder\n");
    put("weird]name}.txt", "a] b} c# d& e~ f- needle\n");
    // Long lines around the 200-byte limit (the newline counted), in bytes and in characters.
    put("long/ascii200.txt", "needle" + std::string(194, 'x') + "\n");
    put("long/ascii199.txt", "needle" + std::string(193, 'x') + "\n");
    put("long/crlf.txt", "needle" + std::string(193, 'y') + "\r\n");
    std::string wide = "needle ";
    for (int i = 0; i < 150; ++i) wide += "é";
    put("long/wide.txt", wide + "\n");
    std::string combining = "needle ";
    for (int i = 0; i < 150; ++i) combining += "e\xCC\x81";
    put("long/combining.txt", combining + "\n");
    put("long/invalid.txt", "needle \xFF\xFE" + std::string(300, 'z') + "\n");
    // Binary files: ripgrep reads in buffer steps (three bytes first, then 64 KiB) and stops at
    // the step that meets a NUL; what it matched before stays, with a warning line.
    const std::string filler = std::string(99, 'x') + "\n";
    auto many = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += filler;
      return s;
    };
    put("bin/nul_first.bin", std::string("\0needle\n", 8));
    put("bin/three_bytes.bin", std::string("a\nx\0needle a\n", 13));
    put("bin/no_newline_first.bin", std::string("abc\n\0needle\n", 12));
    put("bin/nul_at_60k.bin", "needle\n" + many(600) + std::string("\0\n", 2));
    put("bin/nul_at_100k.bin", "needle\n" + many(1000) + std::string("\0\n", 2));
    put("bin/late_match.bin", many(2000) + "needle\n" + many(1000) + std::string("\0\n", 2));
    put("bin/six.bin", "needle\nneedle\nneedle\nneedle\nneedle\nneedle\n" + many(1000) + std::string("\0", 1));
    // Lines longer than rg's 64 KiB buffer make it grow, and a thread of rg keeps the grown
    // buffer for its next files (which then meet a NUL in their first step): these stand apart,
    // in trees of their own, so rg's answer does not hang on which of its threads read what.
    put_apart("long", "bin/long_line.bin", "needle\n" + std::string(200000, 'q') + "\nneedle\n" + std::string("\0", 1));
    // ripgrep's --max-filesize=1M: 1 MiB is searched, one byte more is not.
    put_apart("size", "exact.txt", "needle\n" + std::string(1024 * 1024 - 8, 'a') + "\n");
    put_apart("size", "over.txt", "needle\n" + std::string(1024 * 1024 - 7, 'a') + "\n");
    // Links are not followed.
    put_outside("o.txt", "needle outside\n");
    fs::create_symlink(outside / "o.txt", tree / "link.txt");
    fs::create_directory_symlink(outside, tree / "linked");
  }
  void put(const std::string& rel, const std::string& text) { zv_testing::write_file(tree / rel, text); }
  void put_apart(const std::string& tree_name, const std::string& rel, const std::string& text) {
    zv_testing::write_file(allowed / tree_name / rel, text);
  }
  void put_outside(const std::string& rel, const std::string& text) { zv_testing::write_file(outside / rel, text); }

  agent::LocalGrepRequest request(const std::string& pattern, std::optional<std::string> glob = {}, bool content = false,
                                  bool ci = false, const std::string& in = "tree") {
    agent::LocalGrepRequest r;
    r.pattern = pattern;
    r.glob = std::move(glob);
    r.include_content = content;
    r.case_insensitive = ci;
    r.root = fs::canonical(allowed / in);
    return r;
  }
  // rg as grep_files runs it, on the same tree.
  std::string ripgrep(const agent::LocalGrepRequest& r) {
    std::vector<std::string> argv = {"rg", "--no-heading", "--color=never"};
    if (r.include_content) argv.insert(argv.end(), {"--line-number", "--max-count=5", "--max-columns=200", "--max-columns-preview"});
    else argv.push_back("--files-with-matches");
    if (r.case_insensitive) argv.push_back("-i");
    if (r.glob) argv.insert(argv.end(), {"--glob", *r.glob});
    argv.insert(argv.end(), {"--max-filesize=1M", "--", r.pattern, r.root.string()});
    auto child = zv_testing::spawn_child(argv, false);
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(child.stdout_fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    if (child.pid > 0) ::waitpid(child.pid, nullptr, 0);
    return out;
  }
  fs::path tree;
};

TEST_F(LocalGrep, GivesWhatRipgrepGives) {
  ZV_REQUIRE_TOOL(!zv_testing::find_program("rg").empty(), "rg");
  struct Case {
    const char* pattern;
    const char* glob;
  } cases[] = {
      {"needle", nullptr},
      {"^needle", nullptr},
      {"needle$", nullptr},
      {"^$", nullptr},
      {"", "*.md"},
      {"ne+dle_[a-z]+", nullptr},
      {"helper_\\d{2,}", nullptr},
      {"\\w+ \\w+ needle", nullptr},
      {"\\s{2}\\w", nullptr},
      {"[\\s\\d]{3}", nullptr},
      {"\\S\\s\\S", "*.md"},
      {"\\W\\w", "*.md"},
      {"[[:upper:]]{4}", nullptr},
      {"straße|grösse", nullptr},
      {"\\p{Han}+ needle", nullptr},
      {"\\p{Greek}{4}", nullptr},
      {"[^a-z #]{4}", "*.md"},
      {"(?i)needle shouts", nullptr},
      {"(?:one|two)\\r?$", nullptr},
      {"(?P<n>needle) (in|with)", nullptr},
      {"a\\] b\\} c\\# d\\& e\\~ f\\-", nullptr},
      {"a] b} c# d& e~ f-", nullptr},
      {"[]a]] b", nullptr},
      {"x{3}", nullptr},
      {"y{2,}\\r", nullptr},
      {"(?s)needle.", nullptr},
      {"(?U)ne+d", nullptr},
      {"(?i:ΑΛΦΑ) BETA", nullptr},
      {"[[:^alpha:] ]{3}", nullptr},
      {"\\PL{3}", "*.md"},
      {"needle ..z", nullptr},
      {"needle \\S+", "invalid.txt"},
      {"needle", "*.md"},
      {"needle", "!*.md"},
      {"needle", "*.{md,txt}"},
      {"needle", "?.md"},
      {"needle", ".*"},
      {"needle", "[a-c]*"},
      {"needle", "[!a-m]*.txt"},
      {"needle", "x\\{1\\}.txt"},
      {"needle", "*.bin"},
  };
  const auto check = [&](const char* pattern, const char* glob, const std::string& in) {
    for (const bool content : {false, true}) {
      for (const bool ci : {false, true}) {
        auto r = request(pattern, glob ? std::optional<std::string>(glob) : std::nullopt, content, ci, in);
        const std::string what =
            fmt::format("pattern {:?} glob {:?} content {} -i {} in {}", pattern, glob ? glob : "", content, ci, in);
        const auto ours = agent::local_grep(r);
        ASSERT_TRUE(ours) << what << ": " << ours.error().message;
        ASSERT_TRUE(*ours) << what << ": declined";
        EXPECT_EQ(lines_of((*ours)->text), lines_of(ripgrep(r))) << what;
      }
    }
  };
  for (const auto& c : cases) check(c.pattern, c.glob, "tree");
  for (const char* in : {"long", "size"})
    for (const char* pattern : {"needle", "^needle$", "q{3}"}) check(pattern, nullptr, in);
}

TEST_F(LocalGrep, DeclinesWhatRipgrepReadsOtherwise) {
  for (const char* pattern : {"\\bneedle\\b", "needle\\B", "\\Aneedle", "needle\\z", "\\x6eeedle", "\\u006e", "\\n",
                              "a\nb", "[a[b]]", "[a&&b]", "[a--b]", "[a~~b]", "[\\D]", "(?x)need le", "(?-i)needle",
                              "(?<n>a)", "a**", "*a", "^*", "{", "a{", "a{,5}", "a{2", "\\/", "\\e", "\\1", "(", ")",
                              "[\\d-z]", "\\p{^Greek}", "\\pL\\pNx\\p"}) {
    const auto r = agent::local_grep(request(pattern));
    ASSERT_TRUE(r) << pattern;
    EXPECT_FALSE(*r) << pattern << " was taken";
  }
  for (const char* glob : {"src/*.rs", "**/*.rs", "/main.rs", "*.rs ", "#x", "!", "", "*.{a,{b}}", "中*", "a}", "[ab"}) {
    const auto r = agent::local_grep(request("needle", glob));
    ASSERT_TRUE(r) << glob;
    EXPECT_FALSE(*r) << glob << " was taken";
  }
}

// A repository's ignore rules, and a file in another encoding, are rg's to read: the tool gives
// rg's answer there.
TEST_F(LocalGrep, TreesWithIgnoreFilesOrByteOrderMarksGoToRipgrep) {
  ZV_REQUIRE_TOOL(!zv_testing::find_program("rg").empty(), "rg");
  // A .gitignore counts inside a repository only, the other two everywhere.
  for (const char* name : {".gitignore", ".ignore", ".rgignore"}) {
    const fs::path dir = tree / "docs" / "sub";
    zv_testing::write_file(dir / name, "skipped.txt\n");
    zv_testing::write_file(dir / "skipped.txt", "needle ignored\n");
    if (std::string_view(name) == ".gitignore") fs::create_directories(dir / ".git");
    const auto r = agent::local_grep(request("needle"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << name;
    const auto tool = agent::execute_tool("grep_files", core::Json::object({{"pattern", "needle"}, {"path", tree.string()}}).dump(), {});
    ASSERT_TRUE(tool.success) << *tool.error;
    EXPECT_EQ(tool.output.find("skipped.txt"), std::string::npos) << name << ": " << tool.output;
    EXPECT_NE(tool.output.find("main.rs"), std::string::npos) << tool.output;
    fs::remove_all(dir);
  }
  fs::create_directories(tree / "repo" / ".git");
  EXPECT_FALSE(*agent::local_grep(request("needle")));
  fs::remove_all(tree / "repo");
  ASSERT_TRUE(*agent::local_grep(request("needle")));
  put("utf16.txt", std::string("\xFF\xFEn\0e\0", 6));
  EXPECT_FALSE(*agent::local_grep(request("needle")));
}

// A file this process cannot read: mode 000 for an ordinary user; for root (whom modes do not
// stop), a file of the kernel's that refuses root's reads bound over it in a mount namespace of
// this process's own. Empty when it could not be made.
std::string make_unreadable(const fs::path& file) {
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
  } else if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("/proc/sys/vm/drop_caches", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("no mount of our own: ") + std::strerror(errno);
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "the file is still readable";
  }
  return {};
}

// A file that cannot be read is left out, by the search in the program and by rg alike: the
// other files' matches stand (rg then ends with code 2, which the tool took for a failed search,
// losing every match), and where only that file would match, nothing is found.
TEST_F(LocalGrep, AFileThatCannotBeReadLeavesTheOthersMatches) {
  ZV_REQUIRE_TOOL(!zv_testing::find_program("rg").empty(), "rg");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems;
        put("docs/locked.txt", "needle locked away\n");
        if (const std::string why = make_unreadable(tree / "docs" / "locked.txt"); !why.empty()) problems += why + "\n";
        const auto grep = [&](const char* pattern) {
          return agent::execute_tool("grep_files", core::Json::object({{"pattern", pattern}, {"path", tree.string()}}).dump(), {});
        };
        for (const char* path : {"in the program", "through rg"}) {
          if (std::string_view(path) == "through rg") put("src/.ignore", "nothing.txt\n");  // rg's to read
          const auto taken = agent::local_grep(request("needle"));
          if (!taken || taken->has_value() != (std::string_view(path) == "in the program"))
            problems += std::string(path) + ": the search went the other way\n";
          const auto found = grep("needle");
          if (!found.success || found.output.find("main.rs") == std::string::npos ||
              found.output.find("locked.txt") != std::string::npos)
            problems += std::string(path) + ": " + (found.success ? found.output : *found.error) + "\n";
          const auto none = grep("locked away");
          if (!none.success || none.output != "未找到匹配 \"locked away\" 的内容")
            problems += std::string(path) + ", only the unreadable file matching: " + (none.success ? none.output : *none.error) + "\n";
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LocalGrep, ProtectedFoldersAreNeverEntered) {
  put("keep/secret/s.txt", "needle secret\n");
  put("keep/secret.txt", "needle secret file\n");
  put("keep/open.txt", "needle open\n");
  auto r = request("needle");
  r.root = fs::canonical(tree / "keep");
  r.closed = {r.root / "secret", r.root / "secret.txt"};
  const auto out = agent::local_grep(r);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->text, (r.root / "open.txt").string() + "\n");
}

TEST_F(LocalGrep, TheTimeLimitAndACancelEndTheSearch) {
  auto r = request("needle");
  r.limit = std::chrono::milliseconds(0);
  EXPECT_EQ(agent::local_grep(r).error().message, "命令执行超时（0秒限制）");
  r = request("needle");
  r.cancel = agent::new_cancel_flag();
  r.cancel->store(true);
  EXPECT_EQ(agent::local_grep(r).error().message, "用户取消了命令执行");
}

TEST_F(LocalGrep, OutputPastTheCaptureLimitIsCutAtALine) {
  auto r = request("needle");
  const std::string whole = (*agent::local_grep(r))->text;
  r.output_max = whole.size() / 2;
  const auto cut = agent::local_grep(r);
  ASSERT_TRUE(cut && *cut);
  EXPECT_TRUE((*cut)->cut);
  EXPECT_LE((*cut)->text.size(), r.output_max);
  EXPECT_TRUE((*cut)->text.ends_with('\n'));
  EXPECT_TRUE(whole.starts_with((*cut)->text));
}

}  // namespace
