#include "sandbox/sandbox.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "sandbox/bounds.hpp"
#include "sandbox/launch.hpp"
#include "sandbox/line_writes.hpp"
#include "sandbox/live.hpp"
#include "sandbox/made_names.hpp"
#include "sandbox/made_repos.hpp"
#include "sandbox/mounts.hpp"
#include "sandbox/notes.hpp"
#include "sandbox/ready.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

std::string trimmed_text(const std::string& bytes) {
  std::string why = core::lossy_utf8(bytes);
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return why;
}

std::string disk_note(const SandboxPlan& plan, const SandboxBounds& bounds, const fs::path& path) {
  for (const auto& d : plan.disks) {
    if (d.path != path) continue;
    if (d.min_free > d.floor && bounds.disk_bytes)
      return fmt::format("沙箱资源上限：磁盘剩余空间（本次至多写入 {}）", bytes_text(*bounds.disk_bytes));
    return fmt::format("沙箱资源上限：磁盘剩余空间（{} 所在磁盘至少保留 {}）", core::path_display_string(path),
                       bytes_text(d.floor));
  }
  return "沙箱资源上限：磁盘剩余空间";
}

// Where the sandbox moved the held names a line made.
std::vector<fs::path> moved_places(const std::vector<MadeName>& names) {
  std::vector<fs::path> out;
  for (const auto& m : names)
    if (m.moved_to) out.push_back(*m.moved_to);
  return out;
}

}  // namespace

core::Status command_sandbox_available() {
  static std::mutex mu;
  static std::map<std::string, core::Status> checked;
  const std::string program = command_sandbox_program();
  const fs::path init = sandbox_init_path();
  // Known per pair: an answer for one init (one missing, say) is no answer for another.
  const std::string key = program + '\0' + init.string();
  std::lock_guard lock(mu);
  if (auto it = checked.find(key); it != checked.end()) return it->second;
  core::Status status;
  auto plan = process_cap_plan();
  if (::access(program.c_str(), X_OK) != 0) {
    status = core::fail(fmt::format("沙箱不可用：找不到 bubblewrap（{}）", program));
  } else if (!plan) {
    status = core::with_context(plan.error(), "沙箱不可用：{}");
  } else if (::access(init.c_str(), X_OK) != 0) {
    status = core::fail(fmt::format("沙箱不可用：找不到沙箱的初始进程（{}）", init.string()));
  } else {
    // bubblewrap and the init with its filter, as every line starts them.
    core::PreparedProcess trial;
    trial.program = program;
    trial.args = sandbox_base_args(sandbox_bounds());
    trial.args.insert(trial.args.end(), {"--ro-bind", init.string(), "/tmp/.zelvik-sandbox-init", "--",
                                         "/tmp/.zelvik-sandbox-init", "--", "/bin/true"});
    trial.contained = true;
    trial.environment = contained_environment();
    auto out = core::run_process_captured(trial, std::chrono::seconds(60), nullptr);
    // A trial that failed is not kept: on a machine busy many times over it may have run out of
    // time, and every unasked line would ask for the rest of the run. The next line tries again.
    if (!out) return core::with_context(out.error(), "沙箱不可用：bubblewrap 无法启动（{}）");
    if (out->exit_code != 0) {
      const std::string why = trimmed_text(out->stderr_stream.head);
      return core::fail(fmt::format("沙箱不可用：bubblewrap 无法启动（{}）", why.empty() ? fmt::format("退出码 {}", out->exit_code) : why));
    }
  }
  checked.emplace(key, status);
  return status;
}

core::Status command_sandbox_ready(const std::optional<fs::path>& working_dir) {
  if (auto ok = command_sandbox_available(); !ok) return ok;
  if (auto why = command_sandbox_refusal(working_dir, sandbox_bounds())) return core::fail(*why);
  return {};
}

