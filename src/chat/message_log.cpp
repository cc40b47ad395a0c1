#include "chat/message_log.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "chat/turn_common.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"

namespace chat {

LineKeys build_message_source_fields(const ChatSourceContext& source, std::string_view direction) {
  LineKeys out;
  auto add = [&out](const char* key, const std::optional<std::string>& v) {
    if (v && !core::is_blank(*v)) out[key] = core::Json(core::trim(*v));
  };
  add("source", source.source);
  add("source_label", source.source_label);
  add("source_platform", source.source_platform);
  add("source_chat_id", source.source_chat_id);
  add("source_message_id", source.source_message_id);
  add("source_event_id", source.source_event_id);
  out["source_direction"] = core::Json(direction);
  return out;
}

void add_failure_line_keys(LineKeys& keys, const std::string& text, core::ErrorCode kind) {
  keys["turn_error"] = core::Json(text);
  if (!kind.empty()) keys["turn_error_kind"] = core::Json(kind.word());
}

std::optional<LineKeys> usage_line_keys(std::optional<LineKeys> extra, std::optional<std::uint64_t> prompt_tokens,
                                        std::optional<std::uint64_t> completion_tokens,
                                        const std::optional<std::string>& model) {
  if (!prompt_tokens && !completion_tokens && !model) return extra;
  LineKeys out = extra ? std::move(*extra) : LineKeys{};
  if (prompt_tokens) out["usage_prompt_tokens"] = core::Json(*prompt_tokens);
  if (completion_tokens) out["usage_completion_tokens"] = core::Json(*completion_tokens);
  if (model && !model->empty()) out["model"] = core::Json(*model);
  return out;
}

void StartWrites::prepared(bool user_logged, const session::SessionInfo* info, const session::TaskRuntimeInfo* task) {
  {
    std::lock_guard lock(mu_);
    prepared_ = true;
    user_logged_ = user_logged;
    if (info) info_ = *info;
    if (task) task_ = *task;
  }
  changed_.notify_all();
}

bool StartWrites::still_its_own() {
  std::lock_guard lock(mu_);
  return !taken_;
}

bool StartWrites::rename_unless_taken(const std::function<void()>& renames) {
  std::lock_guard lock(mu_);
  if (taken_) return false;
  renames();
  renamed_ = true;
  return true;
}

void StartWrites::finished() {
  {
    std::lock_guard lock(mu_);
    prepared_ = finished_ = true;
    info_.reset();
    task_.reset();
  }
  changed_.notify_all();
}

StartWrites::Base StartWrites::wait_prepared() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return prepared_; });
  return Base{user_logged_, info_, task_};
}

bool StartWrites::take_over() {
  {
    std::lock_guard lock(mu_);
    if (renamed_ || finished_) return false;
    taken_ = true;
  }
  changed_.notify_all();
  return true;
}

void StartWrites::wait_finished() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return finished_ || taken_; });
}

