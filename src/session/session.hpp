#pragma once
// The session store: one folder per session under <work>/sessions holding state.json (the
// session's metadata), messages.jsonl (the append-only conversation) and task.json (agent
// progress), plus the process-wide caches that keep the session and task lists cheap.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "core/unique_fd.hpp"

namespace session {

inline constexpr std::string_view kTarget = "zelvik_work_lib::session";

// ---- folders and ids ------------------------------------------------------------------------

std::filesystem::path sessions_dir();   // <work>/sessions
std::filesystem::path archive_dir();    // <work>/sessions/archive
std::filesystem::path workspace_dir();  // <work>/workspace
// Joins the id unchecked: callers check it with is_valid_session_id first.
std::filesystem::path session_dir(std::string_view id);

// 1 to 128 bytes of ASCII letters, digits, '-' and '_'.
bool is_valid_session_id(std::string_view id);
std::string new_session_id();
// Trimmed id, or a new one when absent or blank; "会话 ID 不合法" when the result is invalid.
core::Result<std::string> resolve_session_id(const std::optional<std::string>& id);
// <work>/workspace/<id>, created with its parents ("创建会话工作目录失败 {}: {}").
core::Result<std::filesystem::path> ensure_session_workspace_dir(std::string_view id);

// Now as RFC 3339 UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits.
std::string now_timestamp();
std::string timestamp_text(std::chrono::system_clock::time_point t);
// Unix seconds of an RFC 3339 text (a blank may stand for the T); nullopt when it does not parse.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// ---- state.json ------------------------------------------------------------------------------

enum class SessionStatus { Active, Paused, Completed, Crashed };
const core::EnumWords& enum_words(SessionStatus*);
std::string_view status_display(SessionStatus s);  // "Active", "Paused", ...

struct ContextCompression {
  std::string summary;
  std::uint32_t compressed_up_to_message_index = 0;
  std::string compressed_at;
  std::optional<std::uint64_t> total_compressed_prompt_tokens;
  std::optional<std::uint64_t> total_compressed_completion_tokens;
  static const core::RecordDesc& record();
};

struct SessionInfo {
  std::string id;
  SessionStatus state = SessionStatus::Active;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> project_path;
  std::uint32_t message_count = 0;
  std::uint32_t steps = 0;
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> source;
  std::optional<std::string> source_label;
  std::optional<std::string> source_platform;
  std::optional<std::string> source_chat_id;
  bool pinned = false;
  std::optional<std::string> character_id;
  std::optional<ContextCompression> context_compression;
  std::optional<std::string> parent_session_id;
  std::optional<std::uint32_t> fork_at_message_index;
  std::optional<std::vector<std::string>> child_session_ids;
  std::optional<std::string> folder_id;
  bool read_only = false;
  static const core::RecordDesc& record();  // the state.json form
};

// The exact bytes of state.json.
std::string serialize_session_info(const SessionInfo& info);
// Lenient: an unreadable or damaged file gives the record with only the id.
SessionInfo parse_session_info(const std::filesystem::path& path, std::string_view id);
// Writes state.json (moving a damaged one aside first) and refreshes the cached list.
core::Status write_session_state(const SessionInfo& info);
// A state put in place before it is on the disk, so that no caller waits for its syncs (a turn
// tying its session to a role before the model is asked): from now on find_session_entry and the
// session list give it, and the next write of the session's state carries it to the disk (every
// writer builds on find_session_entry) and ends the staging; removing the session or clearing the
// caches drops it. Writes nothing. Any thread.
void stage_session_state(const SessionInfo& info);
// Writes the session's staged state on the session's writer, unless a write of its state took it
// first; a failure is logged ("写入会话状态失败").
void post_staged_state_write(std::string_view id);
std::optional<SessionInfo> find_session_entry(std::string_view id);
core::Result<SessionInfo> ensure_default_session(std::string_view character_id);

// The page's list form and detail form.
core::Json session_list_item(const SessionInfo& info);
core::Json session_detail_info(const SessionInfo& info);

// ---- messages.jsonl --------------------------------------------------------------------------

struct SessionMessage {
  std::string role;
  core::Json content;
  std::optional<std::string> timestamp;
  std::map<std::string, core::Json> extra;
};
core::Json to_json(const SessionMessage& m);  // role, content, timestamp, then extra keys
std::optional<SessionMessage> parse_session_message(std::string_view line);

std::filesystem::path messages_path(std::string_view id);
// One compact line with the keys sorted; extra keys never replace role, content or timestamp.
core::Status append_message_line(const std::filesystem::path& path, std::string_view role, std::string_view content,
                                 std::string_view timestamp, const std::map<std::string, core::Json>& extra = {});
// Lines appended in order, each as append_message_line writes it; a log of 1 MiB or more gets the
// count of its messages beside it moved on over them (no sync). The log stays open in the
// result, whose sync() puts all of them on the disk with one fdatasync (a turn runs it beside the
// syncs of its state files). The folder entry of a log this creates lasts once the session's
// folder is synced (the state write that follows does that). A write that fails leaves the log
// as it was before the call (what part of a line went in is cut off again).
struct MessageLine {
  std::string_view role;
  std::string_view content;
  std::string_view timestamp;
  const std::map<std::string, core::Json>* extra = nullptr;
};
class AppendedLines {
 public:
  // The log held ends at `to`, its lines of this call begin at `from`.
  AppendedLines(core::UniqueFd fd, std::filesystem::path path, std::uint64_t from, std::uint64_t to)
      : fd_(std::move(fd)), path_(std::move(path)), from_(from), to_(to) {}
  AppendedLines(AppendedLines&&) noexcept = default;
  AppendedLines(const AppendedLines&) = delete;
  AppendedLines& operator=(const AppendedLines&) = delete;
  AppendedLines& operator=(AppendedLines&&) = delete;
  // "写入消息失败 {path}: {system text}" when the sync fails.
  core::Status sync() const;
  // The lines taken out again (the log cut back to where it ended before them), where nothing was
  // appended after them: for a turn whose other writes failed and which is reported failed, so
  // that the session does not show it answered later. False when the log has moved on since.
  // Checked and cut under the log's lock, which every append holds over its writes.
  bool take_back() const;

