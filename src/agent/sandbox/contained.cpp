#include "agent/sandbox/contained.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>

#include "agent/process.hpp"
#include "agent/sandbox/bounds.hpp"
#include "agent/sandbox/live.hpp"
#include "agent/sandbox/mounts.hpp"
#include "agent/sandbox/network.hpp"
#include "agent/sandbox/notes.hpp"
#include "agent/sandbox_proxy.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

// Descriptors bubblewrap is given (process.hpp): 3 its info, 5 the init's report, then the
// cgroups' and the binds' from kFirstExtraFd on.

std::atomic<unsigned> sandbox_sequence{0};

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

}  // namespace

core::Status command_sandbox_available() {
  static std::mutex mu;
  static std::map<std::string, core::Status> checked;
  const std::string program = command_sandbox_program();
  std::lock_guard lock(mu);
  if (auto it = checked.find(program); it != checked.end()) return it->second;
  core::Status status;
  auto plan = process_cap_plan();
  const fs::path init = sandbox_init_path();
  if (::access(program.c_str(), X_OK) != 0) {
    status = core::fail(fmt::format("沙箱不可用：找不到 bubblewrap（{}）", program));
  } else if (!plan) {
    status = core::with_context(plan.error(), "沙箱不可用：{}");
  } else if (::access(init.c_str(), X_OK) != 0) {
    status = core::fail(fmt::format("沙箱不可用：找不到沙箱的初始进程（{}）", init.string()));
  } else {
    // bubblewrap and the init with its filter, as every line starts them.
    PreparedProcess trial;
    trial.program = program;
    trial.args = sandbox_base_args(sandbox_bounds());
    trial.args.insert(trial.args.end(), {"--ro-bind", init.string(), "/tmp/.zelvik-sandbox-init", "--",
                                         "/tmp/.zelvik-sandbox-init", "--", "/bin/true"});
    trial.contained = true;
    auto out = run_process_captured(trial, std::chrono::seconds(60), nullptr);
    // A trial that failed is not kept: on a machine busy many times over it may have run out of
    // time, and every unasked line would ask for the rest of the run. The next line tries again.
    if (!out) return core::with_context(out.error(), "沙箱不可用：bubblewrap 无法启动（{}）");
    if (out->exit_code != 0) {
      const std::string why = trimmed_text(out->stderr_stream.head);
      return core::fail(fmt::format("沙箱不可用：bubblewrap 无法启动（{}）", why.empty() ? fmt::format("退出码 {}", out->exit_code) : why));
    }
  }
  checked.emplace(program, status);
  return status;
}

core::Status command_sandbox_ready(const std::optional<fs::path>& working_dir) {
  if (auto ok = command_sandbox_available(); !ok) return ok;
  if (auto why = command_sandbox_refusal(working_dir, sandbox_bounds())) return core::fail(*why);
  return {};
}

