// Sandboxes made ready before their line, through the run_command tool into real sandboxes: a
// line on one gets what a sandbox made at the line gives, a change between the making and the
// line gives the line a fresh one, and a waiting one goes with its session, its idle time, a
// mount taken away and a settings change.

#include "sandbox/ready.hpp"
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "session/session.hpp"
#include "testing/require_tool.hpp"
#include "testing/wait.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using testing::cgroups_removed;
using testing::process_running;
using testing::run_cgroups;
using testing::sandbox_inits;
using testing::SandboxTest;
using testing::ScopedBounds;
using testing::ScopedSandboxEnv;
using testing::LineResult;

constexpr std::chrono::seconds kMade{60};

core::Json line_args(const std::string& line, int timeout_ms = 30000) {
  return core::Json::object({{"command", line}, {"timeout_ms", timeout_ms}});
}

// Whether the program's mount table changed at all since this was made (poll says so once per
// change, even of one undone since).
class MountsSeen {
 public:
  MountsSeen() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  bool changed() const {
    pollfd p{fd_.get(), POLLPRI, 0};
    return fd_.get() < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)));
  }

 private:
  core::UniqueFd fd_;
};

class ReadySandboxTest : public SandboxTest {
 protected:
  // Runs a line, so that a sandbox is made ready for the next one, and waits until it is up and
  // the line's own init has left; `before` runs before the line, `meanwhile` once it answered,
  // while the next one is being made. A change of the program's mount table ends a waiting
  // sandbox: where the tests could not have a mount table of their own (own_mount_table_test.cpp)
  // one that went while the machine's mounts changed is made again.
  void make_one_ready(const std::function<void()>& before = {}, const std::function<void()>& meanwhile = {}) {
    for (int attempt = 0;; ++attempt) {
      const MountsSeen seen;
      if (before) before();
      ASSERT_TRUE(run("true").success);
      if (meanwhile) meanwhile();
      ASSERT_TRUE(wait_for_ready_sandbox(kMade));
      const bool one = ready_sandbox_count_for_testing() == 1 && zv_testing::until([] { return sandbox_inits().size() == 1; });
      if (!one && seen.changed() && attempt < 5) {
        ASSERT_TRUE(end_ready_sandboxes_in(nullptr));
        continue;
      }
      ASSERT_EQ(ready_sandbox_count_for_testing(), 1u);
      ASSERT_EQ(sandbox_inits().size(), 1u) << "its init waits for the line";
      return;
    }
  }
};

// Each line runs once on a sandbox made ready for it and once on one made at the line, with the
// same folders, bounds and settings: the two results are the same, what the line sees of its
// sandbox (descriptors, rights, filter, limits, mounts, environment, keyring) included.
TEST_F(ReadySandboxTest, ALineOnASandboxMadeAheadGetsWhatOneMadeAtItGets) {
  ScopedBounds limits([](SandboxBounds& b) {
    b.tmp_bytes = 1048576;
    b.processes = 64;
  });
  const std::string probe =
      "ls /proc/self/fd; id -u; grep -E '^(CapEff|NoNewPrivs|Seccomp):' /proc/self/status; ulimit -a; "
      "awk '{print $5}' /proc/self/mountinfo | sort; env | sort; ls -A /tmp /run /dev/shm; keyctl show @s 2>&1; pwd; "
      "touch made.txt && echo wrote; touch " + (outside / "x").string() + " 2>&1; echo $?";
  const struct {
    std::string line;
    int timeout_ms;
  } lines[] = {
      {probe, 30000},
      {"echo out; echo err >&2; exit 3", 30000},
      {"sleep 300.91 &", 30000},
      {"sleep 300.92", 1000},
      {"head -c 1100000 /dev/zero > /tmp/fill", 30000},
      {"i=0; while [ $i -lt 200 ]; do sleep 300.93 & i=$((i+1)); done; wait", 30000},
      {"echo x > /usr/zv-probe", 30000},
  };
  for (const auto& l : lines) {
    // Where the tests share the machine's mount table (own_mount_table_test.cpp), other programs
    // may mount or unmount while the pair runs: a sandbox made after that shows it, as it should.
    // Such a pair is run again.
    for (int attempt = 0;; ++attempt) {
      const MountsSeen seen;
      ASSERT_NO_FATAL_FAILURE(make_one_ready());
      const std::size_t used = lines_run_on_ready_sandboxes();
      const LineResult ahead = run(line_args(l.line, l.timeout_ms));
      const bool on_ready = lines_run_on_ready_sandboxes() == used + 1;
      LineResult at;
      {
        ScopedSandboxEnv none_ahead([](SandboxEnv& env) { env.ready_idle = std::chrono::milliseconds(0); });
        ASSERT_TRUE(end_ready_sandboxes_in(nullptr));
        at = run(line_args(l.line, l.timeout_ms));
        EXPECT_EQ(lines_run_on_ready_sandboxes(), used + (on_ready ? 1 : 0)) << "made at the line: " << l.line;
      }
      if (seen.changed() && attempt < 5) continue;
      EXPECT_TRUE(on_ready) << "the line ran on the sandbox made ahead: " << l.line;
      EXPECT_EQ(ahead, at) << l.line;
      break;
    }
  }
  EXPECT_LT(process_running("sleep 300.91"), 0);
  EXPECT_LT(process_running("sleep 300.93"), 0);
  EXPECT_TRUE(cgroups_removed());
}

