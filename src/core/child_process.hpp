#pragma once
// The process layer: one child started with its output captured, waited for under a time limit
// and a stop, and the environment it is given. The command runner (agent/runner.hpp), the search
// tools, the web tools' browser and the command sandbox (sandbox/) all start their programs here,
// and none of them calls another to do so.
//
// The child gets its own session and process group, standard input from /dev/null and this
// process's environment without the program's secrets (master key, free-service signing key,
// legacy credential key, loopback token); a contained child gets only the environment it is given
// (the sandbox's allow-list) and no descriptor but those named here. Cancel and
// time-out end the child's whole tree, then wait a short grace for the pipes. Output is kept as a
// head and a tail window with the full size counted, so memory stays bounded whatever the child
// prints; run_command's streams are kept as the text they decode to, so that its sizes and cuts
// are those of that text.
//
// Any thread may start and wait for its own children; a started process is waited for by the
// thread that holds it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// The descriptors a child is given beside its standard ones: 3 bubblewrap's info (`contained`),
// 4 the passed folder, 5 the child's report of its own end (`reports_end`), 6 on the extra ones.
inline constexpr int kInfoFd = 3;
inline constexpr int kPassedFd = 4;
inline constexpr int kStatusFd = 5;
inline constexpr int kFirstExtraFd = 6;

struct PreparedProcess {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;  // none: this process's current folder
  // A sandbox's process: the allow-listed environment, only the descriptors named here (every
  // other one this process holds or inherited is closed in the child), started from the thread
  // that lives as long as the process (bubblewrap's `--die-with-parent` follows the thread), and
  // bubblewrap's info read on descriptor 3.
  bool contained = false;
  int passed_fd = -1;      // when set: given to the child as descriptor 4 (a folder a sandbox binds)
  std::vector<int> extra_fds;  // given to the child as descriptors 6, 7, … (not taken over)
  std::vector<std::string> extra_env;  // NAME=VALUE, each replacing a same-named variable
  // The whole environment, as given (extra_env not applied); none: this process's, filtered
  // (child_environment), or for a contained one an empty one.
  std::optional<std::vector<std::string>> environment;
  // The child tells its own end on descriptor 5: report lines, then "exit CODE" (the sandbox's
  // init). Once that last line has come nothing of the child writes any more: the wait ends there
  // and leaves the child itself to its holder (ProcessOutput::unreaped).
  bool reports_end = false;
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
  std::string report;          // a reporting child's lines before "exit CODE" (all of them when it ended without one)
  // A reporting child that had not exited yet when its report ended: its holder reaps it.
  bool unreaped = false;
};

// A started child with its pipes, waited for by the thread that holds it. Destroying one that
// was not waited for ends the child's group and reaps it.
class StartedProcess {
 public:
  StartedProcess(StartedProcess&&) noexcept;
  StartedProcess& operator=(StartedProcess&&) noexcept;
  ~StartedProcess();

  pid_t pid() const;
  // What the child wrote on descriptor 3 (a contained child's) until it closed it, waiting at
  // most `limit`; read once.
  std::string read_info(std::chrono::milliseconds limit);
  // The "child-pid" of bubblewrap's info (the first process of its namespace); -1 when none came.
  pid_t info_child_pid(std::chrono::milliseconds limit);
  // Waits (at most `limit`) until a reporting child has written the report line `line`: seen, or
  // its report ended or broke off first, or the limit passed. What it read stays for wait().
  enum class ReportWait { seen, ended, limit };
  ReportWait wait_report_line(std::string_view line, std::chrono::milliseconds limit);
  // The holder reaps the child from now on (a sandbox ended by its SandboxEnd): its pipes and
  // report are closed, and neither a wait nor the destructor touches the child any more.
  void hand_over();

  // Waits, polling every 50 ms: the child exits, a reporting child's report ends, `stop()` holds
  // ("用户取消了命令执行") or more than `limit` passes on core::clock() ("命令执行超时（{}限制）",
  // "{}秒" for a limit of a second or more, else "{}毫秒"). A child that ended is reported even
  // when the stop or the limit came meanwhile. On the stop and the limit `end_tree` ends what the
  // child started beyond its process group (a sandbox's namespace), then the group is killed and
  // the child reaped. Once.
  Result<ProcessOutput> wait(std::chrono::milliseconds limit, const std::function<bool()>& stop,
                             const std::function<void()>& end_tree = {});

  struct State;

 private:
  friend Result<StartedProcess> start_process(const PreparedProcess&, CaptureLimits, CaptureLimits);
  explicit StartedProcess(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Starts the process. Failures: "捕获标准输出失败: {}", "捕获标准错误失败: {}", "启动命令失败: {}".
Result<StartedProcess> start_process(const PreparedProcess& process, CaptureLimits stdout_limits = kStdoutLimits,
                                     CaptureLimits stderr_limits = kStderrLimits);

// Starts the process and waits for it (StartedProcess::wait) under `stop` (none: nothing stops it).
Result<ProcessOutput> run_process_captured(const PreparedProcess& process, std::chrono::milliseconds limit,
                                           const std::function<bool()>& stop,
                                           CaptureLimits stdout_limits = kStdoutLimits,
                                           CaptureLimits stderr_limits = kStderrLimits);

// The report the model is shown: "退出码: {}" when not 0, then the standard output (cut to its
// first 15,000 and last 7,500 bytes past 30,000, with a note of the sizes; "标准输出:\n" before it
// when the exit code is not 0), then "标准错误:\n" and the error output (cut at 10,000 bytes);
// the parts joined by blank lines. The streams are those captured with the decoding limits
// (kStdoutLimits, kStderrLimits): every size and cut is one of the decoded text.
std::string format_command_report(const ProcessOutput& output);

// The program `name` as found in PATH (an executable regular file), canonical; none when absent.
std::optional<std::filesystem::path> find_program_in_path(std::string_view name);

// This process's environment without the program's secrets and the variables kept from the
// user's programs (child_env.hpp): what a child that is given none gets.
std::vector<std::string> child_environment();
// Sets `entry` (NAME=VALUE) in `env`, replacing a same-named one.
void set_environment_variable(std::vector<std::string>& env, std::string entry);

// Runs `work` on the thread that starts every contained process and hands back its result: it
// lives as long as the process, so a child's parent-death signal (bubblewrap's
// `--die-with-parent`) fires only when the program ends.
int on_process_lifetime_thread(const std::function<int()>& work);

}  // namespace core
