#include "memory/maintenance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>

#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/fs.hpp"
#include "core/installed.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "llm/retry.hpp"
#include "memory/hooks.hpp"
#include "memory/text.hpp"
#include "session/session.hpp"

namespace memory {

namespace {


// The process queue once start_memory_maintenance made it.
std::atomic<MaintenanceQueue*> process_queue{nullptr};

// Held around every write of a marker and every check-then-remove, so a pass never removes a
// marker that a newer turn wrote between its check and its removal.
std::mutex& marker_mutex() {
  static std::mutex mu;
  return mu;
}

std::string marker_json(const MaintenanceRequest& r, const std::string& written_at) {
  return core::Json::object({
                                {"assistant_reply", std::string(core::utf8_prefix(r.assistant_reply, kMarkerTextChars))},
                                {"character_id", r.character_id.value_or("")},
                                {"mode", r.mode},
                                {"session_id", r.session_id},
                                {"user_content", std::string(core::utf8_prefix(r.user_content, kMarkerTextChars))},
                                {"workspace_id", r.workspace_id.value_or("")},
                                {"written_at", written_at},
                            })
      .dump();
}

// The marker goes only into an existing session folder: a turn never creates a session's folder.
// The reason it cannot go there, or nothing.
std::optional<std::string> folder_refusal(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fmt::format("会话目录不存在: {}", core::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return "会话目录不是文件夹";
  return std::nullopt;
}

std::string write_error_text(const core::Error& e) {
  return e.cause.empty() ? e.message : fmt::format("{}: {}", e.message, e.cause);
}

void log_marker_failure(const MaintenanceRequest& r, const std::string& error) {
  core::log::warn(kMaintenanceTarget, "写入记忆维护标记失败", {{"session_id", r.session_id}, {"error", error}});
}

bool wants_pass(const MaintenanceRequest& r) {
  return !core::is_blank(r.user_content) && !core::is_blank(r.assistant_reply);
}

// Gives the marker's written_at, or an empty text when none was written. `alongside` runs beside
// its temporary's sync and its rename waits for it; `folder_synced` tells whether the session's
// folder was synced after the rename.
std::string write_marker(const MaintenanceRequest& r, const std::function<core::Status()>& alongside,
                         bool& folder_synced) {
  const auto dir = session::session_dir(r.session_id);
  const std::string written_at = session::timestamp_text(core::clock().now());
  std::lock_guard lock(marker_mutex());
  std::optional<std::string> error = folder_refusal(dir);
  if (!error) {
    const std::string bytes = marker_json(r, written_at);
    const core::FileReplacement marker{dir / kPendingMaintenanceFile, bytes};
    if (auto w = core::replace_files_atomically(std::span(&marker, 1), true, alongside).front(); !w)
      error = write_error_text(w.error());
    else folder_synced = true;
  }
  if (!error) return written_at;
  log_marker_failure(r, *error);
  return {};
}

const core::Json* string_member(const core::Json& v, const char* key) {
  const core::Json* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

// A marker that cannot be used is skipped and left where it is: what it holds may still be
// read by hand, and the next start looks at it again. Each is said once in a run's log, though
// every look at the markers (the start's, and those when jobs waited in their markers) finds it.
void skip_marker(const std::filesystem::path& marker, std::string_view session, std::string_view reason) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(marker.string()).second) return;
  }
  core::log::warn(kMaintenanceTarget, "记忆维护标记无法使用，已跳过",
                  {{"session_id", session}, {"reason", reason}, {"path", marker.string()}});
}

core::Installed<MaintenanceEnv>& installed_maintenance_env() {
  static core::Installed<MaintenanceEnv> e;
  return e;
}

}  // namespace

std::filesystem::path pending_maintenance_marker_path(std::string_view session_id) {
  return session::session_dir(session_id) / kPendingMaintenanceFile;
}

