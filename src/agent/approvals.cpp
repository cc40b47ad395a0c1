// The tool approval table, the run_command approval rule, the allow-list preview and the helpers
// that prepare an approval request.

#include "agent/approvals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "agent/call_key.hpp"
#include "agent/command_safety/command_safety.hpp"
#include "agent/tool.hpp"
#include "agent/tool_gate.hpp"
#include "agent/tools.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"
#include "settings/credentials.hpp"
#include "settings/global_config.hpp"

namespace agent {

namespace fs = std::filesystem;

ZV_RECORD(PreviewAllowedCommandMatchRequest,
          req("command", &Self::command),
          opt("rules", &Self::rules),
          opt("auto_allow_all_commands", &Self::auto_allow_all_commands),
          opt("approval_mode", &Self::approval_mode))
ZV_RECORD(CommandMatchPreview,
          req("command", &Self::command),
          req("matched", &Self::matched),
          req("matched_rules", &Self::matched_rules),
          req("reason", &Self::reason))

namespace {

// One run_same_command approval: the text, the folder it runs in, and how many lines of the turn
// had run in the sandbox, and ended, when it was given; the places a contained line of any
// session must not have been able to write since (its folder and the files the text names), and
// where the record of such lines stood then.
struct SameCommand {
  std::string command;
  std::optional<fs::path> folder;
  std::uint64_t contained_ended = 0;
  std::vector<fs::path> places = {};
  std::uint64_t lines_mark = 0;
};

struct CommandGrant {
  std::vector<SameCommand> commands;
  bool all_commands = false;
  // Lines of the turn let into the sandbox so far, and those of them that ended. A line let in
  // before an approval but run after it (the calls of a batch are all judged, then run) spends
  // the grant as one let in after it does.
  std::uint64_t contained_lines = 0;
  std::uint64_t contained_ended = 0;
};

struct ApprovalTable {
  std::mutex mu;
  std::map<CallKey, PendingApproval> pending;
  std::map<CallKey, ApprovalDecision> decisions;
  std::map<std::pair<std::string, std::uint64_t>, CommandGrant> grants;
};

ApprovalTable& table() {
  static ApprovalTable t;
  return t;
}

}  // namespace

void register_pending_approval(const TurnKey& turn, std::string_view call_id, PendingApproval entry) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  const CallKey key = call_key(turn, call_id);
  t.decisions.erase(key);
  t.pending.insert_or_assign(key, std::move(entry));
}

std::optional<ApprovalDecision> take_approval_decision(const TurnKey& turn, std::string_view call_id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  const CallKey key = call_key(turn, call_id);
  auto it = t.decisions.find(key);
  if (it == t.decisions.end()) return std::nullopt;
  const ApprovalDecision d = it->second;
  t.decisions.erase(it);
  t.pending.erase(key);
  return d;
}

void discard_pending_approval(const TurnKey& turn, std::string_view call_id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  const CallKey key = call_key(turn, call_id);
  t.pending.erase(key);
  t.decisions.erase(key);
}

bool has_all_commands_grant(const TurnKey& turn) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.grants.find({turn.request_id, turn.generation});
  return it != t.grants.end() && it->second.all_commands;
}

SameCommandGrant same_command_grant(const TurnKey& turn, std::string_view command, const std::optional<fs::path>& folder) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.grants.find({turn.request_id, turn.generation});
  if (it == t.grants.end()) return SameCommandGrant::None;
  SameCommandGrant out = SameCommandGrant::None;
  for (const SameCommand& c : it->second.commands) {
    if (c.command != command || c.folder != folder) continue;
    // A contained line since may have rewritten what the text runs (a script, a build file): the
    // grant never carries that out of the sandbox. Any line of this turn; of another session's
    // turn, one that could write where the text runs (a session's grant survived another's
    // line that rewrote its script).
    if (c.contained_ended == it->second.contained_lines && !sandbox::contained_line_could_write_since(c.places, c.lines_mark))
      return SameCommandGrant::Covers;
    out = SameCommandGrant::Spent;
  }
  return out;
}

void note_contained_line(const TurnKey& turn) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  ++t.grants[{turn.request_id, turn.generation}].contained_lines;
}