 private:
  core::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
};
core::Result<AppendedLines> append_message_lines(const std::filesystem::path& path, std::span<const MessageLine> lines);
// The readers below find line ends in time proportional to the bytes read, whatever the lines'
// lengths; a line over 64 MiB is passed over as a damaged line (told once in the log), and still
// counts where lines are counted.
std::vector<SessionMessage> read_last_session_messages(std::string_view id, std::size_t limit);
std::vector<SessionMessage> load_session_messages_or_empty(std::string_view id);
// The valid messages [offset, offset + limit) of the log, counted from its start. A page near the
// end of a big log is read from the end when the count of messages beside the log
// (".messages.jsonl.count", kept by the program's writer as it appends, and left by a reading of
// the log's offsets) places it.
std::vector<SessionMessage> read_messages_page(const std::filesystem::path& path, std::size_t offset, std::size_t limit);
std::uint32_t count_nonblank_lines(const std::filesystem::path& path);

// ---- session list cache ---------------------------------------------------------------------

using SessionList = std::shared_ptr<const std::vector<SessionInfo>>;
SessionList load_session_info();
SessionList cached_session_list();
void update_cached_session(const SessionInfo& info);
void invalidate_session_caches(std::string_view id);
void drop_all_session_caches();
std::vector<SessionInfo> list_session_infos(std::size_t offset, std::size_t limit,
                                            const std::optional<std::string>& character_id);

// ---- task.json -------------------------------------------------------------------------------

enum class TaskStatus { Running, Paused, Completed, Failed, Queued };
const core::EnumWords& enum_words(TaskStatus*);

struct TaskStep {
  std::string label;
  bool done = false;
  bool in_progress = false;
  static const core::RecordDesc& record();
  friend bool operator==(const TaskStep&, const TaskStep&) = default;
};

struct TaskRuntimeInfo {
  TaskStatus status = TaskStatus::Running;
  std::uint8_t progress = 0;
  std::string title;
  std::string description;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> project_path;
  std::string mode;
  std::vector<TaskStep> steps;
  static const core::RecordDesc& record();
};

std::filesystem::path task_runtime_path(std::string_view id);
std::optional<TaskRuntimeInfo> load_task_runtime(std::string_view id);
core::Status save_task_runtime(std::string_view id, const TaskRuntimeInfo& info);
// A session's state.json and, when given, its task.json written together, as a turn's start and
// end write them: each replaced atomically (state.json first), their temporaries synced side by
// side and with `alongside` (the sync of the lines the state counts), then one sync of the
// session's folder for both. The task is not written when the state could not be (its status is
// then the state's failure); a task that fails alone leaves the state written. When `alongside`
// fails neither is written and both statuses are its failure. Without `sync_folder` the renames
// last once the folder is next synced (a power cut before that leaves the old files whole): a
// turn's start leaves that to the turn's end. `gate`: as core::replace_files_atomically's; files
// it turned away (handed over to another write) are not written, their statuses ok. `replaced`: as
// core::replace_files_atomically's.
struct SessionWrites {
  core::Status state;
  core::Status task;
  bool handed_over = false;
};
SessionWrites write_session_state_and_task(const SessionInfo& info, const TaskRuntimeInfo* task,
                                           const std::function<core::Status()>& alongside = {},
                                           bool sync_folder = true, const core::RenameGate& gate = {},
                                           std::vector<core::UniqueFd>* replaced = nullptr);
std::vector<TaskStep> normalize_task_steps(const std::vector<TaskStep>& steps, TaskStatus status);
std::uint8_t compute_task_progress(TaskStatus status, std::uint8_t stored, const std::vector<TaskStep>& steps);
std::vector<TaskStep> parse_task_steps(std::string_view text);
bool is_task_derive_prompt(std::string_view text);
core::Result<SessionInfo> update_session_state(std::string_view id, SessionStatus state,
                                               const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& title);
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);
std::string collapse_whitespace(std::string_view text);