namespace {

// Whether the marker is still the one of written_at (any marker for an empty written_at), with
// marker_mutex held.
bool marker_still_holds(const std::filesystem::path& path, std::string_view written_at) {
  if (written_at.empty()) return true;
  auto text = core::read_store_file(path);
  if (!text || !*text) return false;
  auto json = core::parse_json(**text);
  const core::Json* at = json ? string_member(*json, "written_at") : nullptr;
  return at && at->as_string() == written_at;
}

// A resumed pass gave up: its marker, still the one it came from, goes behind the others for the
// next start's choice. Its modification time becomes now, to the nanosecond (the file system's
// own "now" has the kernel's tick, so passes that gave up one after another would tie); its
// content stays as it was.
void put_marker_last(std::string_view session_id, std::string_view written_at) {
  if (!session::is_valid_session_id(session_id)) return;
  const auto path = pending_maintenance_marker_path(session_id);
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  std::lock_guard lock(marker_mutex());
  if (marker_still_holds(path, written_at)) (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace

void clear_pending_maintenance_marker(std::string_view session_id, std::string_view written_at) {
  if (!session::is_valid_session_id(session_id)) return;
  const auto path = pending_maintenance_marker_path(session_id);
  std::lock_guard lock(marker_mutex());
  if (!marker_still_holds(path, written_at)) return;  // a newer turn's marker stays
  (void)::unlink(path.c_str());
}

namespace {

void hand_over(const MaintenanceRequest& request, std::string written_at) {
  MaintenanceJob job{request.mode,
                     std::string(core::trim(request.session_id)),
                     request.user_content,
                     request.assistant_reply,
                     request.workspace_id,
                     request.character_id,
                     core::clock().steady(),
                     std::move(written_at),
                     false};
  if (const auto env = maintenance_env(); env->schedule) env->schedule(std::move(job));
  else if (auto* queue = process_queue.load()) queue->schedule(std::move(job));
}

}  // namespace

void schedule_memory_maintenance(const MaintenanceRequest& request) { (void)schedule_memory_maintenance(request, {}); }

bool schedule_memory_maintenance(const MaintenanceRequest& request, const std::function<core::Status()>& alongside) {
  if (!wants_pass(request)) return false;
  std::string written_at;
  bool folder_synced = false;
  if (session::is_valid_session_id(request.session_id)) written_at = write_marker(request, alongside, folder_synced);
  hand_over(request, std::move(written_at));
  return folder_synced;
}

// ---- queue ---------------------------------------------------------------------------------------

MaintenanceQueue::MaintenanceQueue(MaintenanceQueueOptions options) : options_(std::move(options)) {
  if (!options_.run) options_.run = [](std::function<void()> f) { f(); };
  if (!options_.pass) options_.pass = run_memory_maintenance;
}

void MaintenanceQueue::schedule(MaintenanceJob job) {
  if (job.session_id.empty()) return;
  std::lock_guard lock(mu_);
  auto it = waiting_.find(job.session_id);
  // A marker found at start-up never replaces a turn scheduled in this run: that one is newer.
  if (job.resumed && it != waiting_.end() && !it->second.job.resumed) return;
  if (!job.resumed && !job.marker_written_at.empty() && it == waiting_.end() && waiting_.size() >= options_.kept) {
    left_to_markers_ = true;
    left_last_ = std::max(left_last_, job.scheduled_at);
    return;
  }
  const auto due = job.resumed ? job.scheduled_at : job.scheduled_at + options_.quiet;
  enqueue(Waiting{std::move(job), due, 0});
}

std::size_t MaintenanceQueue::resume(std::vector<MaintenanceJob> found) {
  std::lock_guard lock(mu_);
  std::size_t resumed = 0;
  for (auto& job : found) {
    // A turn of this run is newer than its session's marker.
    if (job.session_id.empty() || waiting_.count(job.session_id) || running_.count(job.session_id)) continue;
    if (resumed == options_.slots) {
      // Left for a later start, and not picked up in this run. Every marker was resumed at once
      // before: a model that kept failing was asked once a marker at every start (40 calls a
      // start for 40 sessions).
      taken_markers_.insert_or_assign(job.session_id, job.marker_written_at);
      continue;
    }
    ++resumed;
    const auto due = job.scheduled_at;
    enqueue(Waiting{std::move(job), due, 0});
  }
  return resumed;
}

void MaintenanceQueue::enqueue(Waiting w) {
  const std::string id = w.job.session_id;
  taken_markers_.insert_or_assign(id, w.job.marker_written_at);
  waiting_.insert_or_assign(id, std::move(w));
}

void MaintenanceQueue::poll() {
  std::vector<Waiting> started;
  bool look = false;
  {
    std::lock_guard lock(mu_);
    const auto now = core::clock().steady();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // A due job with every slot taken waits here for the next free one: dropped, its session
      // went unmaintained until the next start.
      if (it->second.due > now || running_.count(it->first) || running_.size() >= options_.slots) {
        ++it;
        continue;
      }
      running_.insert(it->first);
      started.push_back(std::move(it->second));
      it = waiting_.erase(it);
    }
    if (left_to_markers_ && now >= left_last_ + options_.quiet && waiting_.size() < options_.kept) {
      left_to_markers_ = false;
      look = true;
    }
  }
  for (auto& w : started) options_.run([this, w = std::move(w)]() mutable { execute(std::move(w)); });
  // The markers' jobs are due at once: the next poll starts them.
  if (look) {
    pick_up_markers();
    if (options_.wake) options_.wake();
  }
}

void MaintenanceQueue::pick_up_markers() {
  auto jobs = read_pending_markers();
  std::lock_guard lock(mu_);
  for (auto& job : jobs) {
    if (running_.count(job.session_id) || waiting_.count(job.session_id)) continue;
    // A marker a job of this run came from is not taken up again: one whose pass gave up was
    // picked up again at every look, so a model that kept failing was asked in a tight loop
    // for as long as more than `kept` waited.
    if (auto t = taken_markers_.find(job.session_id); t != taken_markers_.end() && t->second == job.marker_written_at)
      continue;
    if (waiting_.size() >= options_.kept) {
      left_to_markers_ = true;  // the rest at a later look
      break;
    }
    const auto due = job.scheduled_at;
    enqueue(Waiting{std::move(job), due, 0});
  }
}

std::size_t MaintenanceQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

std::size_t MaintenanceQueue::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void MaintenanceQueue::clear() {
  std::lock_guard lock(mu_);
  waiting_.clear();
  taken_markers_.clear();
  left_to_markers_ = false;
}

void MaintenanceQueue::execute(Waiting w) {
  const std::string session_id = w.job.session_id;
  const MaintenanceJob job = w.job;
  const char* retry_text = job.resumed ? "补偿记忆维护可重试错误" : "后台记忆维护可重试错误";
  const char* fail_text = job.resumed ? "补偿记忆维护失败" : "后台记忆维护失败";
  MaintenancePassInput in{job.mode, job.session_id, read_recent_dialogue(job.session_id, 12), job.user_content,
                          job.assistant_reply, job.character_id};
  if (job.resumed && (core::is_blank(in.user_text) || core::is_blank(in.assistant_text))) {
    auto [user, assistant] = last_user_and_assistant_text(in.recent);
    if (core::is_blank(in.user_text)) in.user_text = user;
    if (core::is_blank(in.assistant_text)) in.assistant_text = assistant;
  }
  std::optional<Waiting> retry;
  bool cleared = false;  // the job's marker is gone
  if (core::is_blank(in.user_text) || core::is_blank(in.assistant_text)) {
    clear_pending_maintenance_marker(job.session_id, job.marker_written_at);
    cleared = true;
  } else {
    if (w.attempt == 0)
      run_memory_extractor_hooks(job.mode, job.session_id, job.workspace_id, in.user_text, in.assistant_text,
                                 job.character_id);
    const core::Status s = options_.pass(in);
    if (s) {
      clear_pending_maintenance_marker(job.session_id, job.marker_written_at);
      cleared = true;
    } else if (const auto delay = llm::retry_wait(llm::kBackgroundRetry, s.error().message, w.attempt + 1)) {
      core::log::warn(kMaintenanceTarget, retry_text,
                      {{"session_id", job.session_id}, {"attempt", static_cast<long long>(w.attempt + 1)},
                       {"delay_secs", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(*delay).count())},
                       {"error", s.error().message}});
      w.due = core::clock().steady() + *delay;
      ++w.attempt;
      retry = std::move(w);
    } else {
      if (!s.error().message.empty())
        core::log::error(kMaintenanceTarget, fail_text, {{"session_id", job.session_id}, {"error", s.error().message}});
      if (job.resumed) put_marker_last(job.session_id, job.marker_written_at);
    }
  }
  bool others_wait = false;
  {
    std::lock_guard lock(mu_);
    running_.erase(session_id);
    if (auto t = taken_markers_.find(session_id);
        cleared && t != taken_markers_.end() && t->second == job.marker_written_at)
      taken_markers_.erase(t);
    // A newer turn queued meanwhile covers the failed one.
    if (retry && !waiting_.count(session_id)) waiting_.emplace(session_id, std::move(*retry));
    others_wait = !waiting_.empty();
  }
  if (others_wait && options_.wake) options_.wake();
}

// ---- markers at start-up ---------------------------------------------------------------------

std::vector<MaintenanceJob> read_pending_markers() {
  std::vector<std::pair<std::timespec, MaintenanceJob>> found;
  const auto root = session::sessions_dir();
  auto names = core::list_dir_names(root);
  if (!names) return {};
  for (const auto& name : *names) {
    const auto marker = root / name / kPendingMaintenanceFile;
    struct stat st {};
    if (::stat(marker.c_str(), &st) != 0 || !session::is_valid_session_id(name)) continue;
    auto text = core::read_store_file(marker);
    if (!text || !*text) {
      if (!text) skip_marker(marker, name, text.error().message);
      continue;
    }
    auto json = core::parse_json(**text);
    if (!json) {
      skip_marker(marker, name, json.error().message);
      continue;
    }
    MaintenanceJob job;
    job.session_id = name;
    job.mode = "chat";
    job.resumed = true;
    job.scheduled_at = core::clock().steady();
    if (json->is_object()) {
      if (const core::Json* sid = json->find("session_id")) {
        // Another session's id: its pass would maintain that session with this one's texts,
        // and remove that session's marker, never this one.
        if (!sid->is_string() || sid->as_string() != name) {
          skip_marker(marker, name, "session_id 与会话目录不符");
          continue;
        }
      }
      if (auto* m = string_member(*json, "mode")) job.mode = m->as_string();
      if (auto* w = string_member(*json, "workspace_id"); w && !w->as_string().empty()) job.workspace_id = w->as_string();
      if (auto* c = string_member(*json, "character_id"); c && !c->as_string().empty()) job.character_id = c->as_string();
      if (auto* u = string_member(*json, "user_content")) job.user_content = u->as_string();
      if (auto* a = string_member(*json, "assistant_reply")) job.assistant_reply = a->as_string();
      if (auto* at = string_member(*json, "written_at")) job.marker_written_at = at->as_string();
    }
    found.emplace_back(st.st_mtim, std::move(job));
  }
  // Not in the order the listing gives: that order is the same at every start, so the same four
  // markers whose passes keep giving up would be taken at every start and the others never. By
  // the marker's modification time, which a pass that gave up sets to its end (put_marker_last),
  // the least recently tried come first and every marker gets its turn.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second.session_id < b.second.session_id;
  });
  std::vector<MaintenanceJob> jobs;
  jobs.reserve(found.size());
  for (auto& [at, job] : found) jobs.push_back(std::move(job));
  return jobs;
}

