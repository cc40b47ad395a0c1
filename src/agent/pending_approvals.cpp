// The table of pending approvals: the turn's entries and decisions, the turn's command grants,
// and the page's answers that record them.

#include "agent/pending_approvals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "agent/call_key.hpp"
#include "agent/call_roots.hpp"
#include "agent/command_safety/command_safety.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

namespace fs = std::filesystem;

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

struct TurnGrants {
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
  std::map<std::pair<std::string, std::uint64_t>, TurnGrants> grants;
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

CommandGrant command_grant(const TurnKey& turn, std::string_view command, const std::optional<fs::path>& folder) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.grants.find({turn.request_id, turn.generation});
  if (it == t.grants.end()) return {};
  CommandGrant out{it->second.all_commands, SameCommandGrant::None};
  for (const SameCommand& c : it->second.commands) {
    if (c.command != command || c.folder != folder) continue;
    // A contained line since may have rewritten what the text runs (a script, a build file): the
    // grant never carries that out of the sandbox. Any line of this turn; of another session's
    // turn, one that could write where the text runs (a session's grant survived another's
    // line that rewrote its script).
    if (c.contained_ended == it->second.contained_lines && !sandbox::contained_line_could_write_since(c.places, c.lines_mark)) {
      out.same = SameCommandGrant::Covers;
      return out;
    }
    out.same = SameCommandGrant::Spent;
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
      TurnGrants& grant = t.grants[{key.request_id, key.generation}];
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
      auto r = check_grantable_root(root);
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

}  // namespace agent