// The page's task view, at most limit items (absent 80, clamped to 1..500).
core::Json list_tasks(std::optional<std::uint32_t> limit);

// ---- fork, archive, delete -------------------------------------------------------------------

core::Result<SessionInfo> fork_session(std::string_view parent_id, std::uint32_t fork_at);
core::Status archive_session(std::string_view id);
core::Status delete_session(std::string_view id);
std::vector<std::string> collect_session_tree(std::string_view id);

// ---- session folders -------------------------------------------------------------------------

struct SessionFolder {
  std::string id;
  std::string name;
  std::int32_t sort_order = 0;
  std::string character_id;
  static const core::RecordDesc& record();
};
std::filesystem::path session_folders_path();
// Missing or damaged file: empty list; any other read failure is an error.
core::Result<std::vector<SessionFolder>> load_session_folders();
core::Status save_session_folders(const std::vector<SessionFolder>& folders);

// ---- what the page does to sessions (the session commands' bodies) ----------------------------

// The list forms of the sessions in the cached list's order, from cursor on, of one role when
// named: limit absent 80, clamped to 1..500.
core::Json list_sessions(std::optional<std::uint32_t> limit, std::optional<std::uint32_t> cursor,
                         const std::optional<std::string>& character_id);
// {info, messages, messages_truncated, omitted_message_count, omitted_count_pending, running_turn}:
// all messages, or the last message_limit (clamped to 1..500), with omitted_message_count the
// messages the log holds before them as the pages count them (not the stored count), so that
// pages asked back from it meet them exactly; running_turn is the turn running in the session as
// the running-turn lookup gives it (null: none), read before the messages, so that a turn that
// ends in between leaves its answer in them. A long log with no count known of it yet (copied in
// from elsewhere) is not read whole before the answer: its last messages come with
// omitted_count_pending true, messages_truncated true and omitted_message_count 0, and
// kMessagesCountedEvent follows once its count is done; the detail asked then has the count.
core::Result<core::Json> get_session_detail(std::string_view id, std::optional<std::uint32_t> message_limit);
// The event of a session log's count done on the task pool: {session_id}.
inline constexpr std::string_view kMessagesCountedEvent = "session-messages-counted";
// {messages, has_more}: limit clamped to 1..200; has_more when the log holds messages after the
// page (as the page was read, not by the stored count).
core::Result<core::Json> get_session_messages_page(std::string_view id, std::uint32_t offset, std::uint32_t limit);
// The folders attachments may come from (none listed: every folder is allowed), with the
// session's own workspace when a session is named.
core::Result<std::vector<std::string>> list_attachment_allowed_roots(const std::optional<std::string>& session_id);
// The session's workspace, or the shared one; created when missing.
core::Result<std::string> get_working_directory(const std::optional<std::string>& session_id);
// With cascade, the forks below the session go first (their failures are not reported).
core::Status delete_session_cmd(std::string_view id, std::optional<bool> cascade);
core::Status archive_session_cmd(std::string_view id, std::optional<bool> cascade);
// The title trimmed and cut to 80 characters ("..." added); the task's copy follows.
core::Status rename_session_cmd(std::string_view id, std::string_view title);
core::Status set_session_pinned_cmd(std::string_view id, bool pinned);
// The list forms of the role's default session and of a new fork.
core::Result<core::Json> get_default_session_cmd(std::string_view character_id);
core::Result<core::Json> fork_session_cmd(std::string_view id, std::uint32_t fork_at);

