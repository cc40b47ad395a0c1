// The line a failure the sandbox caused gets, read from what programs print.

#include "sandbox/notes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/paths.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;

// The rows differ in where a program puts the path: in ASCII quotes, in the curly quotes of a
// UTF-8 locale, bare before the colon, or after the message as Python prints it. Relative names
// must come back unresolved, because this function is given no directory to resolve them against.
TEST(SandboxNotes, ThePathAReadOnlyMessageNames) {
  const struct {
    const char* output;
    // An empty result stands for two cases, a refusal that names no path and output with no
    // refusal at all, so it can't be used to decide whether a write was refused.
    std::optional<std::string> path;
  } cases[] = {
      {"touch: cannot touch '/usr/x': Read-only file system\n", "/usr/x"},
      {"mkdir: cannot create directory \u2018/opt/y\u2019: Read-only file system\n", "/opt/y"},
      {"sh: 1: cannot create /etc/z: Read-only file system\n", "/etc/z"},
      {"bash: /srv/w: Read-only file system\n", "/srv/w"},
      {"Traceback (most recent call last):\nOSError: [Errno 30] Read-only file system: '/var/lib/q'\n", "/var/lib/q"},
      {"error: could not lock config file .git/config: Read-only file system\n", ".git/config"},
      {"cp: cannot create regular file 'rel/name': Read-only file system\n", "rel/name"},
      {"Read-only file system\n", std::nullopt},
      {"all fine\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_path_in(c.output), c.path) << c.output;
}

TEST(SandboxNotes, TheReadOnlyNoteSaysWhatWasRefused) {
  // The fields fill in declaration order: held files, fixed folders, start folder, no hidden home,
  // no roots. From /r/work, ../.envrc resolves to /r/.envrc, but .git/config would give
  // /r/work/.git/config, which is not listed; the expected note names /r/repo/.git/config, the one
  // held entry with that ending. A bare .git fits both /r/repo/.git and /r/other/sub/.git, so it
  // has to stay as printed.
  const ReadOnlyContext ctx{{"/r/repo/.git/config", "/r/.envrc", "/r/other/sub/.git"}, {"/r/repo", "/r/repo/.git"}, "/r/work", std::nullopt, {}};
  const struct {
    const char* output;
    // A read-only message gets a note even without a path, while a busy one counts only when it
    // concerns a fixed folder: x under /r/work is not one, so it expects none.
    std::optional<std::string> note;
  } cases[] = {
      {"error: could not lock config file .git/config: Read-only file system",
       "沙箱内只读：/r/repo/.git/config 会在沙箱外被执行（git 钩子与配置、.envrc、编辑器配置、shell 启动文件），未经确认的命令不能修改它"},
      {"sh: 1: cannot create ../.envrc: Read-only file system",
       "沙箱内只读：/r/.envrc 会在沙箱外被执行（git 钩子与配置、.envrc、编辑器配置、shell 启动文件），未经确认的命令不能修改它"},
      {"mv: cannot move '/r/repo/.git' to '/r/repo/.git-old': Device or resource busy",
       "沙箱内只读：/r/repo/.git 是 git 仓库或其所在的文件夹，未经确认的命令不能移走、替换或删除它"},
      {"mv: cannot move '/r/repo' to '/r/repo-old': Device or resource busy",
       "沙箱内只读：/r/repo 是 git 仓库或其所在的文件夹，未经确认的命令不能移走、替换或删除它"},
      // After `cd repo`: as printed.
      {"mv: cannot move '.git' to '.git-old': Device or resource busy",
       "沙箱内只读：.git 是 git 仓库或其所在的文件夹，未经确认的命令不能移走、替换或删除它"},
      {"touch: cannot touch '/usr/local/x': Read-only file system",
       "沙箱内只读：/usr/local/x（未经确认的命令只能写入本会话的工作目录和授权目录）"},
      {"Read-only file system", "沙箱内只读：未经确认的命令只能写入本会话的工作目录和授权目录"},
      {"rm: cannot remove 'x': Device or resource busy", std::nullopt},  // not the sandbox's
      {"No such file or directory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_note(c.output, ctx), c.note) << c.output;
}

// Where the home is shown empty: a path of it outside the roots that a program found missing or
// read-only is named as the home's; one in a root, and a missing file elsewhere, are not.
TEST(SandboxNotes, APathOfTheHiddenHomeIsNamedAsTheHomes) {
  // With no held files and no fixed folders, the specific wording can only come from the hidden
  // home /h, whose one visible root is also the start folder.
  const ReadOnlyContext ctx{{}, {}, "/h/proj", std::optional<std::filesystem::path>("/h"), {"/h/proj"}};
  // Shared ending of the three expected notes, after the path and a space. The /h/planted row
  // shows that the home's wording takes precedence over the general note a read-only path would
  // otherwise get.
  const std::string home = "在家目录中，未经确认的命令只看得到家目录中的授权目录与会话目录，其余部分在沙箱内是空的";
  const struct {
    const char* output;
    std::optional<std::string> note;
  } cases[] = {
      {"sh: 1: cannot create /h/.ssh/config: Directory nonexistent", "沙箱内只读：/h/.ssh/config " + home},
      {"cat: /h/docs/readme.txt: No such file or directory", "沙箱内只读：/h/docs/readme.txt " + home},
      {"touch: cannot touch '/h/planted': Read-only file system", "沙箱内只读：/h/planted " + home},
      {"cat: /h/proj/missing.txt: No such file or directory", std::nullopt},
      {"cat: /elsewhere/x: No such file or directory", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_note(c.output, ctx), c.note) << c.output;
}

// What the line printed besides its refusals (a listing, a file's contents, a path echoed) names
// nothing: the note speaks of the path on the refusal's own line.
TEST(SandboxNotes, TheReadOnlyNoteNamesOnlyWhatWasRefused) {
  const ReadOnlyContext ctx{{"/r/repo/.git/config", "/r/.envrc"}, {"/r/repo", "/r/repo/.git"}, "/r/work", std::nullopt, {}};
  // Depends on the machine running the test, so the row using it is built at run time and the
  // table holds std::string instead of const char*.
  const std::string data = core::data_dir().string();
  const struct {
    std::string output;
    // Not optional, since each row carries a real refusal: comparing with the returned optional
    // also fails when no note comes back.
    std::string note;
  } cases[] = {
      {"./.envrc\n./src\ntouch: cannot touch '/usr/x': Read-only file system\n",
       "沙箱内只读：/usr/x（未经确认的命令只能写入本会话的工作目录和授权目录）"},
      {"[include] read from /r/repo/.git/config\nmv: cannot move '/r/repo' to '/r/repo-old': Device or resource busy\n",
       "沙箱内只读：/r/repo 是 git 仓库或其所在的文件夹，未经确认的命令不能移走、替换或删除它"},
      {data + "/config.toml\nsh: 1: cannot create /opt/y: Read-only file system\n",
       "沙箱内只读：/opt/y（未经确认的命令只能写入本会话的工作目录和授权目录）"},
      {"kept /r/.envrc\nerror: could not lock config file .git/config: Read-only file system\n",
       "沙箱内只读：/r/repo/.git/config 会在沙箱外被执行（git 钩子与配置、.envrc、编辑器配置、shell 启动文件），未经确认的命令不能修改它"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_note(c.output, ctx), c.note) << c.output;
}

TEST(SandboxNotes, TheInitsReport) {
  // A moved line belongs to the git line just before it. /r/.envrc is followed by another git
  // line, so it must end up with no destination instead of taking the one for /r/.idea.
  const SandboxReport r = parse_sandbox_report("socket 3\nfull /dev/shm\ngit /r/.git/commondir\nmoved /r/.git/commondir.moved-by-zelvik\n"
                                               "git /r/.envrc\ngit /r/.idea\nmoved /r/.idea.moved-by-zelvik-1\n"
                                               "disk /r\nunknown line\n");
  EXPECT_EQ(r.refused_sockets, 3u);
  EXPECT_TRUE(r.shm_full);
  EXPECT_FALSE(r.tmp_full);
  EXPECT_EQ(r.made_names, (std::vector<MadeName>{{"/r/.git/commondir", "/r/.git/commondir.moved-by-zelvik"},
                                                 {"/r/.envrc", std::nullopt},
                                                 {"/r/.idea", "/r/.idea.moved-by-zelvik-1"}}));
  EXPECT_EQ(r.disk, fs::path("/r"));
  // An empty report must leave the defaults: zero counts, no names, no disk and neither file
  // system full.
  const SandboxReport none = parse_sandbox_report("");
  EXPECT_EQ(none.refused_sockets, 0u);
  EXPECT_FALSE(!none.made_names.empty() || none.disk || none.tmp_full || none.shm_full);
  // The card says every name the sandbox moved, and where to.
  EXPECT_EQ(made_names_note({{"/r/.git/commondir", "/r/.git/commondir.moved-by-zelvik"}}),
            "沙箱内只读：/r/.git/commondir 会在沙箱外被 git 读取，未经确认的命令不能创建它，沙箱已结束；它已被移到 /r/.git/commondir.moved-by-zelvik");
  // Two names switch the wording from 它 to 它们 and from being read by git to being run or read; the
  // destinations follow in the same order as the names.
  EXPECT_EQ(made_names_note({{"/r/.vscode", "/r/.vscode.moved-by-zelvik"}, {"/r/.envrc", "/r/.envrc.moved-by-zelvik"}}),
            "沙箱内只读：/r/.vscode、/r/.envrc 会在沙箱外被运行或读取，未经确认的命令不能创建它们，沙箱已结束；它们已被移到 "
            "/r/.vscode.moved-by-zelvik、/r/.envrc.moved-by-zelvik");
  // When only some names could be moved, the pronoun before 已被移到 goes, the destinations list just
  // the moved ones, and the rest follow after 未能移走, so a name still in place is not reported as
  // moved.
  EXPECT_EQ(made_names_note({{"/r/.gitmodules", "/r/.gitmodules.moved-by-zelvik"}, {"/r/.envrc", std::nullopt}}),
            "沙箱内只读：/r/.gitmodules、/r/.envrc 会在沙箱外被运行或读取，未经确认的命令不能创建它们，沙箱已结束；已被移到 "
            "/r/.gitmodules.moved-by-zelvik；未能移走：/r/.envrc");
  EXPECT_EQ(new_repositories_note({"/r/a/.git", "/r/b/.git"}), "命令新建了 git 仓库：/r/a/.git、/r/b/.git，其中的钩子和配置由该命令写入");
}

}  // namespace
}  // namespace sandbox