namespace {

enum class Lines { user, assistant, both };

// What the earlier steps leave alone, written when the end's lines could not go in or its files
// not be written: the state and the task move on as they would have without the log (the task
// change's own writes, and the start's files when the end took them over: the question's line is
// in the log all the same).
void write_change_alone(const MessageLogEntry& e, const session::SessionInfo& changed,
                        const std::optional<session::TaskRuntimeInfo>& task, bool took_over_start) {
  if (!task && !took_over_start) return;
  const auto r = session::write_session_state_and_task(changed, task ? &*task : nullptr);
  if (e.task_written && e.task) *e.task_written = task ? r.task : r.state;
}

// How a write of the state files goes: at a turn's start, at an end that makes its syncs before it
// returns, at an end that syncs the log's lines before it returns and leaves the folder's for after
// it told the page, or at an end that leaves both.
enum class Round { start, end_synced, end_log_synced, end_left };

// The session's state, and its task record when there is one, in one write of each; the state's
// status (where the task's own status goes is the entry's). Their temporaries are always synced
// before their renames, so a power cut never leaves either torn; all of a round's files are
// written before its syncs begin, so that one commit of the disk's journal takes them all. At a
// turn's start nothing more: a program that dies keeps all of it, and a power cut before the end
// leaves the earlier files whole; its renames are made unless the end took its files over. At the
// end the log's lines are synced beside the temporaries (or that sync is left to the end's
// caller), and the renames come only after it succeeded, and after the start's renames when the
// end did not take those over; the folder is synced after the renames (which also makes the
// start's renames last), or that sync is left to the end's caller.
core::Status write_stores(const MessageLogEntry& e, const session::SessionInfo& info,
                          const std::optional<session::TaskRuntimeInfo>& task, const session::AppendedLines& lines,
                          Round round, bool took_over_start, std::vector<core::UniqueFd>* replaced = nullptr) {
  StartWrites* start = took_over_start ? nullptr : e.start;
  std::function<core::Status()> alongside;
  core::RenameGate gate;
  if (round == Round::start) {
    if (start) gate = [start](const std::function<void()>& renames) { return start->rename_unless_taken(renames); };
  } else if (round == Round::end_synced || round == Round::end_log_synced) {
    alongside = [&lines, start] {
      auto synced = lines.sync();
      if (start) start->wait_finished();
      return synced;
    };
  } else if (round == Round::end_left && start) {
    alongside = [start] {
      start->wait_finished();
      return core::ok();
    };
  }
  auto r = session::write_session_state_and_task(info, task ? &*task : nullptr, alongside, round == Round::end_synced,
                                                 gate, replaced);
  if (e.task && e.task_written) *e.task_written = task ? r.task : r.state;  // the state's failure when it failed
  return r.state;
}

// Whatever way a start's append goes, the end learns that its writes are over.
struct StartEnded {
  StartWrites* start;
  ~StartEnded() {
    if (start) start->finished();
  }
};

// A failure before anything was written; the task change asked for fails with it.
std::unexpected<core::Error> refuse_entry(const MessageLogEntry& e, std::string why) {
  auto failed = core::fail(std::move(why));
  if (e.task && e.task_written) *e.task_written = failed;
  return failed;
}

// What an end shares with its turn's start: the start's files as they stand, and whether the end
// took them over (from then on the start's state and task record are the end's to write, unless
// they were renamed already). A start, and a caller without a start, share nothing.
struct StartShare {
  StartWrites* start = nullptr;
  StartWrites::Base base;
  bool took_over = false;

  void wait_finished() const {
    if (start) start->wait_finished();
  }
};

StartShare share_start(const MessageLogEntry& e, Lines which) {
  StartShare share;
  if (which == Lines::user || !e.start) return share;
  share.start = e.start;
  // An end builds on the start's files while they are on their way, on the stores once renamed.
  share.base = e.start->wait_prepared();
  share.took_over = e.start->take_over();
  return share;
}

// The earlier steps' writes landing alone, once the start's own are over (see write_change_alone).
void land_change_alone(const MessageLogEntry& e, const StartShare& share, const session::SessionInfo& changed,
                       const std::optional<session::TaskRuntimeInfo>& task) {
  share.wait_finished();
  write_change_alone(e, changed, task, share.took_over);
}

// The task change is applied to the record first, as if written before the lines; its task
// record is taken from the session as the change leaves it.
std::optional<session::TaskRuntimeInfo> apply_entry_task_change(const MessageLogEntry& e, session::SessionInfo& info,
                                                                const StartShare& share, const std::string& now) {
  if (!e.task) return std::nullopt;
  apply_task_change(info, e.session_id, *e.task, now);
  return task_after_change(e.session_id, info, *e.task, now, share.base.task ? &*share.base.task : nullptr);
}

struct TurnLineKeys {
  LineKeys user;
  LineKeys assistant;
};

// The question's keys name where it came from; the answer's, where it goes, and the entry's own.
TurnLineKeys turn_line_keys(const MessageLogEntry& e) {
  TurnLineKeys keys;
  if (e.source) {
    keys.user = build_message_source_fields(*e.source, "incoming");
    keys.assistant = build_message_source_fields(*e.source, "outgoing");
    if (e.extra) {
      for (const auto& [k, v] : *e.extra) keys.assistant.emplace(k, v);
    }
  } else if (e.extra) {
    keys.assistant = *e.extra;
  }
  return keys;
}

std::vector<session::MessageLine> turn_lines(const MessageLogEntry& e, Lines which, const TurnLineKeys& keys,
                                             const std::string& now) {
  std::vector<session::MessageLine> lines;
  if (which != Lines::assistant) lines.push_back({"user", e.user_text, now, &keys.user});
  if (which != Lines::user) lines.push_back({"assistant", e.assistant_text, now, &keys.assistant});
  return lines;
}

// The session's record with `added` lines more: its times, its count, its project, where it
// came from and its title (the question's, where it has none).
void count_lines_in(session::SessionInfo& info, const MessageLogEntry& e, const std::filesystem::path& log,
                    std::uint32_t added, const std::string& now) {
  info.id = e.session_id;
  if (!info.created_at) info.created_at = now;
  info.updated_at = now;
  if (info.message_count > 0) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    info.message_count = info.message_count >= kMax - added ? kMax : info.message_count + added;
  } else {
    info.message_count = session::count_nonblank_lines(log);
  }
  if (e.project_path && !core::is_blank(*e.project_path)) info.project_path = std::string(core::trim(*e.project_path));
  if (e.source) {
    info.source = e.source->source;
    if (e.source->source && e.source->source->ends_with("_remote")) info.read_only = true;
    info.source_label = e.source->source_label;
    info.source_platform = e.source->source_platform;
    info.source_chat_id = e.source->source_chat_id;
  }
  if (!info.title || core::is_blank(*info.title)) {
    std::string t = session::truncate_with_ellipsis(session::collapse_whitespace(core::trim(e.user_text)), 48);
    info.title = t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
  }
}

