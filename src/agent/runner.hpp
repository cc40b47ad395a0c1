#pragma once
// Running external programs for the tools: one child with its output captured, under a time
// limit and the turn's cancel flag, and the run_command tool on top of it.
//
// The child gets its own session and process group, standard input from /dev/null and this
// process's environment without the program's secrets (master key, free-service signing key,
// legacy credential key, loopback token). Cancel and time-out kill the whole group, then wait a
// short grace for the pipes. Output is kept as a head and a tail window with the full size
// counted, so memory stays bounded whatever the child prints; run_command's streams are kept as
// the text they decode to, so that its sizes and cuts are those of that text.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace agent {

// The descriptors a child is given beside its standard ones (3 is bubblewrap's info): 4 the passed
// folder, 5 a keeper's report from the sandbox's init, 6 on the extra ones.
inline constexpr int kPassedFd = 4;
inline constexpr int kStatusFd = 5;
inline constexpr int kFirstExtraFd = 6;

struct PreparedProcess {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // none: this process's current folder
  bool contained = false;  // the environment without secret-looking variables
  int passed_fd = -1;      // when set: given to the child as descriptor 4 (a folder a sandbox binds)
  std::vector<int> extra_fds;  // given to the child as descriptors 6, 7, … (not taken over)
  std::vector<std::string> extra_env;  // NAME=VALUE, each replacing a same-named variable
  // A line under the sandbox's init: its report and exit code arrive on descriptor 5, and the
  // sandbox may stay after it for the line's background programs (ProcessOutput::sandbox_left).
  bool keeper = false;
};

// Appends one argument, passed to the child as one argv element.
void push_command_arg(PreparedProcess& process, std::string arg);

// How much of a stream is kept: all of it up to `whole_max` bytes; past that the first
// `head_max` and the last `tail_max` bytes (a few more at each cut, so the report can move its
// cut points to character boundaries). With `decode_utf8` the bytes are those of the text the
// stream decodes to as UTF-8, each invalid sequence replaced by U+FFFD (decoded as it is read, a
// sequence split between two reads included); without, the stream's own bytes (a search's file
// names are checked as the bytes they are).
struct CaptureLimits {
  std::size_t whole_max = 30000;
  std::size_t head_max = 15000;
  std::size_t tail_max = 7500;
  bool decode_utf8 = false;
};
inline constexpr CaptureLimits kStdoutLimits{30000, 15000, 7500, true};
inline constexpr CaptureLimits kStderrLimits{10000, 10000, 0, true};

struct CapturedStream {
  std::string head;  // the whole stream when `whole`, else its start (decoded text or raw bytes)
  std::string tail;  // the end of a stream that was cut; empty otherwise
  std::uint64_t total_bytes = 0;  // of the decoded text, or of the raw stream
  bool whole = true;  // total_bytes <= whole_max: head is all of it
};

struct ProcessOutput {
  CapturedStream stdout_stream;
  CapturedStream stderr_stream;
  std::int32_t exit_code = 0;  // the exit status; 128 + the signal for a child ended by one
  // A keeper line's bubblewrap, still running (not reaped) for the background programs the line
  // left: the caller keeps it (keep_live_sandbox) or ends it.
  pid_t sandbox_left = -1;
  pid_t sandbox_init = -1;  // then: its namespace's init (a child of that bubblewrap)
  std::string sandbox_report;  // the init's lines before the exit code (sandbox/notes.hpp)
};

// Starts the process and waits for it, polling every 50 ms: it exits (its result), the flag is
// set ("用户取消了命令执行") or more than `limit` passes on core::clock() ("命令执行超时（{}限制）",
// "{}秒" for a limit of a second or more, else "{}毫秒"). A child that exits is reported even when
// the flag or the limit came meanwhile. Start failures: "启动命令失败: {}".
core::Result<ProcessOutput> run_process_captured(const PreparedProcess& process, std::chrono::milliseconds limit,
                                                 const CancelFlag& cancel_flag,
                                                 CaptureLimits stdout_limits = kStdoutLimits,
                                                 CaptureLimits stderr_limits = kStderrLimits);

// The report the model is shown: "退出码: {}" when not 0, then the standard output (cut to its
// first 15,000 and last 7,500 bytes past 30,000, with a note of the sizes; "标准输出:\n" before it
// when the exit code is not 0), then "标准错误:\n" and the error output (cut at 10,000 bytes);
// the parts joined by blank lines. The streams are those captured with the decoding limits
// (kStdoutLimits, kStderrLimits): every size and cut is one of the decoded text.
std::string format_command_report(const ProcessOutput& output);

// The run_command tool: `command` (required text, used as given) run as `/bin/sh -c command`
// in `working_directory` (see resolve_working_directory), `timeout_ms` a JSON integer >= 0
// (default 30000, at most 300000). Exit code 0: the report as output; other codes: the report
// as output and error, success false. With ctx.contain_commands the line runs contained.
ToolResult run_command_tool(const core::Json& args, const ToolExecutionContext& ctx);

// A line run unasked (ctx.contain_commands) runs in the command sandbox: sandbox/contained.hpp.

// The program `name` as found in PATH (an executable regular file), canonical; none when absent.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

// The environment a contained line gets: PATH, HOME, USER, LOGNAME, SHELL, LANG, LANGUAGE, LC_*,
// TERM, TZ, PWD and TMPDIR, the variables the user lists in `sandbox_allowed_env_vars`, and the
// variables the program sets for sandboxes; never the program's own secrets, nor the desktop's
// sockets and displays (DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS, SSH_AUTH_SOCK,
// SSH_AGENT_PID, DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XAUTHORITY), even when listed.
std::vector<std::string> contained_environment();

}  // namespace agent
