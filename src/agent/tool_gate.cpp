#include "agent/tool_gate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/call_roots.hpp"
#include "agent/command_safety/command_approval.hpp"
#include "agent/file_places.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

namespace fs = std::filesystem;
using core::Json;

namespace {

// ---- the directory policy of the row's path arguments ------------------------------------------

std::optional<std::string> refusal_of(const core::Status& s) {
  if (!s) return s.error().message;
  return std::nullopt;
}

// The path check: a refusal, or the roots approving the call would grant (added to `roots`).
std::optional<std::string> path_refusal(const Tool* row, const Json& args, const std::optional<fs::path>& wd,
                                        std::vector<fs::path>& roots) {
  switch (row ? row->path_args : ToolPaths::None) {
    case ToolPaths::None:
      break;
    case ToolPaths::Path:
    case ToolPaths::FolderAndName:
      // By the call's verb: a root granted for a read admits no write.
      return refusal_of(collect_argument_root(args, "path", wd, roots, row->writes));
    case ToolPaths::SourceAndDestination:
      // A move takes its source away; a copy only reads it.
      if (auto b = refusal_of(collect_argument_root(args, "source", wd, roots, row->gate == ToolGate::MovesTree))) return b;
      return refusal_of(collect_destination_root(args, wd, roots));
    case ToolPaths::WorkingDirectory: {
      const Json* dir = args.find("working_directory");
      if (!dir || !dir->is_string() || core::is_blank(dir->as_string())) return std::nullopt;
      auto resolved = resolve_working_directory(args, wd);
      if (!resolved) return resolved.error().message;
      // A folder outside the policy is the user's to grant, as for any other tool.
      if (*resolved) return refusal_of(collect_suggested_root(**resolved, roots));
      return std::nullopt;
    }
    case ToolPaths::OutputFile: {
      const Json* p = args.find("path");
      if (!p || !p->is_string()) return std::nullopt;
      const fs::path target = resolve_user_path(p->as_string(), wd);
      fs::path folder = file_manager::nearest_existing_ancestor(target.parent_path());
      if (folder.empty()) folder = target;
      return refusal_of(collect_suggested_root(folder, roots));
    }
  }
  return std::nullopt;
}

// ---- a remote sender's limits ------------------------------------------------------------------

std::optional<std::string> remote_refusal(const GateCall& call, const GateContext& in) {
  // What is on this desktop (the clipboard often holds a password) never goes to a remote sender.
  if (call.row && call.row->reads_desktop && in.remote_sender)
    return fmt::format("远程会话不能读取本机桌面内容，已拒绝：{}", call.name);
  if (!in.read_only_tools) return std::nullopt;
  if (!call.row || call.row->writes) return fmt::format("远程会话只允许使用只读工具，已拒绝：{}", call.name);
  return std::nullopt;
}

// ---- the row's own gate ------------------------------------------------------------------------

// What the row's gate says of a call that passed the checks before it.
struct RowVerdict {
  bool ask = false;
  bool contain = false;                // run_command: the line runs in the sandbox
  std::optional<std::string> note;     // shown on the card: why a line asks that would not have
  std::optional<std::string> refusal;  // the call is refused with this text
  bool per_call_only = false;          // run_command: judged dangerous, no scoped approval covers it
  std::optional<JudgedPlaces> judged;  // a file tool's call: where its paths led, for its body
  bool same_spent = false;             // run_command: a same-command grant a contained line spent
  std::optional<sandbox::ContainedWrite> sandbox_written;  // run_command, asked to run outside: see ToolVerdict
  // The user's secret or configuration the call touches (user_places.hpp): its approval covers
  // this call alone and records no root that is, lies in or holds such a place.
  std::optional<fs::path> listed;
  std::shared_ptr<const sandbox::UserPlaces> places;  // read for the judgement, where one was made
  std::optional<sandbox::LaterCodeScope> scope;    // a file tool's
  std::vector<fs::path> real_places;      // where its paths lead, where that is not as named
};

// A line that asks to run outside: what a contained line changed where it runs or in a file it
// names, for its card.
void note_contained_writes(RowVerdict& g, std::string_view command, const std::optional<fs::path>& line_dir) {
  if (g.ask && !g.contain) g.sandbox_written = sandbox::written_by_contained_line(line_dir, sandbox::files_a_line_names(command, line_dir));
}

// The folder a run_command call runs in, as the runner resolves it (`working_directory` against
// `default_dir`, else `default_dir`, else the home folder), in its canonical form (a link swapped
// later leads to another folder, which is another folder); none when it cannot be resolved.
std::optional<fs::path> command_folder(const Json& args, const std::optional<fs::path>& default_dir) {
  auto dir = resolve_working_directory(args, default_dir);
  if (!dir || !*dir) return std::nullopt;
  auto canon = file_manager::canonicalize_existing_path(**dir);
  if (!canon) return std::nullopt;
  return *canon;
}

RowVerdict command_gate(const Json* args, const std::optional<std::string>& command, bool needs_confirmation,
                        const std::optional<fs::path>& line_dir, const GateContext& in) {
  RowVerdict g;
  // Dangerous and unclear lines are asked before any mode, setting, allow-list or grant, remote
  // turns included.
  const CommandGrant grant = command ? command_grant(in.turn, *command, line_dir) : CommandGrant{};
  const SameCommandGrant same = grant.same;
  const bool granted = grant.all_commands || same == SameCommandGrant::Covers;
  std::optional<std::string_view> cmd;
  if (command) cmd = *command;
  const bool unasked = judge_command_approval(cmd, in.approval_mode, in.general.auto_allow_all_commands,
                                              in.general.default_allowed_commands, granted)
                           .runs_unasked;
  // A repeat whose grant a contained line has spent asks again, even where it would run contained:
  // the user approved it to run outside.
  g.ask = needs_confirmation || in.ask_every_tool || !unasked || same == SameCommandGrant::Spent;
  g.same_spent = same == SameCommandGrant::Spent;
  // A line that runs in, or names, a repository a contained line made is dangerous: the hooks
  // and configuration there are that line's. It asks every time, grants or not.
  if (cmd) {
    std::optional<fs::path> start = in.working_dir;
    if (auto dir = resolve_working_directory(*args, in.working_dir)) start = *dir;
    const sandbox::SandboxBounds bounds = sandbox::sandbox_bounds();
    if (auto why = sandbox::made_repository_note(*cmd, start, {bounds.scan_folders, bounds.scan_git_dirs})) {
      g.ask = true;
      g.per_call_only = true;
      g.note = std::move(why);
    }
  }
  // A line the user approved for this call, or by its exact text in its folder for the turn, runs
  // as approved.
  const bool approved_text = same == SameCommandGrant::Covers;
  g.contain = in.contain_every_command || (!g.ask && !approved_text);
  if (g.contain) {
    if (auto ok = sandbox::command_sandbox_ready(in.working_dir); !ok) {
      if (in.contain_every_command) {
        g.refusal = fmt::format("{}，远程会话不能运行命令", ok.error().message);
      } else {
        g.ask = true;
        g.contain = false;
        g.note = fmt::format("{}，此命令需要您批准后才会运行", ok.error().message);
      }
    }
  }
  if (cmd) note_contained_writes(g, *cmd, line_dir);
  return g;
}

// The "path" of a row that reads files, reached as its body reaches it (its last link followed).
std::vector<FilePath> read_paths(const Json& args, const std::optional<fs::path>& wd) {
  const Json* v = args.find("path");
  if (!v || !v->is_string() || core::is_blank(v->as_string())) return {};
  const fs::path written = resolve_user_path(v->as_string(), wd);
  FilePath f{written.lexically_normal(), std::nullopt};
  if (auto r = file_manager::reach_path(written, file_manager::LastLink::Follow)) f.place = r->place();
  return {std::move(f)};
}

// The first secret a path (as written or where it leads) is, lies in or, for a folder, holds.
std::optional<fs::path> secret_at_paths(const std::vector<FilePath>& paths, const sandbox::UserPlaces& places) {
  for (const auto& p : paths)
    for (const fs::path& q : {p.written, p.place.value_or(p.written)})
      if (auto hit = sandbox::user_secret_in(q, places)) return hit;
  return std::nullopt;
}

RowVerdict row_gate(const Tool* row, const Json* args, bool needs_confirmation, const GateContext& in) {
  RowVerdict g;
  g.ask = true;
  // A file tool's paths are judged in every mode, where they lead: the body is handed those places
  // and changes nothing that no longer lies there. Code that runs later outside, the user's
  // configuration and the user's secrets ask as a dangerous line does, whatever the mode and the
  // roots say.
  const bool file_tool = row && row->gate != ToolGate::Mode;
  // A row that only lists or looks at a path is judged for the user's secrets too.
  const bool looks = row && !row->writes && row->path_args == ToolPaths::Path;
  if (args && (file_tool || looks)) {
    const std::vector<FilePath> paths = file_tool ? reach_call_paths(*row, *args, in.working_dir) : read_paths(*args, in.working_dir);
    JudgedPlaces judged;
    for (const auto& p : paths) {
      judged.places.push_back(p.place);
      if (p.place && *p.place != p.written && std::find(g.real_places.begin(), g.real_places.end(), *p.place) == g.real_places.end())
        g.real_places.push_back(*p.place);
    }
    g.places = sandbox::user_places(core::home_dir());
    if (file_tool) {
      g.scope = sandbox::later_code_scope(sandbox::file_tool_roots(in.working_dir), g.places);
      if (auto hit = later_code_at_paths(row->gate, paths, *g.scope)) {
        g.listed = hit;
        g.note = fmt::format("此操作会修改之后在沙箱外运行的代码或配置：{}，需要您批准后才会执行", core::path_display_string(*hit));
      }
    }
    // What it reads: the file a read names, the folder a search or a copy takes in whole.
    const std::vector<FilePath> read = row->reads_files ? paths
                                       : row->gate == ToolGate::CopiesTree && !paths.empty() ? std::vector<FilePath>{paths[0]}
                                                                                             : std::vector<FilePath>{};
    // What only lists or looks at an entry: a secret's folder's names are its own (`~/.ssh`'s keys).
    if (!g.listed && !row->reads_files && !row->writes)
      for (const auto& p : paths)
        for (const fs::path& q : {p.written, p.place.value_or(p.written)})
          if (!g.listed)
            if (auto hit = sandbox::user_secret_at(q, *g.places)) {
              g.listed = hit;
              g.note = fmt::format("此操作会读取您的密钥或凭据：{}，需要您批准后才会执行，批准只对这一次调用有效",
                                   core::path_display_string(*hit));
            }
    if (!g.listed)
      if (auto hit = secret_at_paths(read, *g.places)) {
        g.listed = hit;
        g.note = fmt::format("此操作会读取您的密钥或凭据：{}，需要您批准后才会执行，批准只对这一次调用有效",
                             core::path_display_string(*hit));
      }
    if (g.listed)
      for (const auto& p : paths)
        if (p.place) judged.approved_once.push_back(*p.place);
    if (file_tool || g.listed) g.judged = std::move(judged);
  }
  if (needs_confirmation || in.ask_every_tool || g.listed) return g;
  if (in.approval_mode == "auto_all") g.ask = false;
  else if (in.approval_mode != "manual" && row && !row->writes) g.ask = false;
  return g;
}

// What approving a call of the user's secrets or configuration records: no root that is, lies in
// or holds such a place (the one the call touches), so the approval reaches that call alone.
void drop_listed_roots(std::vector<fs::path>& roots, const RowVerdict& g, const std::optional<fs::path>& working_dir) {
  std::erase_if(roots, [&](const fs::path& r) { return !records_root(r, *g.places, g.scope ? &*g.scope : nullptr, g.listed, working_dir); });
}

ToolVerdict refused(std::string why) {
  ToolVerdict v;
  v.kind = ToolVerdict::Kind::Refuse;
  v.reason = std::move(why);
  return v;
}

}  // namespace