// A turn's start: the turn goes on, its state, steps and task record are the end's to write. An
// end that came meanwhile writes these with its own.
core::Result<std::string> write_start_stores(const MessageLogEntry& e, const session::SessionInfo& info,
                                             const std::optional<session::TaskRuntimeInfo>& task,
                                             const session::AppendedLines& appended) {
  if (e.start) e.start->prepared(true, &info, task ? &*task : nullptr);
  if (e.start && !e.start->still_its_own()) return e.session_id;
  ZV_CHECK(write_stores(e, info, task, appended, Round::start, false));
  return e.session_id;
}

// The answer's plan: the session's steps, its state once finished, and the task record, which
// follows the plan and is never created here (only by a task change).
void follow_reply_plan(session::SessionInfo& info, std::optional<session::TaskRuntimeInfo>& task,
                       const MessageLogEntry& e, const StartShare& share, const std::string& now) {
  const auto steps = session::parse_task_steps(e.assistant_text);
  info.steps = static_cast<std::uint32_t>(std::min<std::size_t>(steps.size(), std::numeric_limits<std::uint32_t>::max()));
  if (e.finished && info.state == session::SessionStatus::Active) info.state = session::SessionStatus::Completed;
  info.pid.reset();
  if (!task) task = share.base.task ? share.base.task : session::load_task_runtime(e.session_id);
  if (task) {
    if (!steps.empty()) {
      task->steps = session::normalize_task_steps(steps, task->status);
      task->progress = session::compute_task_progress(task->status, task->progress, task->steps);
    }
    task->updated_at = now;
  }
}

// What the earlier steps leave should the end's own files not land (see write_change_alone).
using ChangeAlone = std::optional<std::pair<session::SessionInfo, std::optional<session::TaskRuntimeInfo>>>;

// An end whose state could not be written (a full disk, the log's sync failing) is reported
// failed: its lines go out of the log again, which would otherwise show the turn answered once
// the session is read back, against what the page was told. The earlier steps' own writes then
// land alone: the state is not updated by these lines.
core::Status take_back_unwritten(core::Status written, const MessageLogEntry& e, const session::AppendedLines& appended,
                                 const StartShare& share, const ChangeAlone& alone) {
  if (written) return written;
  if (!appended.take_back()) core::log::warn(kLogTarget, "撤回会话消息失败", {{"session_id", core::Json(e.session_id)}});
  if (alone) land_change_alone(e, share, alone->first, alone->second);
  return written;
}

// An end's stores, in the round the entry asks for: synced before this returns, the log's lines
// synced and the folder's sync left to the caller, or both left.
core::Result<std::string> write_end_stores(const MessageLogEntry& e, const session::SessionInfo& info,
                                           const std::optional<session::TaskRuntimeInfo>& task,
                                           session::AppendedLines& appended, const StartShare& share,
                                           const ChangeAlone& alone) {
  const auto write_round = [&](Round round, std::vector<core::UniqueFd>* replaced) {
    return take_back_unwritten(write_stores(e, info, task, appended, round, share.took_over, replaced), e, appended,
                               share, alone);
  };
  if (!e.left_syncs) {
    ZV_CHECK(write_round(Round::end_synced, nullptr));
    return e.session_id;
  }
  auto replaced = std::make_shared<std::vector<core::UniqueFd>>();
  if (e.log_synced_first) {
    // The answer is on the disk before the caller says it is done; only the folder's sync waits.
    const auto written = write_round(Round::end_log_synced, replaced.get());
    e.left_syncs->emplace(EndSyncs{e.session_id, nullptr, std::move(replaced)});
    ZV_CHECK(written);
    return e.session_id;
  }
  const auto written = write_round(Round::end_left, replaced.get());
  // The lines are in whatever became of the state: their sync is owed all the same.
  e.left_syncs->emplace(EndSyncs{e.session_id, std::make_shared<const session::AppendedLines>(std::move(appended)),
                                 std::move(replaced)});
  ZV_CHECK(written);
  return e.session_id;
}

