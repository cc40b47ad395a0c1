#include "agent/tool_gate.hpp"

#include <fmt/format.h>

#include "agent/sandbox/bounds.hpp"
#include "agent/sandbox/contained.hpp"
#include "agent/sandbox/made_repos.hpp"
#include "agent/sandbox/mounts.hpp"
#include "agent/sandbox/runs_later.hpp"
#include "agent/tools.hpp"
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

std::optional<fs::path> path_arg(const core::Json& args, std::string_view key, const std::optional<fs::path>& wd) {
  const core::Json* v = args.find(key);
  if (!v || !v->is_string() || core::is_blank(v->as_string())) return std::nullopt;
  return resolve_user_path(v->as_string(), wd).lexically_normal();
}

}  // namespace

std::optional<fs::path> later_code_touched(const Tool& row, const core::Json& args, const std::optional<fs::path>& wd) {
  if (row.gate == ToolGate::Mode || row.gate == ToolGate::Command || !args.is_object()) return std::nullopt;
  // The roots the file tools may write to (those a line writes, and the run-time roots it only
  // reads): their repositories are the ones whose configuration names files elsewhere in them.
  const LaterCodeScope scope = later_code_scope(file_tool_roots(wd));
  switch (row.gate) {
    case ToolGate::WritesPath: {
      auto p = path_arg(args, "path", wd);
      if (p && row.path_args == ToolPaths::FolderAndName) {
        const core::Json* name = args.find("name");
        // The folder it makes; a name that is no single component is the body's to refuse, and
        // judged as it would land.
        if (name && name->is_string()) p = (*p / std::string(core::trim(name->as_string()))).lexically_normal();
      }
      return p ? later_code_made_at(*p, std::nullopt, scope) : std::nullopt;
    }
    case ToolGate::RemovesTree: {
      const auto p = path_arg(args, "path", wd);
      return p ? later_code_in_tree(*p, scope) : std::nullopt;
    }
    case ToolGate::MovesTree:
    case ToolGate::CopiesTree: {
      const auto source = path_arg(args, "source", wd);
      const auto dest = path_arg(args, "destination", wd);
      if (row.gate == ToolGate::MovesTree && source)
        if (auto hit = later_code_in_tree(*source, scope)) return hit;
      return dest ? later_code_made_at(*dest, source, scope) : std::nullopt;
    }
    case ToolGate::Mode:
    case ToolGate::Command:
      break;
  }
  return std::nullopt;
}

ToolGateVerdict gate_tool_call(const Tool* row, std::string_view arguments, const ToolGateInput& in) {
  if (row && row->gate == ToolGate::Command) return command_gate(arguments, in);
  ToolGateVerdict g;
  g.ask = true;
  if (in.needs_confirmation || in.ask_every_tool) return g;
  if (in.approval_mode == "auto_all") g.ask = false;
  else if (in.approval_mode != "manual" && row && !row->writes) g.ask = false;
  // Code that runs later outside asks as a dangerous line does, whatever the mode says (looked
  // for only where the mode would let the call run unasked).
  if (!g.ask && row && row->gate != ToolGate::Mode) {
    auto args = core::parse_json(arguments);
    if (args && later_code_touched(*row, *args, in.working_dir)) g.ask = true;
  }
  return g;
}

}  // namespace agent