void note_contained_line_ended(const TurnKey& turn) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // Only a turn that still holds its grants: one that ended keeps no entry.
  if (auto it = t.grants.find({turn.request_id, turn.generation}); it != t.grants.end()) ++it->second.contained_ended;
}

void cancel_request_approvals(const TurnKey& turn) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.grants.erase({turn.request_id, turn.generation});
  auto drop = [&](auto& map) {
    std::erase_if(map, [&](const auto& kv) { return of_turn(kv.first, turn); });
  };
  drop(t.pending);
  drop(t.decisions);
}

const core::WaitSignal& approval_decisions() {
  static core::WaitSignal s;
  return s;
}

namespace {

core::Status ungrantable(const fs::path& p) {
  return core::fail(fmt::format("不能临时授权根目录、用户主目录或数据目录: {}", core::path_display_string(p)));
}

fs::path canonical_or_self(const fs::path& p) {
  auto c = file_manager::canonicalize_path_or_ancestor(p);
  return c ? *c : p.lexically_normal();
}

// The program's own folders and files besides the data folder: its cache folder (the sandboxes'
// package caches) and the master key file a variable names.
std::vector<fs::path> program_owned_paths() {
  std::vector<fs::path> out{canonical_or_self(core::data_dir()), canonical_or_self(sandbox::sandbox_caches_root().parent_path())};
  if (auto key = settings::named_master_key_file(); key && !key->empty()) {
    std::error_code ec;
    if (fs::path whole = fs::absolute(*key, ec); !ec) out.push_back(canonical_or_self(whole));
  }
  return out;
}

bool is_program_owned(const fs::path& canonical) { return file_manager::path_within_roots(canonical, program_owned_paths()); }

bool holds_program_owned(const fs::path& canonical) {
  const auto owned = program_owned_paths();
  return std::any_of(owned.begin(), owned.end(), [&](const fs::path& p) { return file_manager::path_within(p, canonical); });
}

// What no approval grants: `/`, the home folder, the program's data, cache or key, or a folder
// holding one of them.
core::Status grant_check(const fs::path& root) {
  const fs::path canon = canonical_or_self(root);
  if (file_manager::is_too_broad_root(canon) || is_program_owned(canon) || holds_program_owned(canon)) return ungrantable(canon);
  return {};
}

core::Status store_decision(std::string_view request_id, std::string_view call_id, bool approved,
                            ApprovalScope scope) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = newest_entry(t.pending, request_id, call_id);
  if (it == t.pending.end()) return core::fail("该工具调用不在待审批列表中，可能已过期");
  const CallKey key = it->first;
  const PendingApproval entry = it->second;
  if (approved) {
    if (entry.tool_name == "run_command" && scope != ApprovalScope::None) {
      // A line asked call by call can never become the occasion of a blanket grant.
      if (entry.per_call_only || (entry.command && command_needs_approval(*entry.command)))
        return core::fail("危险命令必须逐次人工审批，不能跳过后续审核");
      CommandGrant& grant = t.grants[{key.request_id, key.generation}];
      if (scope == ApprovalScope::RunAllCommands) grant.all_commands = true;
      else if (entry.command) {
        // No folder known: every line counts (no places).
        std::vector<fs::path> places;
        if (entry.command_dir) {
          places = sandbox::files_a_line_names(*entry.command, entry.command_dir);
          places.push_back(*entry.command_dir);
        }
        grant.commands.push_back({*entry.command, entry.command_dir, grant.contained_ended, std::move(places),
                                  sandbox::contained_lines_mark()});
      }
    }
    // Kept in file_roots.toml for later runs where the gate's judge passes the root on its own
    // (a read beside a key grants a folder that is itself the user's, for this run alone).
    std::shared_ptr<const sandbox::UserPlaces> places;
    std::optional<sandbox::LaterCodeScope> scope;
    if (!entry.suggested_roots.empty()) {
      places = sandbox::user_places(core::home_dir());
      scope = sandbox::later_code_scope(sandbox::file_tool_roots(std::nullopt), places);
    }
    for (const auto& root : entry.suggested_roots) {
      // What the call was asked for, and no more: a folder it only reads admits the file tools'
      // reads alone; a command's folder, a later line there (read-only in its sandbox).
      const bool written = std::find(entry.writable_roots.begin(), entry.writable_roots.end(), root) != entry.writable_roots.end();
      const auto kept = records_root(root, *places, &*scope) ? file_manager::RootKept::InFile : file_manager::RootKept::ThisRun;
      auto r = grant_check(root);
      if (r) r = file_manager::grant_runtime_allowed_root(root, written ? file_manager::RuntimeRootAccess::Write
                                                                        : file_manager::RuntimeRootAccess::Read,
                                                          entry.tool_name == "run_command", kept);
      if (!r) return core::with_context(r.error(), "记录运行时目录授权失败（{}）：{}", core::path_display_string(root));
    }
    // A new root changes what a sandbox may write: the one made ready ahead is looked at again.
    if (!entry.suggested_roots.empty()) sandbox::recheck_ready_sandbox();
  }
  t.decisions.insert_or_assign(key, approved ? ApprovalDecision::Approved : ApprovalDecision::Rejected);
  return {};
}

}  // namespace

