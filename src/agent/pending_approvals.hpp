#pragma once
// The table of pending approvals: the process-wide table where a waiting chat turn and the page's
// answers meet (pending approvals, decisions, per-turn command grants).
//
// Entries are keyed by the turn (request id and a per-turn generation) and the tool call id, so
// the clean-up of a replaced turn never touches the entries or grants of the newer turn that
// took over its request id. The page's answers carry only (request id, call id): they reach the
// newest generation of that request that waits for the call. One mutex guards the table and is
// held for one operation only; recording an approval's folders happens under it too, so two
// approvals never interleave their grants.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/turn_key.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"

namespace agent {

enum class ApprovalScope : std::uint8_t {
  None,            // this call only ("once", empty or absent)
  RunSameCommand,  // later run_command calls of the turn with exactly this command text in the
                   // same folder, until a line of the turn runs in the sandbox, or a line of any
                   // other session that could write that folder or a file the text names
  RunAllCommands,  // every later run_command call of the turn (dangerous ones still ask)
};
enum class ApprovalDecision : std::uint8_t { Approved, Rejected };

struct PendingApproval {
  std::string tool_name;
  // The folders (or single files) approving the call grants as run-time roots, kept in
  // file_roots.toml where the gate's judge passes each on its own (records_root), else for this
  // run: each exactly what the call touches, as collect_suggested_root gives them (call_roots.hpp),
  // less the user's secrets and configuration (user_places.hpp), which an approval covers for its
  // call alone. Empty for most calls.
  std::vector<std::filesystem::path> suggested_roots;
  std::optional<std::string> command;  // run_command: the trimmed, non-blank command argument
  // run_command: the folder the line runs in, in its canonical form, as the gate found it.
  std::optional<std::filesystem::path> command_dir = std::nullopt;
  // Those of suggested_roots that the file tools may write in once approved
  // (written_roots_of_call); the others they only read. A contained line gains nothing from either.
  std::vector<std::filesystem::path> writable_roots = {};
  bool per_call_only = false;  // judged dangerous by the gate beyond its text (no scoped approval)
};

// ---- the turn's side ------------------------------------------------------------------------

// Inserts the entry (an entry under the same key is replaced) and drops a decision already
// stored under the key, so a stale answer never decides a new call.
void register_pending_approval(const TurnKey& turn, std::string_view call_id, PendingApproval entry);
// Notified after every decision the page stores: a waiting turn asks take_approval_decision again.
const core::WaitSignal& approval_decisions();
// Removes and returns the decision; when there was one the pending entry goes too.
std::optional<ApprovalDecision> take_approval_decision(const TurnKey& turn, std::string_view call_id);
// Removes the pending entry and any decision (time-out, cancel).
void discard_pending_approval(const TurnKey& turn, std::string_view call_id);
// What a run_same_command grant says of a line: none covers it; one covers it (the user approved
// exactly this text in exactly this folder, and no line of the turn ran in the sandbox since, nor
// one of any other session that could write that folder or a file the text names
// (sandbox/sandbox.hpp), so it counts as approved by the user, not as unasked); or one did,
// but such a contained line has run since (or still runs), which may have changed what the text
// runs, so the line asks again, for the rest of the turn.
enum class SameCommandGrant : std::uint8_t { None, Covers, Spent };
// The turn's grants for one line, read at once: whether it was granted every command
// (run_all_commands), and what its run_same_command grants say of `command` in `folder`.
struct CommandGrant {
  bool all_commands = false;
  SameCommandGrant same = SameCommandGrant::None;
};
CommandGrant command_grant(const TurnKey& turn, std::string_view command, const std::optional<std::filesystem::path>& folder);
// A line of the turn is to run in the sandbox (the gate let it through): the turn's
// run_same_command grants made before now are spent. And such a line has ended: a grant made
// after every line so noted has ended is not spent by them.
void note_contained_line(const TurnKey& turn);
void note_contained_line_ended(const TurnKey& turn);
// Drops the turn's grant, its pending approvals and their decisions (the turn ended or was
// cancelled). Entries of other generations of the same request id stay.
void cancel_request_approvals(const TurnKey& turn);

// ---- the page's side ------------------------------------------------------------------------

// Records the user's answer for the newest generation of request_id that waits for call_id.
// Approving a run_command call with a scope grants it to that turn (refused for a line that
// needs per-call approval: "危险命令必须逐次人工审批，不能跳过后续审核"); approving grants the
// entry's suggested roots as run-time roots of the directory policy (kept in file_roots.toml where
// records_root passes them), those of writable_roots for writing and the others for reading
// ("记录运行时目录授权失败（{}）：{}" when one cannot be granted, `/`, the home folder and the
// program's own folders and key included: check_grantable_root). After a failure no
// decision is stored and the call keeps waiting. No waiting call: "该工具调用不在待审批列表中，可能已过期".
core::Status approve_pending_tool_call(std::string_view request_id, std::string_view call_id, bool approved,
                                       ApprovalScope scope);

// The commands' bodies: ids trimmed ("request_id 不能为空", "call_id 不能为空"); scope trimmed:
// absent, empty or "once" is None, "run_same_command", "run_all_commands", anything else
// "不支持的审批范围: {}" (exact, case-sensitive).
core::Status approve_tool_call(const std::string& request_id, const std::string& call_id,
                               const std::optional<std::string>& scope);
core::Status reject_tool_call(const std::string& request_id, const std::string& call_id);

}  // namespace agent