core::Result<LineReport> run_contained_line(std::string command, const std::optional<fs::path>& dir,
                                            const std::optional<fs::path>& working_dir,
                                            const std::function<bool()>& cancelled, std::chrono::milliseconds limit) {
  // The gate checked that the sandbox starts; a line must never fall back to running bare.
  ZV_CHECK(command_sandbox_available());
  auto cap = process_cap_plan();
  if (!cap) return core::with_context(cap.error(), "沙箱不可用：{}");
  const SandboxBounds bounds = sandbox_bounds();
  // Writable is the turn's own folder, not wherever the line starts (the home folder for a pet).
  // Made now whatever sandbox the line gets: the sandbox is the state at the line's start.
  SandboxPlan plan = plan_command_sandbox(working_dir, dir, bounds, core::kFirstExtraFd);
  if (plan.refusal) return core::fail(*plan.refusal);
  std::vector<std::string> environment = sandbox_line_environment(plan);

  const RunningSandbox running(working_dir);
  std::optional<LaunchedSandbox> sandbox;
  const auto kill_namespace = [&] {
    if (sandbox && sandbox->end.init.get() >= 0)
      (void)::syscall(SYS_pidfd_send_signal, sandbox->end.init.get(), SIGKILL, nullptr, 0);
  };
  const auto stop = [&] { return (cancelled && cancelled()) || running.stop_asked(); };
  std::optional<core::Result<core::ProcessOutput>> waited;
  // From before anything of the line runs until all of it has ended: what it may have written
  // ends other sessions' same-command grants there and shows on their cards.
  std::optional<ContainedLineRun> line_run(std::in_place, plan.scan_roots);
  // One made ready ahead, if it is exactly this sandbox (ready.hpp); it takes the line as a
  // sandbox started with it would.
  if (auto ready = take_ready_sandbox(plan, environment, bounds, *cap)) {
    if (hand_line(ready->sandbox, plan, command, std::chrono::seconds(2)) == Handed::running) {
      sandbox.emplace(std::move(ready->sandbox));
      waited = sandbox->process.wait(limit, stop, kill_namespace);
      sandbox->end.bwrap = *waited && (*waited)->unreaped ? sandbox->process.pid() : -1;
      if (*waited && said_stale((*waited)->report)) {
        // It said so late: nothing of the line ran there.
        end_sandbox_later(std::move(sandbox->end));
        sandbox.reset();
        waited.reset();
      } else {
        note_line_on_ready_sandbox();
      }
    } else {
      retire_ready_sandbox(std::move(*ready));
    }
  }
  if (!sandbox) {
    ZV_TRY(launched, launch_sandbox(plan, bounds, *cap, std::move(environment), &command));
    sandbox.emplace(std::move(*launched));
    waited = sandbox->process.wait(limit, stop, kill_namespace);
    sandbox->end.bwrap = *waited && (*waited)->unreaped ? sandbox->process.pid() : -1;
  }
  line_run.reset();
  SandboxEnd& end = sandbox->end;
  if (!*waited) {
    end_sandbox(end);  // every process of it was ended with the run
    // Its init was killed before its own sweep: what the line made of the held names goes now,
    // and the result says so beside why the line ended.
    if (const std::vector<MadeName> swept = sweep_made_names(plan.init_args); !swept.empty()) {
      note_moved_by_sandbox(moved_places(swept));
      core::Error e = waited->error();
      e.message += "\n\n" + made_names_note(swept);
      return std::unexpected(std::move(e));
    }
  }
  ZV_TRY(out, std::move(*waited));

  SandboxReport report_of_init = parse_sandbox_report(out->report);
  // Nothing of the line runs any more (its init ended the rest, or the namespace went with its
  // init): what an init that did not live to its own sweep left goes now, as the init would have
  // moved it, and the line counts as one the sandbox ended.
  if (std::vector<MadeName> swept = sweep_made_names(plan.init_args); !swept.empty()) {
    auto& told = report_of_init.made_names;
    for (auto& m : swept) {
      // One the init found and could not move is told once, with where it went now.
      auto it = std::find_if(told.begin(), told.end(), [&](const MadeName& t) { return t.name == m.name && !t.moved_to; });
      if (it != told.end()) it->moved_to = std::move(m.moved_to);
      else told.push_back(std::move(m));
    }
    if (out->exit_code == 0) out->exit_code = 128 + SIGKILL;
  }
  note_moved_by_sandbox(moved_places(report_of_init.made_names));
  const std::string text = core::lossy_utf8(out->stdout_stream.head + out->stdout_stream.tail + out->stderr_stream.head);
  const BoundsHit hit{end.cgroup.cap_was_hit(), end.cgroup.memory_bound_was_hit(), report_of_init.tmp_full, report_of_init.shm_full};
  const auto bound = bound_hit_note(bounds, hit, out->exit_code, text);
  // Nothing of the line runs any more (its init ended the rest before it reported): what is left
  // is the sandbox's own teardown, which the result does not wait for.
  end_sandbox_later(std::move(end));
  // The next line of this turn may find its sandbox up already; not for a session that is ending.
  if (!running.stop_asked() && !(cancelled && cancelled())) make_sandbox_ready(working_dir, dir);

  std::string report = core::format_command_report(*out);
  auto append = [&](std::string_view line) { report += (report.empty() ? "" : "\n\n") + std::string(line); };
  if (out->exit_code != 0) {
    std::optional<std::string> note;
    // A sandbox that never started says why (its init's set-up, or bubblewrap before it).
    std::optional<std::string> not_started = report_of_init.failed;
    if (!not_started && !sandbox->up) not_started = bubblewrap_failure(out->stderr_stream.head);
    if (not_started) note = start_failure_note(*not_started);
    else if (!report_of_init.made_names.empty()) note = made_names_note(report_of_init.made_names);
    else if (report_of_init.disk) note = disk_note(plan, bounds, *report_of_init.disk);
    else if (bound) note = bound->text;
    // Fault fixed: the note followed every failed line that had refused a socket, the C
    // library's own lookups included, so a plain exit code 1 was blamed on the sandbox.
    else if (report_of_init.refused_sockets > 0 && shows_refused_socket(text)) note = std::string(kSocketNote);
    else {
      std::error_code ec;
      const ReadOnlyContext ro{plan.read_only, plan.fixed, dir ? *dir : fs::current_path(ec), plan.hidden_home, plan.scan_roots};
      note = read_only_note(text, ro);
    }
    if (note) append(*note);
  }
  // From what the line changed, not from a walk that stops at its bound: a line that made more
  // folders than the walk looks at still has every repository it made named.
  const MadeRepositories made =
      repositories_made_since(plan.repositories, plan.scan_roots, {bounds.scan_folders, bounds.scan_git_dirs});
  remember_made_repositories(made.git_dirs);
  if (!made.git_dirs.empty()) append(new_repositories_note(made.git_dirs));
  if (!made.complete) {
    remember_unknown_made_repositories(plan.repositories, plan.scan_roots);
    append(kMadeRepositoriesUnknownNote);
  }
  if (report_of_init.background_ended > 0) append(kBackgroundEndedNote);
  return LineReport{std::move(report), out->exit_code};
}

}  // namespace sandbox
