#pragma once
// The one line a failed contained line gets when the sandbox caused its failure (a success keeps
// its report as it is, except the line that names new repositories and the one that says the
// programs it left running ended with it): "沙箱内只读：…" for a write the sandbox refused,
// "沙箱资源上限：…" for a bound (bounds.hpp), "沙箱内不可连接本机套接字…" for a socket by path. And
// the line naming the repositories a line created itself, success or not ("命令新建了 git 仓库：…"),
// and the one that says the programs a line left running ended with it.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

// A held name a line made where it must not appear, and where it was moved aside (none when it
// could not be moved).
struct MadeName {
  std::filesystem::path name;
  std::optional<std::filesystem::path> moved_to;
  friend bool operator==(const MadeName&, const MadeName&) = default;
};

// What the sandbox's init reported besides the exit code.
struct SandboxReport {
  std::uint64_t refused_sockets = 0;
  std::vector<MadeName> made_names;                // watched names that appeared, in the order swept
  std::optional<std::filesystem::path> disk;       // a file system that fell under its floor
  bool tmp_full = false;                           // the private /tmp as the line ended
  bool shm_full = false;                           // the private /dev/shm
  std::uint64_t background_ended = 0;              // programs the line left running, ended with it
  std::optional<std::string> failed;               // why the sandbox could not be set up
};
// Reads the init's lines ("failed WHY", "socket N", "full /tmp", "full /dev/shm", "git PATH"
// each with the "moved PATH" after it, "disk PATH", "ended N"); others are left out.
SandboxReport parse_sandbox_report(std::string_view text);

struct ReadOnlyContext {
  std::vector<std::filesystem::path> later_code;  // held read-only: code that runs later outside
  std::vector<std::filesystem::path> fixed;       // bound onto themselves: git directories and work trees
  std::filesystem::path start_dir;                // where the line started (programs name paths from there)
  std::optional<std::filesystem::path> hidden_home;  // shown empty but for these roots
  std::vector<std::filesystem::path> roots;
};

// Why a failed line could not write where it tried: a file that runs later outside the sandbox,
// a repository that cannot be moved, the program's data, or any other read-only path, as named on
// the lines of the output that carry the refusal (a path printed elsewhere was not refused). None
// when the output shows no such refusal. A path of the home outside the roots that a program found
// missing or read-only is named as the home's, which the sandbox shows empty.
std::optional<std::string> read_only_note(std::string_view output, const ReadOnlyContext& ctx);

// The path a program's message about a read-only file system names, as printed ("touch: cannot
// touch 'x': Read-only file system", "sh: 1: cannot create x: Read-only file system",
// "[Errno 30] Read-only file system: 'x'"); none when the line does not name one.
std::optional<std::string> read_only_path_in(std::string_view output);

// The line for a sandbox that did not start, nothing of the line run: why, as its init or
// bubblewrap said it ("沙箱未能启动：{why}，命令没有运行").
std::string start_failure_note(std::string_view why);
// What bubblewrap said when it could not make the sandbox (its "bwrap: …" line in the error
// output); none when it said nothing of the kind.
std::optional<std::string> bubblewrap_failure(std::string_view error_output);

// The line for the names that appeared where they are held and ended the sandbox, each with where
// it was moved (at least one).
std::string made_names_note(const std::vector<MadeName>& names);

// The last part of a result whose line left programs running: they were ended with it.
inline constexpr std::string_view kBackgroundEndedNote = "沙箱已结束：命令留在后台的程序已随命令一同结束";

// Whether a failed line's output shows the failure a refused socket makes: a connection that
// failed, or a refused permission (EACCES, as the filter refuses, in the C locale and the page's
// own). A line also refuses sockets it never needed (the C library's name lookups try nscd's
// socket first for every `ls -l`, `whoami`, `stat`): its plain exit code 1 is not the sandbox's.
bool shows_refused_socket(std::string_view output);

inline constexpr std::string_view kSocketNote =
    "沙箱内不可连接本机套接字：未经确认的命令不能使用 Unix 套接字（会话总线、ssh-agent、本机服务），需要时请批准该命令后再运行";

// "命令新建了 git 仓库：A、B，其中的钩子和配置由该命令写入".
std::string new_repositories_note(const std::vector<std::filesystem::path>& git_dirs);

}  // namespace sandbox