ToolVerdict judge_tool_call(const GateCall& call, const GateContext& in) {
  // The arguments as every check reads them: an object, or none (then no path, command or folder
  // is found in them; the body answers for the text).
  const core::Result<Json> parsed = core::parse_json(call.arguments);
  const Json* args = parsed && parsed->is_object() ? &*parsed : nullptr;
  const Json none;

  std::vector<fs::path> roots;
  if (args)
    if (auto why = path_refusal(call.row, *args, in.working_dir, roots)) return refused(std::move(*why));
  if (auto why = remote_refusal(call, in)) return refused(std::move(*why));

  const bool is_command = call.row && call.row->gate == ToolGate::Command;
  const std::optional<std::string> command = args ? command_argument(*args) : std::nullopt;
  std::optional<fs::path> line_dir;
  if (is_command && args) line_dir = command_folder(*args, in.caller_dir);
  RowVerdict g = is_command ? command_gate(args, command, !roots.empty(), line_dir, in)
                            : row_gate(call.row, args, !roots.empty(), in);
  if (g.refusal) return refused(std::move(*g.refusal));

  ToolVerdict v;
  v.judged = std::move(g.judged);
  if (!g.ask) {
    v.kind = g.contain ? ToolVerdict::Kind::RunContained : ToolVerdict::Kind::Run;
    return v;
  }
  v.kind = ToolVerdict::Kind::Ask;
  v.reason = std::move(g.note);
  v.contained_when_approved = g.contain;
  if (g.listed) drop_listed_roots(roots, g, in.working_dir);
  v.approval = PendingApproval{std::string(call.name), roots, command};
  v.approval.per_call_only = g.per_call_only;
  v.approval.command_dir = line_dir;
  v.approval.writable_roots = written_roots_of_call(call.row, args ? *args : none, in.working_dir, roots);
  v.same_spent = g.same_spent;
  v.sandbox_written = std::move(g.sandbox_written);
  v.real_places = std::move(g.real_places);
  return v;
}

}  // namespace agent