core::Result<std::string> append_lines(const MessageLogEntry& e, Lines which) {
  if (!session::is_valid_session_id(e.session_id)) return refuse_entry(e, "会话 ID 不合法");
  // Lines of a caller without a start of its own go after what the session's last turn still
  // syncs (a turn's start runs behind it on the session's writer already).
  if (!e.start) session::await_session_writes(e.session_id);
  const StartShare share = share_start(e, which);
  const auto dir = session::session_dir(e.session_id);
  // The question went in at the turn's start: a session without its folder now was deleted
  // meanwhile, and the turn's end must not bring it back holding only the answer.
  std::error_code ec;
  if (which == Lines::assistant && !std::filesystem::exists(std::filesystem::symlink_status(dir, ec)))
    return refuse_entry(e, fmt::format("会话不存在: {}", e.session_id));

  session::SessionInfo info =
      share.base.info ? *share.base.info : session::find_session_entry(e.session_id).value_or(session::SessionInfo{});
  const std::string now = session::now_timestamp();
  std::optional<session::TaskRuntimeInfo> task = apply_entry_task_change(e, info, share, now);
  if (auto r = core::ensure_dir(dir); !r) {
    land_change_alone(e, share, info, task);
    return core::with_context(core::underlying(r.error()), "创建会话目录失败 {}: {}", core::path_display_string(dir));
  }

  // The turn's lines go in now; at the end their one sync runs beside the state's, and the
  // folder's sync makes a new log's entry last.
  const auto log = session::messages_path(e.session_id);
  const TurnLineKeys keys = turn_line_keys(e);
  const std::vector<session::MessageLine> lines = turn_lines(e, which, keys, now);
  ZV_TRY(appended, core::on_failure(session::append_message_lines(log, lines),
                                    [&](const core::Error&) { land_change_alone(e, share, info, task); }));
  ChangeAlone alone;
  if (which != Lines::user && (task || share.took_over)) alone.emplace(info, task);

  count_lines_in(info, e, log, static_cast<std::uint32_t>(lines.size()), now);
  if (which == Lines::user) return write_start_stores(e, info, task, *appended);
  follow_reply_plan(info, task, e, share, now);
  return write_end_stores(e, info, task, *appended, share, alone);
}

void log_sync_failure(const std::string& session_id, const core::Error& e) {
  core::log::error(kLogTarget, "同步会话文件失败", {{"session_id", core::Json(session_id)}, {"error", core::Json(e.message)}});
}

// The end's syncs on the session's writer (see post_end_syncs).
void run_end_syncs(const EndSyncs& syncs, const std::optional<memory::MaintenanceRequest>& maintenance) {
  bool log_synced = false;
  auto sync_log = [&]() -> core::Status {
    log_synced = true;
    if (!syncs.log) return core::ok();
    auto st = syncs.log->sync();
    if (!st) log_sync_failure(syncs.session_id, st.error());
    return st;
  };
  bool folder_synced = false;
  if (maintenance) folder_synced = memory::schedule_memory_maintenance(*maintenance, sync_log);
  if (!log_synced) (void)sync_log();
  if (!folder_synced) {
    if (auto st = core::sync_folder(session::session_dir(syncs.session_id)); !st) log_sync_failure(syncs.session_id, st.error());
  }
  if (syncs.replaced) syncs.replaced->clear();
}

}  // namespace

void post_end_syncs(EndSyncs syncs, std::optional<memory::MaintenanceRequest> maintenance) {
  const std::string id = syncs.session_id;
  session::post_session_write(id, [syncs = std::move(syncs), maintenance = std::move(maintenance)] {
    run_end_syncs(syncs, maintenance);
  });
}

core::Result<std::string> append_session_message_log(const MessageLogEntry& e) {
  return append_lines(e, e.user_logged ? Lines::assistant : Lines::both);
}

core::Result<std::string> append_user_message_line(const MessageLogEntry& e) {
  StartEnded ended{e.start};
  return append_lines(e, Lines::user);
}

}  // namespace chat