ToolResult run_contained_line(std::string command, const std::optional<fs::path>& dir, const ToolExecutionContext& ctx,
                              std::chrono::milliseconds limit) {
  // The gate checked that the sandbox starts; a line must never fall back to running bare.
  if (auto ok = command_sandbox_available(); !ok) return tool_result_failure(ok.error().message);
  auto cap = process_cap_plan();
  if (!cap) return tool_result_failure(fmt::format("沙箱不可用：{}", cap.error().message));
  const SandboxBounds bounds = sandbox_bounds();
  auto made = RunCgroup::make(*cap, bounds);
  if (!made) return tool_result_failure(made.error().message);
  SandboxEnd end;
  end.cgroup = std::move(*made);
  std::vector<core::UniqueFd> cgroup_fds;
  for (const auto& procs : end.cgroup.procs_files()) {
    cgroup_fds.emplace_back(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (cgroup_fds.back().get() < 0) return tool_result_failure(fmt::format("创建进程数 cgroup 失败: {}", core::errno_text(errno)));
  }
  // Writable is the turn's own folder, not wherever the line starts (the home folder for a pet).
  // Its own entrance to the proxy, for a share of the proxy's connections of its own.
  end.proxy_key = fmt::format("{}-{}", ::getpid(), sandbox_sequence.fetch_add(1));
  SandboxPlan plan = plan_command_sandbox(ctx.working_dir, dir, bounds, kFirstExtraFd + static_cast<int>(cgroup_fds.size()), end.proxy_key);
  if (plan.refusal) {
    end_sandbox(end);
    return tool_result_failure(*plan.refusal);
  }

  PreparedProcess p;
  p.working_dir = dir;
  p.program = command_sandbox_program();
  p.args = std::move(plan.bwrap_args);
  p.args.insert(p.args.end(), {"--status-fd", std::to_string(kStatusFd)});
  for (std::size_t i = 0; i < cgroup_fds.size(); ++i) {
    p.args.insert(p.args.end(), {"--cgroup-fd", std::to_string(kFirstExtraFd + static_cast<int>(i))});
    p.extra_fds.push_back(cgroup_fds[i].get());
  }
  for (const auto& fd : plan.fds) p.extra_fds.push_back(fd.get());
  for (auto& a : bound_limit_options(bounds, *cap)) p.args.push_back(std::move(a));
  for (auto& a : plan.init_args) p.args.push_back(std::move(a));
  p.args.insert(p.args.end(), {"--", "/bin/sh", "-c", std::move(command)});
  p.extra_env = plan.env;
  for (const auto& [name, value] : sandbox_proxy_env()) p.extra_env.push_back(name + "=" + value);
  p.contained = true;
  p.reports_end = true;

  const RunningSandbox running(ctx.working_dir);
  auto started = start_process(p);
  cgroup_fds.clear();
  plan.fds.clear();
  if (!started) {
    end_sandbox(end);
    return tool_result_failure(started.error().message);
  }
  // Its parent, that bubblewrap, is not reaped before the sandbox ends, so the pid names the init.
  if (const pid_t init = started->info_child_pid(std::chrono::seconds(5)); init > 1)
    end.init = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, init, 0)));
  // Once the sandbox is up it holds its entrance by its own mount: the name outside goes, so a
  // kill of the program leaves no folder of the proxy behind.
  if (started->wait_report_line("ready", std::chrono::seconds(2))) unlink_sandbox_proxy_socket(end.proxy_key);
  const auto kill_namespace = [&] {
    if (end.init.get() >= 0) (void)::syscall(SYS_pidfd_send_signal, end.init.get(), SIGKILL, nullptr, 0);
  };
  auto out = started->wait(limit, [&] { return is_cancelled(ctx.cancel_flag) || running.stop_asked(); }, kill_namespace);
  end.bwrap = out && out->unreaped ? started->pid() : -1;
  if (!out) {
    end_sandbox(end);  // every process of it was ended with the run
    return tool_result_failure(out.error().message);
  }

  const SandboxReport sandbox = parse_sandbox_report(out->report);
  const std::string text = core::lossy_utf8(out->stdout_stream.head + out->stdout_stream.tail + out->stderr_stream.head);
  const BoundsHit hit{end.cgroup.cap_was_hit(), end.cgroup.memory_bound_was_hit(), sandbox.tmp_full, sandbox.shm_full};
  const auto bound = bound_hit_note(bounds, hit, out->exit_code, text);
  // Nothing of the line runs any more (its init ended the rest before it reported): what is left
  // is the sandbox's own teardown, which the result does not wait for.
  end_sandbox_later(std::move(end));

  std::string report = format_command_report(*out);
  auto append = [&](std::string_view line) { report += (report.empty() ? "" : "\n\n") + std::string(line); };
  if (out->exit_code != 0) {
    std::optional<std::string> note;
    if (sandbox.git_name) note = git_name_note(*sandbox.git_name, sandbox.moved_to);
    else if (sandbox.disk) note = disk_note(plan, bounds, *sandbox.disk);
    else if (bound) note = bound->text;
    else if (sandbox.refused_sockets > 0) note = std::string(kSocketNote);
    else {
      std::error_code ec;
      const ReadOnlyContext ro{plan.read_only, plan.fixed, dir ? *dir : fs::current_path(ec)};
      note = read_only_note(text, ro);
    }
    if (note) append(*note);
  }
  const auto created = new_git_dirs(plan.repositories, scan_repositories(plan.scan_roots, {bounds.scan_folders, bounds.scan_git_dirs}));
  if (!created.empty()) append(new_repositories_note(created));
  if (sandbox.background_ended > 0) append(kBackgroundEndedNote);
  if (out->exit_code == 0) return tool_text_result(std::move(report));
  return ToolResult{report, report, false};
}

}  // namespace agent