std::size_t resume_pending_maintenance(MaintenanceQueue& queue) {
  auto jobs = read_pending_markers();
  if (jobs.empty()) return 0;
  core::log::info(kMaintenanceTarget, "发现未完成的记忆维护任务，开始补偿执行", {{"count", static_cast<long long>(jobs.size())}});
  return queue.resume(std::move(jobs));
}

core::TaskPool& maintenance_pool() {
  // Never destroyed: a pass may still wait for the model past the stop at exit.
  static auto* pool = new core::TaskPool("zv-memory", 0, 4);
  return *pool;
}

void install_maintenance_env(MaintenanceEnv env) { installed_maintenance_env().install(std::move(env)); }

std::shared_ptr<const MaintenanceEnv> maintenance_env() { return installed_maintenance_env().get(); }

void start_memory_maintenance() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto env = maintenance_env();
    const auto quiet = env->quiet;
    const auto poll = env->poll;
    struct Wake {
      core::WaitSignal signal;
      std::atomic<bool> now{false};
      void notify() {
        now = true;
        signal.notify();
      }
    };
    // Both outlive the poller: the queue's wake hook may be called until the process ends.
    auto* wake = new Wake;
    MaintenanceQueueOptions options;
    options.quiet = quiet;
    options.run = [](std::function<void()> f) { maintenance_pool().post(std::move(f)); };
    options.wake = [wake] { wake->notify(); };
    auto* queue = new MaintenanceQueue(std::move(options));
    process_queue.store(queue);
    core::start_background_thread("zv-memory-poll", [queue, wake, poll](std::stop_token stop) {
      for (;;) {
        const auto end = core::wait_on_clock(poll, {.ready = [wake] { return wake->now.load(); },
                                                    .signal = &wake->signal,
                                                    .stop = stop});
        if (end == core::WaitEnd::Cancelled) return;
        wake->now = false;
        queue->poll();
      }
    });
    maintenance_pool().post([queue, wake] {
      if (resume_pending_maintenance(*queue) > 0) wake->notify();
    });
  });
}