core::Status approve_pending_tool_call(std::string_view request_id, std::string_view call_id, bool approved,
                                       ApprovalScope scope) {
  auto stored = store_decision(request_id, call_id, approved, scope);
  if (stored) approval_decisions().notify();
  return stored;
}

core::Status approve_tool_call(const std::string& request_id, const std::string& call_id,
                               const std::optional<std::string>& scope) {
  const std::string_view rid = core::trim(request_id);
  if (rid.empty()) return core::fail("request_id 不能为空");
  const std::string_view cid = core::trim(call_id);
  if (cid.empty()) return core::fail("call_id 不能为空");
  ApprovalScope s = ApprovalScope::None;
  if (scope) {
    const std::string_view word = core::trim(*scope);
    if (word == "run_same_command") s = ApprovalScope::RunSameCommand;
    else if (word == "run_all_commands") s = ApprovalScope::RunAllCommands;
    else if (!word.empty() && word != "once") return core::fail(fmt::format("不支持的审批范围: {}", word));
  }
  return approve_pending_tool_call(rid, cid, true, s);
}

core::Status reject_tool_call(const std::string& request_id, const std::string& call_id) {
  const std::string_view rid = core::trim(request_id);
  if (rid.empty()) return core::fail("request_id 不能为空");
  const std::string_view cid = core::trim(call_id);
  if (cid.empty()) return core::fail("call_id 不能为空");
  return approve_pending_tool_call(rid, cid, false, ApprovalScope::None);
}

CommandApproval judge_command_approval(std::optional<std::string_view> command, std::string_view approval_mode,
                                       bool auto_allow_all_commands, std::span<const std::string> allowed_commands,
                                       bool granted) {
  using R = CommandApprovalReason;
  if (!command || core::is_blank(*command)) return {false, R::NoCommand, {}};
  switch (judge_command(*command)) {
    case CommandVerdict::Dangerous:
      return {false, R::DangerousCommand, {}};
    case CommandVerdict::NeedsApproval:
      return {false, R::UnclearCommand, {}};
    case CommandVerdict::Harmless:
      break;
  }
  if (approval_mode == "auto_all") return {true, R::AutoAllMode, {}};
  if (auto_allow_all_commands) return {true, R::AutoAllowAll, {}};
  if (granted) return {true, R::Granted, {}};
  // The allowed-command patterns spare no call its approval: a match is only reported.
  CommandApproval out{false, R::NoMatch, {}};
  for (const auto& raw : allowed_commands) {
    const auto pattern = trim_optional_text_512(raw);
    if (pattern && command_matches_pattern(*command, *pattern) &&
        std::find(out.matched_rules.begin(), out.matched_rules.end(), *pattern) == out.matched_rules.end())
      out.matched_rules.push_back(*pattern);
  }
  if (!out.matched_rules.empty()) out.reason = R::ConservativeMode;
  return out;
}

std::string_view command_approval_reason_word(CommandApprovalReason reason) {
  switch (reason) {
    case CommandApprovalReason::NoCommand: return "no_command";
    case CommandApprovalReason::DangerousCommand: return "dangerous_command";
    case CommandApprovalReason::UnclearCommand: return "needs_approval";
    case CommandApprovalReason::AutoAllMode: return "auto_all_mode";
    case CommandApprovalReason::AutoAllowAll: return "auto_allow_all";
    case CommandApprovalReason::ConservativeMode: return "conservative_mode";
    case CommandApprovalReason::Granted: return "granted";
    case CommandApprovalReason::NoMatch: return "no_match";
  }
  return "no_match";
}