// A role's folders in their order; a new one goes last.
core::Result<std::vector<SessionFolder>> list_session_folders_cmd(std::string_view character_id);
core::Result<SessionFolder> create_session_folder_cmd(std::string_view name, std::string_view character_id);
core::Status rename_session_folder_cmd(std::string_view folder_id, std::string_view name);
// Its sessions stay, out of any folder.
core::Status delete_session_folder_cmd(std::string_view folder_id);
// No folder id: out of its folder.
core::Status move_session_to_folder_cmd(std::string_view session_id, const std::optional<std::string>& folder_id);

// ---- what start-up connects ------------------------------------------------------------------

// Title of a role's default session ("{emoji} {name}") from the role store; unset or nullopt
// gives "默认会话 ({role id})".
void set_character_title_lookup(std::function<std::optional<std::string>(std::string_view)> lookup);
// Whether a role id names a role of the role store. Unset: any id that is one plain folder name.
void set_character_exists_check(std::function<bool(std::string_view)> exists);
// Re-creates the default persona and memory files after the memory folders are cleared.
void set_persona_rebuilder(std::function<core::Status()> rebuild);
// Re-creates one role's memory files (by its folder name) after clear_memory_data_cmd.
void set_character_memory_rebuilder(std::function<void(std::string_view)> rebuild);
// Told when clear_memory_data_cmd or a reset has removed the memory stores, so that what memory
// keeps in the process (pending maintenance, cached texts) goes too.
void set_memory_data_cleared_hook(std::function<void()> hook);
void notify_memory_data_cleared();
// Told before a session is deleted (its id), and as the history is cleared and at a data reset
// (none, for every session), so that what still runs for it (a line in a command sandbox) ends
// before the call answers. notify_session_ending then waits for the session's writer (every
// session's, for none), so nothing it still syncs races the removal.
void set_session_end_hook(std::function<void(const std::optional<std::string>&)> hook);
void notify_session_ending(const std::optional<std::string>& session_id);

// ---- the session's writer ----------------------------------------------------------------------
// What a session's work leaves for after it answered (a turn's end tells the page it is done once
// its files are written and renamed, and syncs them here after), run one job after another in the
// order posted, on the store pool (core/store_writes.hpp, keyed by the session's folder). The
// session's next turn posts its start's writes behind them; a delete, an archive, a fork and the
// clearing commands wait for them first; the program's exit drains the store pool. Any thread.
void post_session_write(std::string_view id, std::function<void()> job);
// Returns once every job posted for the session so far has run (at once on the writer itself).
void await_session_writes(std::string_view id);
// The turn running in a session, for a page that opens the session meanwhile (the chat's
// running turns); unset, or nullopt: none is running.
void set_running_turn_lookup(std::function<std::optional<core::Json>(std::string_view)> lookup);
core::Json running_turn_of(std::string_view session_id);
// The data reset's first step: every running relay stopped and their registry emptied.
void set_relay_stop_hook(std::function<void()> hook);

}  // namespace session
