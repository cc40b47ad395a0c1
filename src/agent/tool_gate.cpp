#include "agent/tool_gate.hpp"

#include <fmt/format.h>

#include "agent/file_places.hpp"
#include "agent/sandbox/bounds.hpp"
#include "agent/sandbox/contained.hpp"
#include "agent/sandbox/made_repos.hpp"
#include "agent/sandbox/mounts.hpp"
#include "agent/sandbox/runs_later.hpp"
#include "agent/tools.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

ToolGateVerdict command_gate(std::string_view arguments, const ToolGateInput& in) {
  ToolGateVerdict g;
  // Dangerous and unclear lines are asked before any mode, setting, allow-list or grant, remote
  // turns included.
  const auto command = command_argument_of_tool_call(arguments);
  const SameCommandGrant same = command ? same_command_grant(in.turn, *command, in.line_dir) : SameCommandGrant::None;
  const bool granted = command && (has_all_commands_grant(in.turn) || same == SameCommandGrant::Covers);
  std::optional<std::string_view> cmd;
  if (command) cmd = *command;
  const bool unasked = judge_command_approval(cmd, in.approval_mode, in.general.auto_allow_all_commands,
                                              in.general.default_allowed_commands, granted)
                           .runs_unasked;
  // A repeat whose grant a contained line has spent asks again, even where it would run contained:
  // the user approved it to run outside.
  g.ask = in.needs_confirmation || in.ask_every_tool || !unasked || same == SameCommandGrant::Spent;
  // A line that runs in, or names, a repository a contained line made is dangerous: the hooks
  // and configuration there are that line's. It asks every time, grants or not.
  if (cmd) {
    std::optional<fs::path> start = in.working_dir;
    if (auto args = core::parse_json(arguments))
      if (auto dir = resolve_working_directory(*args, in.working_dir)) start = *dir;
    const SandboxBounds bounds = sandbox_bounds();
    if (auto why = made_repository_note(*cmd, start, {bounds.scan_folders, bounds.scan_git_dirs})) {
      g.ask = true;
      g.per_call_only = true;
      g.note = std::move(why);
    }
  }
  // A line the user approved for this call, or by its exact text in its folder for the turn, runs
  // as approved.
  const bool approved_text = same == SameCommandGrant::Covers;
  g.contain = in.contain_every_command || (!g.ask && !approved_text);
  if (!g.contain) return g;
  if (auto ok = command_sandbox_ready(in.working_dir); !ok) {
    if (in.contain_every_command) {
      g.refusal = fmt::format("{}，远程会话不能运行命令", ok.error().message);
    } else {
      g.ask = true;
      g.contain = false;
      g.note = fmt::format("{}，此命令需要您批准后才会运行", ok.error().message);
    }
  }
  return g;
}

}  // namespace

std::optional<fs::path> later_code_touched(const Tool& row, const core::Json& args, const std::optional<fs::path>& wd) {
  if (row.gate == ToolGate::Mode || row.gate == ToolGate::Command || !args.is_object()) return std::nullopt;
  // The roots the file tools may write to (those a line writes, and the run-time roots it only
  // reads): their repositories are the ones whose configuration names files elsewhere in them.
  return later_code_at_paths(row.gate, reach_call_paths(row, args, wd), later_code_scope(file_tool_roots(wd)));
}

ToolGateVerdict gate_tool_call(const Tool* row, std::string_view arguments, const ToolGateInput& in) {
  if (row && row->gate == ToolGate::Command) return command_gate(arguments, in);
  ToolGateVerdict g;
  g.ask = true;
  // A file tool's paths are judged in every mode, where they lead: the body is handed those places
  // and changes nothing that no longer lies there. Code that runs later outside asks as a
  // dangerous line does, whatever the mode says.
  bool later_code = false;
  if (row && row->gate != ToolGate::Mode) {
    JudgedPlaces judged;
    if (auto args = core::parse_json(arguments); args && args->is_object()) {
      const std::vector<FilePath> paths = reach_call_paths(*row, *args, in.working_dir);
      for (const auto& p : paths) judged.places.push_back(p.place);
      if (auto hit = later_code_at_paths(row->gate, paths, later_code_scope(file_tool_roots(in.working_dir)))) {
        later_code = true;
        g.note = fmt::format("此操作会修改之后在沙箱外运行的代码或配置：{}，需要您批准后才会执行", core::path_display_string(*hit));
      }
    }
    g.judged = std::move(judged);
  }
  if (in.needs_confirmation || in.ask_every_tool || later_code) return g;
  if (in.approval_mode == "auto_all") g.ask = false;
  else if (in.approval_mode != "manual" && row && !row->writes) g.ask = false;
  return g;
}

}  // namespace agent
