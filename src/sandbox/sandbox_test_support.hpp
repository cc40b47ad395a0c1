#pragma once
// The command sandbox tests' fixture: the tools' home (file_manager/roots_home_test_support.hpp)
// below /var/tmp (the sandbox has a /tmp of its own, so a home below /tmp would be invisible inside
// and prove nothing), a turn folder `work` that lines run in contained, lines run as the run_command
// tool runs them, and helpers to look at processes and cgroups.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "core/json.hpp"
#include "file_manager/roots_home_test_support.hpp"
#include "sandbox/bounds.hpp"
#include "sandbox/env.hpp"
#include "sandbox/env_test_support.hpp"
#include "sandbox/live.hpp"
#include "sandbox/mounts.hpp"
#include "sandbox/ready.hpp"
#include "sandbox/sandbox.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"

namespace sandbox::testing {

// TMPDIR at /var/tmp while the fixture lives, so its temporary home lies there.
struct HomeOutsideTmp {
  std::optional<std::string> old;
  HomeOutsideTmp() {
    if (const char* t = std::getenv("TMPDIR")) old = t;
    ::setenv("TMPDIR", "/var/tmp", 1);
  }
  ~HomeOutsideTmp() {
    if (old) ::setenv("TMPDIR", old->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// Sets the variables for the scope, then takes them away again.
struct ScopedEnv {
  std::vector<std::string> names;
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [n, v] : vars) {
      ::setenv(n, v, 1);
      names.emplace_back(n);
    }
  }
  ~ScopedEnv() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

// A line's result as the run_command tool gives it: its report as the output (and as the error
// too when the line exited with a code other than 0), or when it could not run the error alone.
struct LineResult {
  std::string output;
  std::optional<std::string> error;
  bool success = false;
  friend bool operator==(const LineResult&, const LineResult&) = default;
};
inline LineResult line_text(std::string text) { return {std::move(text), std::nullopt, true}; }
inline LineResult line_failure(std::string text) { return {"", std::move(text), false}; }
// Failures show the result's texts, not its bytes.
inline void PrintTo(const LineResult& r, std::ostream* os) {
  *os << (r.success ? "success " : "failure ") << core::json_quote(r.success ? r.output : r.error.value_or(""));
}

// What a test's line runs with: its turn's folder (where it starts, and what it may write) and
// whether it runs contained or bare, as the user approved it.
struct LineContext {
  std::optional<std::filesystem::path> working_dir;
  bool contain_commands = true;
};

// A line of `args` as run_command's (`command`; `working_directory`, an existing folder, else the
// turn's folder; `timeout_ms`, else 30 s), run contained or bare as `ctx` says.
inline LineResult run_line(const core::Json& args, const LineContext& ctx) {
  const std::string command = args.find("command")->as_string();
  std::optional<std::filesystem::path> dir = ctx.working_dir;
  if (const core::Json* d = args.find("working_directory")) dir = d->as_string();
  std::chrono::milliseconds limit(30000);
  if (const core::Json* t = args.find("timeout_ms")) limit = std::chrono::milliseconds(t->as_uint());
  const auto result = [](std::string report, std::int32_t exit_code) {
    return exit_code == 0 ? line_text(std::move(report)) : LineResult{report, report, false};
  };
  if (ctx.contain_commands) {
    auto ran = run_contained_line(command, dir, ctx.working_dir, {}, limit);
    if (!ran) return line_failure(ran.error().message);
    return result(std::move(ran->report), ran->exit_code);
  }
  core::PreparedProcess p;
  p.working_dir = dir;
  p.program = "/bin/sh";
  core::push_command_arg(p, "-c");
  core::push_command_arg(p, command);
  auto out = core::run_process_captured(p, limit, {});
  if (!out) return line_failure(out.error().message);
  return result(core::format_command_report(*out), out->exit_code);
}

// A disk of the test's own for the scope: a tmpfs of `megabytes` mounted on the folder `at` (made
// here), so only the test's lines write to it and its free space is theirs to judge. Root only
// (the caller requires it); the tests' mounts stay in their own mount table
// (own_mount_table_test.cpp).
class OwnDisk {
 public:
  OwnDisk(const std::filesystem::path& at, unsigned megabytes) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    mounted_ = ::mount("zv-disk", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~OwnDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  OwnDisk(const OwnDisk&) = delete;
  OwnDisk& operator=(const OwnDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// The command sandbox tests' home below /var/tmp (outside its own /tmp), the turn folder `work`
// that its lines run in, contained unless a test says otherwise. As root the fixture's folder (the
// home, the roots, the turn's folder) is a disk of the test's own: a line keeps a floor of free
// space on every file system it may write (5% of it, at most 4 GiB), and the machine's disk under
// /var/tmp is others' to fill (at 4.4 GiB free there, eight of these tests were ended at its floor).
class SandboxTest : private HomeOutsideTmp, public file_manager::testing::RootsHome {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) {
      own_disk_.emplace(temp_home.dir().parent_path(), 1024);
      ASSERT_TRUE(own_disk_->mounted()) << std::strerror(errno);
      std::filesystem::create_directories(temp_home.dir());
    }
    RootsHome::SetUp();
    ASSERT_FALSE(root.string().starts_with("/tmp/")) << root;
    work = root / "work";
    std::filesystem::create_directories(work);
    ctx.working_dir = work;
    ctx.contain_commands = true;
  }
  void TearDown() override { end_all_sandboxes(); }

  LineResult run(const core::Json& args) { return run_line(args, ctx); }
  LineResult run(const std::string& command) { return run(core::Json::object({{"command", command}})); }
  LineResult run(const char* command) { return run(std::string(command)); }

  std::optional<OwnDisk> own_disk_;
  std::filesystem::path work;
  LineContext ctx;
  // Sandboxes start their first process from the build, for the fixture's life.
  zv_testing::ScopedInstall<SandboxEnv> init_{sandbox_env, install_sandbox_env, SandboxEnv{.init = ZELVIK_SANDBOX_INIT_PATH}};
};

// The file systems a line in `working_dir` keeps its floor on (the plan's floors) that are not the
// one `disk` lies on: each such floor's path.
inline std::vector<std::filesystem::path> floors_off(const std::filesystem::path& disk, const std::filesystem::path& working_dir) {
  struct stat own{};
  if (::stat(disk.c_str(), &own) != 0) return {disk};
  std::vector<std::filesystem::path> off;
  for (const auto& d : plan_command_sandbox(working_dir, working_dir, sandbox_bounds(), core::kFirstExtraFd).disks) {
    struct stat st{};
    if (::stat(d.path.c_str(), &st) != 0 || st.st_dev != own.st_dev) off.push_back(d.path);
  }
  return off;
}

inline bool has_line(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

// A file of /proc whole, or what was read of it before its process went (a read then fails with
// ESRCH, which a stream would throw for).
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The parent of a process, or 0 once it is gone.
inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', close + 2) + 1));
}

// Whether `pid` was started by this test process (its sandboxes and their programs are).
inline bool ours(pid_t pid) {
  for (int hops = 0; pid > 1 && hops < 64; ++hops, pid = parent_of(pid))
    if (pid == ::getpid()) return true;
  return false;
}

// The pid of a live process of this test whose command line is exactly `line` (its words joined
// by spaces); other programs on the machine may run the same line.
inline pid_t process_running(const std::string& line) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = read_proc_file((e.path() / "cmdline").string());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (cmd == line + " " && ours(pid)) return pid;
  }
  return -1;
}

// The sandboxes' inits of this test process running now (each sandbox's first process; one
// waiting for its line among them).
inline std::vector<pid_t> sandbox_inits() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_proc_file((e.path() / "cmdline").string());
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (cmd.starts_with("/tmp/.zelvik-sandbox-init") && ours(pid)) out.push_back(pid);
  }
  return out;
}