void forget_pending_maintenance() {
  if (auto* q = process_queue.load()) q->clear();
  const auto root = session::sessions_dir();
  auto names = core::list_dir_names(root);
  if (!names) return;
  std::lock_guard lock(marker_mutex());
  for (const auto& name : *names)
    if (session::is_valid_session_id(name)) (void)::unlink((root / name / kPendingMaintenanceFile).c_str());
}

// ---- helpers -----------------------------------------------------------------------------------

std::vector<RecentDialogueEntry> read_recent_dialogue(std::string_view session_id, std::size_t n) {
  std::vector<RecentDialogueEntry> out;
  for (auto& m : session::read_last_session_messages(session_id, n))
    out.push_back({m.role, m.content.is_string() ? m.content.as_string() : std::string()});
  return out;
}

std::pair<std::string, std::string> last_user_and_assistant_text(const std::vector<RecentDialogueEntry>& entries) {
  std::string user, assistant;
  std::size_t i = entries.size();
  while (i > 0) {
    --i;
    if (entries[i].role != "assistant") continue;
    assistant = std::string(core::utf8_prefix(entries[i].text, kMaintenanceTextChars));
    if (!assistant.empty()) break;
  }
  if (assistant.empty()) return {user, assistant};
  while (i > 0) {
    --i;
    if (entries[i].role == "user") {
      user = std::string(core::utf8_prefix(entries[i].text, kMaintenanceTextChars));
      break;
    }
  }
  return {user, assistant};
}

core::Result<core::Json> force_memory_update_cmd(std::string session_id, std::string message_content, std::string message_role) {
  auto info = session::find_session_entry(session_id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", session_id));
  const auto recent = read_recent_dialogue(session_id, 20);
  auto newest = [&](const char* wanted) {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
      if (it->role == wanted) return it->text;
    return std::string();
  };
  const bool from_user = message_role == "user";
  const std::string user = from_user ? message_content : newest("user");
  const std::string assistant = from_user ? newest("assistant") : message_content;
  if (core::is_blank(user) || core::is_blank(assistant)) return core::fail("无法提取完整的对话对，没有写入记忆");
  run_memory_extractor_hooks("chat", session_id, std::nullopt, user, assistant, info->character_id);
  ZV_TRY(changed, run_memory_maintenance_counted({"chat", session_id, recent, user, assistant, info->character_id}));
  return core::Json::object({{"stored", core::Json(*changed)}});
}

}  // namespace memory