// A change between the making of the waiting sandbox and the line makes the waiting one wrong
// for it: the line gets a sandbox made at it, which holds, writes or hides as the change says.
TEST_F(ReadySandboxTest, AChangeBeforeTheLineGivesItAFreshSandbox) {
  const fs::path repo = allowed / "husky";
  const fs::path extra = root / "extra";
  const fs::path memory = core::work_root_dir() / "memory";
  fs::create_directories(extra);
  write(memory / "memory.md", "remembered");
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  write(repo / ".husky" / "pre-commit", "true\n");
  const std::string roots = "default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\n";
  const struct {
    const char* what;
    std::function<void()> change;
    std::string line;
    bool success;
    std::string shows;
  } cases[] = {
      {"a repository made in the root", [&] { ASSERT_EQ(std::system(("git init -q " + (allowed / "later").string()).c_str()), 0); },
       "git -C " + (allowed / "later").string() + " config core.fsmonitor 'touch pwned'", false, "沙箱内只读："},
      // Edited in place, as an editor may: no folder the walk watches changes.
      {"a hooks path set in the repository's config",
       [&] { std::ofstream(repo / ".git" / "config", std::ios::app) << "[core]\n\thooksPath = .husky/_\n"; },
       "echo 'touch pwned' >> " + (repo / ".husky" / "pre-commit").string(), false, "沙箱内只读："},
      // git writes its config anew and renames it over the old one, whose mount goes with it.
      {"the repository's config written anew outside",
       [&] { ASSERT_EQ(std::system(("git -C " + repo.string() + " config user.name later").c_str()), 0); },
       "git -C " + repo.string() + " config core.fsmonitor 'touch pwned'", false, "沙箱内只读："},
      // Hidden by a mount on the folder that was there: a folder made anew would show.
      {"the memory folder made anew",
       [&] {
         fs::remove_all(memory);
         write(memory / "memory.md", "remembered-later");
       },
       "cat " + (memory / "memory.md").string(), false, "No such file"},
      {"a root added", [&] { write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + ", " + core::json_quote(extra.string()) + "]\n"); },
       "touch " + (extra / "x").string() + " && echo wrote", true, "wrote"},
      {"a root taken away", [&] { write_roots("default_allowed_roots = [" + core::json_quote(extra.string()) + "]\n"); },
       "touch " + (allowed / "y").string(), false, "沙箱内只读："},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(make_one_ready());
    const std::size_t used = lines_run_on_ready_sandboxes();
    c.change();
    const LineResult r = run(c.line);
    EXPECT_EQ(r.success, c.success) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.shows), std::string::npos) << c.what << ": " << r.output;
    EXPECT_EQ(lines_run_on_ready_sandboxes(), used) << c.what << ": the waiting sandbox was used";
  }
  EXPECT_EQ(read(repo / ".husky" / "pre-commit"), "true\n");
  EXPECT_FALSE(fs::exists(allowed / "y"));
  EXPECT_TRUE(fs::exists(extra / "x"));
  for (const fs::path& r : {repo, allowed / "later"})
    EXPECT_EQ(read(r / ".git" / "config").find("fsmonitor"), std::string::npos) << r;
}