// Gone: the kill of a sandbox is on its way when its call returns.
inline bool process_gone(const std::string& line) {
  return zv_testing::until([&] { return process_running(line) < 0; });
}

// The run cgroups of this process still present.
inline std::vector<std::filesystem::path> run_cgroups() {
  std::vector<std::filesystem::path> out;
  auto plan = process_cap_plan();
  if (!plan) return out;
  const std::string prefix = "zelvik-sandbox-" + std::to_string(::getpid()) + "-";
  const std::string shared = "zelvik-sandboxes-" + std::to_string(::getpid());
  for (const auto& parent : {plan->cgroup_parent, plan->memory_parent}) {
    if (!parent) continue;
    // The runs lie beside each other, or in the program's shared memory folder.
    for (const auto& dir : {*parent, *parent / shared}) {
      if (!std::filesystem::is_directory(dir)) continue;
      for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
  }
  return out;
}

// The run cgroups are gone: the last process of a run (its sandbox's init, reaped by whoever
// inherits it) may still be on its way out, so its folder may go at a sweep a moment later. The
// sandbox made ready for a next line is ended first (its cgroup is that line's, not one a line
// left), as a session's end would.
inline bool cgroups_removed() {
  end_ready_sandboxes_in(nullptr);
  return zv_testing::until([] {
    remove_leaving_cgroups();
    return run_cgroups().empty();
  });
}

}  // namespace sandbox::testing
