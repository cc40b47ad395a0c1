#pragma once
// The end of every turn: the user's line and the assistant's line appended to messages.jsonl,
// the session's state and its task record brought up to date.
//
// A turn's start and its end run on different threads: StartWrites is how the end waits for the
// start, under its own mutex.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/request.hpp"
#include "chat/task_state.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "memory/maintenance.hpp"
#include "session/session.hpp"

namespace chat {

// What a turn's start writes, as its end sees it. The start's files need a sync before their
// renames; the end does not wait for that to begin its own: once the start's line is in, the end
// builds on the state and task record the start is putting down, and takes them over unless they
// are renamed already: the end's files then hold the start's change beside its own, and the
// start's are never renamed (a file written twice in one end is written once, and the end's
// renames wait for no sync of the start's). A start that was not taken over renames its files
// before the end renames its own, so the end's are the last ones.
// The start's writes run on the session's writer, behind what the session's last turn left there.
class StartWrites {
 public:
  // The start's side: its line went in or not, and the state and task record it now writes.
  void prepared(bool user_logged, const session::SessionInfo* info, const session::TaskRuntimeInfo* task);
  // Before it writes them: false when the end has taken them over already.
  bool still_its_own();
  // Its files synced: makes the renames under the lock the end's take_over takes, unless the end
  // took them over first (then false, and the start drops them).
  bool rename_unless_taken(const std::function<void()>& renames);
  // Its writes ended (renamed, dropped, failed or never begun); also marks it prepared.
  void finished();

  // The end's side.
  struct Base {
    bool user_logged = false;
    // The start's files while they are still on their way; once renamed, the stores hold them.
    std::optional<session::SessionInfo> info;
    std::optional<session::TaskRuntimeInfo> task;
  };
  Base wait_prepared();
  // True when the start's files were not renamed yet: from now on they are the end's to write.
  bool take_over();
  // Until nothing more of the start's will land: its writes ended, or the end took them over.
  void wait_finished();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool prepared_ = false, finished_ = false, user_logged_ = false, renamed_ = false, taken_ = false;
  std::optional<session::SessionInfo> info_;
  std::optional<session::TaskRuntimeInfo> task_;
};

// What a turn's end leaves for after it told the page: the sync of its log (unless the end made it,
// as a turn that succeeded does before it says so) and one sync of the session's folder (for the
// start's renames and the end's, and a new log's entry). Its files are written and renamed by
// then, each state file's temporary synced before its rename: a crash of the program keeps all of
// it, a power cut before these syncs may undo what was not synced but leaves every file whole.
struct EndSyncs {
  std::string session_id;
  std::shared_ptr<const session::AppendedLines> log;  // null: synced already
  // The files the end's renames replaced, held open so that their blocks are freed after these
  // syncs rather than on the end's way to the page.
  std::shared_ptr<std::vector<core::UniqueFd>> replaced;
};
// Runs them on the session's writer, with the turn's memory maintenance when it has one: the log's
// sync beside the sync of the marker's temporary, the marker's rename, then the folder's one sync.
// Failures are logged ("同步会话文件失败"); the turn has answered by then.
void post_end_syncs(EndSyncs syncs, std::optional<memory::MaintenanceRequest> maintenance);

using LineKeys = std::map<std::string, core::Json>;

// source, source_label, … (each trimmed, only when not blank) and source_direction.
LineKeys build_message_source_fields(const ChatSourceContext& source, std::string_view direction);

// The keys of a failed turn's line: turn_error, the text its reply ends with (the page shows the
// turn as failed, with its retry, and leaves it out of the next request's history), and
// turn_error_kind, the error's kind word when it has one, which the page names the failure by when
// the session is read back as it did live.
void add_failure_line_keys(LineKeys& keys, const std::string& text, core::ErrorCode kind);

// The extra keys of an assistant line: usage_prompt_tokens, usage_completion_tokens and model,
// each when known, over the given extra keys.
std::optional<LineKeys> usage_line_keys(std::optional<LineKeys> extra, std::optional<std::uint64_t> prompt_tokens,
                                        std::optional<std::uint64_t> completion_tokens,
                                        const std::optional<std::string>& model);

struct MessageLogEntry {
  std::string session_id;
  std::string user_text;
  std::string assistant_text;
  std::optional<std::string> project_path;
  std::optional<ChatSourceContext> source;
  std::optional<LineKeys> extra;
  bool finished = false;  // the turn has ended: an active session becomes completed
  // The user's line went in at the turn's start (append_user_message_line): only the
  // assistant's line is appended now.
  bool user_logged = false;
  // An agent turn's task change that goes with these lines: the session's state is written once
  // with both, and the task record once (the change's, with the reply's plan steps).
  std::optional<TaskChange> task = std::nullopt;
  // Where the task change's own failure goes (its writes failing never fail the log).
  core::Status* task_written = nullptr;
  // The turn's start writes: the start tells it what it writes, the end builds on it.
  StartWrites* start = nullptr;
  // When set, the end leaves the log's sync and the folder's here (see EndSyncs), to be run once
  // the page was told; otherwise it makes them before it returns.
  std::optional<EndSyncs>* left_syncs = nullptr;
  // With left_syncs: the log's lines are synced before the end returns all the same (beside the
  // state files' temporaries, the renames after it), and only the folder's sync is left.
  bool log_synced_first = false;
};

// The user's line alone, written when a turn starts, so that a program that dies while the turn
// waits for the model keeps the question. The session's state gets its count, times and title
// (and the task change's start, in the same write). Only the state files' temporaries are synced
// here: the line and the renames are put on the disk by the syncs of the turn's end.
core::Result<std::string> append_user_message_line(const MessageLogEntry& entry);

// The session id, or the first failure ("会话 ID 不合法", "创建会话目录失败 {}: {}", the line
// writer's and the state writer's texts).
core::Result<std::string> append_session_message_log(const MessageLogEntry& entry);

}  // namespace chat