core::Result<CommandMatchPreview> preview_allowed_command_match(const PreviewAllowedCommandMatchRequest& req) {
  const std::string command(core::trim(req.command));
  if (command.empty()) return core::fail("请输入要测试的命令");
  std::string_view mode_text = req.approval_mode ? core::trim(*req.approval_mode) : std::string_view();
  if (mode_text.empty()) mode_text = "auto_read";
  const settings::NormalizedApprovalMode mode = settings::normalize_approval_mode(mode_text, req.auto_allow_all_commands);
  const std::vector<std::string> rules = settings::normalize_command_list(req.rules);
  const CommandApproval a = judge_command_approval(command, mode.mode, mode.auto_allow_all_commands, rules, false);
  return CommandMatchPreview{command, a.runs_unasked, a.matched_rules, std::string(command_approval_reason_word(a.reason))};
}

std::optional<std::string> command_argument_of_tool_call(std::string_view arguments) {
  auto v = core::parse_json(arguments);
  if (!v) return std::nullopt;
  return command_argument(*v);
}

std::optional<std::string> command_argument(const core::Json& args) {
  if (!args.is_object()) return std::nullopt;
  const core::Json* c = args.find("command");
  if (!c || !c->is_string()) return std::nullopt;
  const std::string_view t = core::trim(c->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

core::Status collect_suggested_root(const fs::path& path, std::vector<fs::path>& roots, bool write) {
  ZV_TRY(d, file_manager::check_path_access(path, write ? file_manager::RuntimeRootAccess::Write
                                                        : file_manager::RuntimeRootAccess::Read));
  using Kind = file_manager::FileAccessDecision::Kind;
  if (d->kind == Kind::Denied) return core::fail(d->message);
  if (d->kind != Kind::NeedsConfirmation) return {};
  // Asked now, an approval that cannot grant the root would leave the call waiting unanswered
  // (and a cache folder granted once broke every later sandbox): blocked at once instead.
  if (is_program_owned(d->path)) return ungrantable(d->path);
  fs::path root = d->suggested_root;
  // Not the folder of the program's caches or key: the file alone.
  if (!file_manager::paths_equal(root, d->path) && holds_program_owned(root)) root = d->path;
  if (auto ok = grant_check(root); !ok) return ok;
  file_manager::push_unique_root(roots, root);
  return {};
}

std::vector<fs::path> written_roots_of_call(const Tool* row, const core::Json& args, const std::optional<fs::path>& working_dir,
                                            const std::vector<fs::path>& roots) {
  if (!row || !row->writes || row->gate == ToolGate::Command || roots.empty()) return {};
  if (row->gate != ToolGate::CopiesTree) return roots;
  // A copy writes where it lands only.
  std::vector<fs::path> dest;
  (void)collect_destination_root(args, working_dir, dest);
  std::erase_if(dest, [&](const fs::path& p) { return std::find(roots.begin(), roots.end(), p) == roots.end(); });
  return dest;
}

core::Status collect_argument_root(const core::Json& args, std::string_view key, const std::optional<fs::path>& working_dir,
                                   std::vector<fs::path>& roots, bool write) {
  if (!args.is_object()) return {};
  const core::Json* v = args.find(key);
  if (!v || !v->is_string()) return {};
  return collect_suggested_root(resolve_user_path(v->as_string(), working_dir), roots, write);
}

core::Status collect_destination_root(const core::Json& args, const std::optional<fs::path>& working_dir,
                                      std::vector<fs::path>& roots) {
  if (!args.is_object()) return {};
  const core::Json* v = args.find("destination");
  if (!v || !v->is_string()) return {};
  // Judged as the entry to be created: the grant is then the folder it lands in.
  return collect_suggested_root(resolve_user_path(v->as_string(), working_dir), roots, true);
}

std::optional<std::string> trim_optional_text_512(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  if (core::utf8_prefix(t, 512).size() != t.size()) return std::nullopt;  // over 512 characters
  return std::string(t);
}

}  // namespace agent