// A sandbox made ahead serves only a line of the bubblewrap and the init it was started with,
// whatever is installed while it comes up: here its bubblewrap waits at its start until the test
// has installed another bubblewrap or init, and the next line gets a sandbox made at it by those.
TEST_F(ReadySandboxTest, ASandboxMadeAheadServesOnlyLinesOfTheBubblewrapAndInitItWasStartedWith) {
  const fs::path log = root / "bwrap.log", hold = root / "hold", held = root / "held", gate = root / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Each stand-in says how it was started; the first making ahead after `hold` appeared waits
  // for the gate.
  const auto stand_in = [&](const std::string& name) {
    const fs::path p = root / name;
    zv_testing::write_file(p, "#!/bin/sh\necho \"$0 $*\" >> '" + log.string() + "'\ncase \"$*\" in *--line-fd*)\n  if mv '" +
                                  hold.string() + "' '" + held.string() + "' 2>/dev/null; then read go < '" + gate.string() +
                                  "'; fi;;\nesac\nexec /usr/bin/bwrap \"$@\"\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const fs::path first = stand_in("first-bwrap"), second = stand_in("second-bwrap");
  const fs::path other_init = root / "other-init";
  fs::copy_file(ZELVIK_SANDBOX_INIT_PATH, other_init);
  const ScopedSandboxEnv first_env([&](SandboxEnv& e) { e.bwrap = first; });
  const struct {
    const char* what;
    std::function<void(SandboxEnv&)> change;
    fs::path program, init;
  } cases[] = {
      {"another bubblewrap", [&](SandboxEnv& e) { e.bwrap = second; }, second, ZELVIK_SANDBOX_INIT_PATH},
      {"another init", [&](SandboxEnv& e) { e.init = other_init; }, first, other_init},
  };
  for (const auto& c : cases) {
    std::optional<ScopedSandboxEnv> changed;
    ASSERT_NO_FATAL_FAILURE(make_one_ready(
        [&] {
          changed.reset();
          fs::remove(held);
          zv_testing::write_file(hold, "");
        },
        [&] {
          ASSERT_TRUE(zv_testing::until([&] { return fs::exists(held); })) << c.what << ": the making ahead never began";
          changed.emplace(c.change);
          core::UniqueFd opened;
          ASSERT_TRUE(zv_testing::until([&] { return opened.reset(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)), bool(opened); }));
          ASSERT_EQ(::write(opened.get(), "go\n", 3), 3);
        }));
    const std::size_t used = lines_run_on_ready_sandboxes();
    const std::string line = std::string("echo ") + std::to_string(&c - cases);
    const LineResult r = run(line);
    EXPECT_TRUE(r.success) << c.what << ": " << r.output;
    EXPECT_EQ(lines_run_on_ready_sandboxes(), used) << c.what << ": the line ran on the sandbox made before the change";
    bool started_at_it = false;
    for (const std::string& l : core::split(read(log), "\n"))
      started_at_it = started_at_it || (l.starts_with(c.program.string() + " ") &&
                                        l.find("--ro-bind " + c.init.string() + " /tmp/.zelvik-sandbox-init ") != std::string::npos &&
                                        l.ends_with(" -- /bin/sh -c " + line));
    EXPECT_TRUE(started_at_it) << c.what << ": the line's sandbox was not started by the ones installed at it:\n" << read(log);
    ASSERT_TRUE(end_ready_sandboxes_in(nullptr));
  }
}

// The hand-over itself: an init made ready runs a line only when it came whole and only while
// its mount table is the one it was up with; one that finds it changed says "stale" before its
// exit (however late the program reads it), and nothing of the line runs there.
TEST_F(ReadySandboxTest, AHandedLineRunsOnlyWholeAndOnlyOnAnUnchangedSandbox) {
  const fs::path memory = core::work_root_dir() / "memory";
  write(memory / "memory.md", "remembered");
  const auto cap = process_cap_plan();
  ASSERT_TRUE(cap);
  const SandboxBounds bounds = sandbox_bounds();
  const auto body = [](const std::string& line) {
    std::string b;
    for (const std::string& w : {std::string("--"), std::string("/bin/sh"), std::string("-c"), line}) b += w + '\0';
    return b;
  };
  const struct {
    const char* what;
    std::function<void()> change;
    std::function<std::string(const std::string&)> message;  // of a line
    bool runs, stale;
  } cases[] = {
      {"whole", [] {}, [&](const std::string& l) { return std::to_string(body(l).size()) + '\0' + body(l); }, true, false},
      {"cut short", [] {}, [&](const std::string& l) { return std::to_string(body(l).size() + 1) + '\0' + body(l); }, false, false},
      {"without its count", [] {}, [&](const std::string& l) { return body(l); }, false, false},
      {"whole, after the memory folder was made anew",
       [&] {
         fs::remove_all(memory);
         write(memory / "memory.md", "remembered-later");
       },
       [&](const std::string& l) { return std::to_string(body(l).size()) + '\0' + body(l); }, false, true},
  };
  for (const auto& c : cases) {
    const fs::path mark = work / (std::string("ran-") + std::to_string(&c - cases));
    SandboxPlan plan = plan_command_sandbox(ctx.working_dir, ctx.working_dir, bounds, core::kFirstExtraFd);
    ASSERT_FALSE(plan.refusal);
    auto sandbox = launch_sandbox(plan, bounds, *cap, sandbox_line_environment(plan), nullptr);
    ASSERT_TRUE(sandbox) << sandbox.error().message;
    ASSERT_TRUE(sandbox->up) << c.what;
    c.change();
    const std::string message = c.message("touch " + mark.string());
    ASSERT_EQ(::send(sandbox->line.get(), message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    sandbox->line.reset();
    auto out = sandbox->process.wait(zv_testing::kWaitLimit, nullptr, nullptr);
    ASSERT_TRUE(out) << c.what << ": " << out.error().message;
    sandbox->end.bwrap = out->unreaped ? sandbox->process.pid() : -1;
    end_sandbox(sandbox->end);
    EXPECT_EQ(fs::exists(mark), c.runs) << c.what;
    EXPECT_EQ(said_stale(out->report), c.stale) << c.what << ": " << out->report;
    if (c.stale) {
      EXPECT_EQ(out->exit_code, 125) << c.what;
    }
  }
  EXPECT_TRUE(cgroups_removed());
}

// A waiting sandbox leaves nothing behind: its session's end, its idle time, a settings change
// that changes its plan and a mount taken away each end it, its init, cgroups and all.
TEST_F(ReadySandboxTest, AWaitingSandboxEndsWithItsSessionItsIdleTimeASettingsChangeAndAnUnmount) {
  const fs::path mine = session::workspace_dir() / "s-ready";
  fs::create_directories(mine);
  ctx.working_dir = mine;
  ASSERT_NO_FATAL_FAILURE(make_one_ready());
  ASSERT_TRUE(end_session_sandboxes("s-ready"));
  EXPECT_EQ(ready_sandbox_count_for_testing(), 0u) << "ended before the call answered";
  EXPECT_TRUE(sandbox_inits().empty());
  EXPECT_TRUE(cgroups_removed());

  const auto nothing_left = [] {
    return zv_testing::until([] {
      remove_leaving_cgroups();
      return ready_sandbox_count_for_testing() == 0 && sandbox_inits().empty() && run_cgroups().empty();
    });
  };
  // Where the tests share the machine's mount table, any mount made or taken away on the machine
  // meanwhile (even one gone again) ends a waiting sandbox too: a wait through which the host's
  // mounts changed proves nothing of the end asked about, and is made again.
  const auto ends_after = [&](const char* what, const std::function<void()>& before, const std::function<void()>& change) {
    for (int attempt = 0;; ++attempt) {
      before();
      const MountsSeen seen;
      ASSERT_NO_FATAL_FAILURE(make_one_ready());
      change();
      const bool gone = nothing_left();
      if (seen.changed()) {
        if (attempt < 5) continue;
        ADD_FAILURE() << what << ": the host's mounts changed through every try";
        return;
      }
      EXPECT_TRUE(gone) << what;
      return;
    }
  };
  {
    ScopedSandboxEnv short_wait([](SandboxEnv& env) { env.ready_idle = std::chrono::milliseconds(300); });
    ends_after("after its idle time", [] {}, [] {});
  }
  // Past the wait for the state: only what follows can end these in time.
  ScopedSandboxEnv long_wait([](SandboxEnv& env) { env.ready_idle = std::chrono::hours(1); });
  ends_after(
      "after a root was taken away in the settings",
      [&] { write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\n"); },
      [&] { write_roots("default_allowed_roots = []\n"); });

  ZV_REQUIRE_MACHINE(::geteuid() == 0, "root, to mount a drive stand-in");
  const fs::path drive = allowed / "drive";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("zv-drive", drive.c_str(), "tmpfs", 0, "size=1m"), 0);
  write_roots("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\n");
  ASSERT_NO_FATAL_FAILURE(make_one_ready());
  EXPECT_EQ(::umount(drive.c_str()), 0);
  EXPECT_TRUE(nothing_left()) << "after the drive in a root was unmounted";
}

}  // namespace
}  // namespace sandbox
