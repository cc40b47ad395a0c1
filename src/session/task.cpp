// task.json: an agent session's status, progress and steps, and the task list built from it.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"
#include "session/state_internal.hpp"
#include "session/task_internal.hpp"

namespace session {

namespace fs = std::filesystem;

// The unnamed pointer only picks this overload for TaskStatus and its value is never read. The
// word table is built on the first call, and later calls return a reference to that same table.
const core::EnumWords& enum_words(TaskStatus*) {
  static const auto w = core::make_enum_words(
      "TaskStatus", {{0, "running"}, {1, "paused"}, {2, "completed"}, {3, "failed"}, {4, "queued"}});
  return w;
}

ZV_RECORD(TaskStep,
          req("label", &Self::label),
          req("done", &Self::done),
          req("in_progress", &Self::in_progress))

ZV_RECORD(TaskRuntimeInfo,
          req("status", &Self::status),
          req("progress", &Self::progress),
          req("title", &Self::title),
          req("description", &Self::description),
          opt("created_at", &Self::created_at),
          opt("updated_at", &Self::updated_at),
          opt("project_path", &Self::project_path),
          opt("mode", &Self::mode),
          opt("steps", &Self::steps))

namespace {

// ---- Unicode helpers ---------------------------------------------------------------------------

// Length of the UTF-8 sequence at s[i] (1 for a stray byte).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  // The lead byte alone decides the length: 0xE4 >> 4 is 14, so three bytes. Continuation bytes
  // are not checked. The caller must pass i < s.size().
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is shortened to the bytes left, so a caller that
  // adds the result to i lands at most on s.size().
  return std::min(n, s.size() - i);
}

bool is_space_char(std::string_view ch) { return core::is_blank(ch); }

// ---- the progress rule ---------------------------------------------------------------------------

struct DefaultStep {
  std::string_view label;
  bool done;
  bool in_progress;
};

// These labels have two uses: normalize_task_steps shows one when a task has no usable step, and
// is_task_derive_prompt compares message text with them. Rewording one changes what both produce
// or recognise.
DefaultStep default_step(TaskStatus s) {
  switch (s) {
    case TaskStatus::Running: return {"会话推导：任务处理中", false, true};
    case TaskStatus::Paused: return {"会话推导：任务已暂停", false, false};
    case TaskStatus::Completed: return {"会话推导：任务已完成", true, false};
    case TaskStatus::Failed: return {"会话推导：处理失败，请查看会话详情", false, false};
    case TaskStatus::Queued: return {"会话推导：任务排队中", false, false};
  }
  // Reached only by a value outside the cases above, which is treated as Running.
  return {"会话推导：任务处理中", false, true};
}

// ---- plan text -------------------------------------------------------------------------------------

std::string clean_label(std::string_view s) {
  // Everything from the first " <- " on is dropped before the dashes are stripped, and the last
  // trim removes blanks the dashes were hiding. "-- Build - <- note" becomes "-- Build -", then "
  // Build ", then "Build".
  if (auto p = s.find(" <- "); p != std::string_view::npos) s = s.substr(0, p);
  s = core::trim(s);
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return std::string(core::trim(s));
}

// Counts ASCII digits only; 0 means the text does not start with a number.
std::size_t leading_digits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// After leading digits: optional white space, then ".", ")" or "、"; the text after the mark.
std::optional<std::string_view> after_number_mark(std::string_view s) {
  // The result is a view into s and may be empty or start with blanks, so callers trim it. "2 )
  // Test" gives " Test", "1.Build" gives "Build", and "12 Build" gives nothing because no mark
  // follows the number.
  const std::size_t d = leading_digits(s);
  if (d == 0) return std::nullopt;
  std::string_view rest = core::trim_start(s.substr(d));
  for (std::string_view mark : {std::string_view("."), std::string_view(")"), std::string_view("、")}) {
    if (rest.starts_with(mark)) return rest.substr(mark.size());
  }
  return std::nullopt;
}

// The lines are views into text, which must outlive them. Empty text gives one empty line, and
// "a\n" gives "a" and an empty line, so callers must cope with blank entries.
std::vector<std::string_view> plan_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Removes the carriage return of a CRLF line ending, since the split is on '\n' alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string truncate_with_ellipsis(std::string_view text, std::size_t n) { return core::cut_chars(text, n, "..."); }

// Words are gathered one at a time, and flush puts a space only between two of them, so the result
// has no blank at either end: "  a \n b " becomes "a b". Text of blanks alone gives an empty
// string.
std::string collapse_whitespace(std::string_view text) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    // Moves by whole UTF-8 sequences so that the blank test sees a complete character and a
    // multi-byte one is never split.
    const std::size_t n = utf8_len(text, i);
    std::string_view ch = text.substr(i, n);
    if (is_space_char(ch)) flush();
    else word.append(ch);
    i += n;
  }
  // The last word has no blank after it to trigger the flush, so it is written here.
  flush();
  return out;
}

// The result is never empty, and its flags are made to agree with the status. Callers run this
// before compute_task_progress, which counts these flags when no progress is stored.
std::vector<TaskStep> normalize_task_steps(const std::vector<TaskStep>& steps, TaskStatus status) {
  std::vector<TaskStep> out;
  for (const auto& s : steps) {
    std::string label(core::trim(s.label));
    if (label.empty()) continue;
    out.push_back({std::move(label), s.done, s.in_progress});
  }
  // Covers both an empty list and one whose labels were all blank.
  if (out.empty()) {
    const auto d = default_step(status);
    out.push_back({std::string(d.label), d.done, d.in_progress});
  }
  switch (status) {
    case TaskStatus::Running:
      // A running task should point at a current step, so the first one not done is marked: done,
      // open, open makes the second current. Existing in_progress flags are left as they are, and
      // a list with every step done gains none.
      if (std::none_of(out.begin(), out.end(), [](const TaskStep& s) { return s.in_progress; })) {
        for (auto& s : out) {
          if (!s.done) {
            s.in_progress = true;
            break;
          }
        }
      }
      break;
    // Completion overrides whatever the steps said, so a finished task cannot show open steps
    // beside its 100 percent.
    case TaskStatus::Completed:
      for (auto& s : out) {
        s.done = true;
        s.in_progress = false;
      }
      break;
    // Paused, Failed and Queued tasks have no step under way; the done flags stay, so the work
    // already finished remains visible.
    default:
      for (auto& s : out) s.in_progress = false;
  }
  return out;
}

// 100 is returned for Completed and for nothing else; the other statuses are capped below it at
// the end.
std::uint8_t compute_task_progress(TaskStatus status, std::uint8_t stored, const std::vector<TaskStep>& steps) {
  if (status == TaskStatus::Completed) return 100;
  // A stored value other than 0 is used even when the steps suggest another. 0 counts as "not
  // recorded" and makes the steps decide.
  int p = stored;
  if (p == 0 && !steps.empty()) {
    const auto done = std::count_if(steps.begin(), steps.end(), [](const TaskStep& s) { return s.done; });
    const float share = static_cast<float>(done) / static_cast<float>(steps.size()) * 100.0f;
    p = std::clamp(static_cast<int>(std::round(share)), 0, 100);
    // A step under way adds credit but never lifts the value past 95. With 1 of 4 steps done, 25
    // becomes 35; with 7 of 8 done, 87.5 rounds to 88 and becomes 95. Values above 94 are left
    // alone.
    if (std::any_of(steps.begin(), steps.end(), [](const TaskStep& s) { return s.in_progress; }) && p <= 94)
      p = p < 85 ? p + 10 : 95;
  }
  // The limits also apply to stored values: Failed stays within 5 to 99, Queued within 0 to 40,
  // Running and Paused within 1 to 99. This also makes the narrowing cast below lossless.
  switch (status) {
    case TaskStatus::Failed:
      if (p <= 5) p = 5;
      p = std::min(p, 99);
      break;
    case TaskStatus::Queued: p = std::min(p, 40); break;
    default:
      if (p == 0) p = 1;
      else p = std::min(p, 99);
  }
  return static_cast<std::uint8_t>(p);
}

// Three passes run from the most explicit format to the loosest, and the first that finds a step
// wins, so formats are never mixed in one plan. An empty result means no plan was recognised.
// Labels are copied, so the result does not depend on text staying alive.
std::vector<TaskStep> parse_task_steps(std::string_view text) {
  const auto lines = plan_lines(text);
  std::vector<TaskStep> steps;
  // Pass 1: checklist lines.
  struct Mark {
    std::string_view text;
    bool done, in_progress;
  };
  static const Mark marks[] = {{"[x]", true, false},  {"[X]", true, false},  {"☑", true, false},
                               {"✅", true, false},    {"✔", true, false},    {"[ ]", false, false},
                               {"☐", false, false},   {"⬜", false, false},   {"[-]", false, true},
                               {"[>]", false, true},  {"⏳", false, true},    {"🔄", false, true}};
  // One bullet and then one number may stand before the mark. "- 1. [x] Build <- main" loses "- ",
  // then "1.", then matches "[x]", and clean_label leaves "Build" as a done step.
  for (std::string_view raw : lines) {
    std::string_view line = core::trim(raw);
    if (line.empty()) continue;
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) {
      line = core::trim_start(line.substr(2));
    } else if (line.starts_with("• ")) {
      line = core::trim_start(line.substr(std::string_view("• ").size()));
    }
    if (auto rest = after_number_mark(line)) line = core::trim_start(*rest);
    line = core::trim(line);
    // The size is in bytes. Even the shortest mark takes three, so a shorter line cannot match.
    if (line.size() < 3) continue;
    for (const auto& m : marks) {
      if (!line.starts_with(m.text)) continue;
      std::string label = clean_label(line.substr(m.text.size()));
      if (!label.empty()) steps.push_back({std::move(label), m.done, m.in_progress});
      // A line has one mark at most. If no label follows it, the line is dropped without trying
      // the other marks.
      break;
    }
  }
  if (!steps.empty()) return steps;
  // Pass 2: numbered lines.
  for (std::string_view raw : lines) {
    std::string_view line = core::trim(raw);
    // Reached only when no checklist step was found. A number says nothing about state, so both
    // flags stay false and normalize_task_steps later picks the current step.
    auto rest = after_number_mark(line);
    if (!rest) continue;
    std::string label = clean_label(*rest);
    if (!label.empty()) steps.push_back({std::move(label), false, false});
  }
  if (!steps.empty()) return steps;
  // Pass 3: bullets; one alone is not a plan.
  for (std::string_view raw : lines) {
    std::string_view line = core::trim(raw);
    std::string_view rest;
    if (line.starts_with("- ") || line.starts_with("* ")) rest = line.substr(2);
    else if (line.starts_with("• ")) rest = line.substr(std::string_view("• ").size());
    else continue;
    // Text starting with "[" may be a checkbox without a label or a link, neither of which is a
    // plain bullet step.
    if (rest.starts_with("[")) continue;
    std::string label = clean_label(rest);
    if (!label.empty()) steps.push_back({std::move(label), false, false});
  }
  if (steps.size() < 2) steps.clear();
  return steps;
}

// True only when the trimmed text equals a default label exactly; a longer message that merely
// contains one does not match.
bool is_task_derive_prompt(std::string_view text) {
  const auto t = core::trim(text);
  // The statuses are listed by hand, so a new one needs an entry here for its label to be
  // recognised.
  for (auto s : {TaskStatus::Running, TaskStatus::Paused, TaskStatus::Completed, TaskStatus::Failed, TaskStatus::Queued})
    if (t == default_step(s).label) return true;
  return false;
}

// ---- task.json and its cache ---------------------------------------------------------------

namespace {

// Entries kept of each cache below: every session a turn or a listing touched would otherwise
// stay in memory. The task records are the turns' (a listing of more reads the files); the
// derived items only a listing makes.
constexpr std::size_t kTaskCacheBound = 64;
constexpr std::size_t kCacheBound = 1024;

// An empty mtime records that no file was there; an empty value records that there was no usable
// record. Misses are thus cached as well as hits.
struct TaskCacheEntry {
  std::optional<fs::file_time_type> mtime;
  std::optional<TaskRuntimeInfo> value;
};

// mu guards map. The functions using it do their file reading and parsing outside the lock, so one
// slow file does not hold up lookups for other sessions.
struct TaskCache {
  std::mutex mu;
  std::unordered_map<std::string, TaskCacheEntry> map;
};

TaskCache& task_cache() {
  static TaskCache c;
  return c;
}

// The caller must hold the mutex of the cache that owns m. A new key arriving at a full map
// empties the whole map first, while replacing an existing key never does. Dropped entries are
// simply rebuilt on the next lookup.
template <class Map, class V>
void bounded_insert(Map& m, const std::string& key, V value, std::size_t bound = kCacheBound) {
  if (!m.contains(key) && m.size() >= bound) m.clear();
  m.insert_or_assign(key, std::move(value));
}

}  // namespace

namespace detail {
// Afterwards each load has to go back to the file, whatever its modification time.
void clear_task_runtime_cache() {
  std::lock_guard lock(task_cache().mu);
  task_cache().map.clear();
}
void erase_task_runtime_cache(std::string_view id) {
  std::lock_guard lock(task_cache().mu);
  task_cache().map.erase(std::string(id));
}
}  // namespace detail

std::filesystem::path task_runtime_path(std::string_view id) { return session_dir(id) / "task.json"; }

// An empty result covers an invalid id, a missing file, an empty one, a read error and text that
// does not parse; callers cannot tell them apart. The id is checked before a path is built from
// it.
std::optional<TaskRuntimeInfo> load_task_runtime(std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  const fs::path path = task_runtime_path(id);
  const std::string key(id);
  std::error_code ec;
  std::optional<fs::file_time_type> mtime;
  auto t = fs::last_write_time(path, ec);
  if (ec) {
    // A missing file is the normal case for a session without a task and goes on with an empty
    // mtime. Other errors are logged and not cached, so the next call tries again.
    if (ec != std::errc::no_such_file_or_directory) {
      core::log::warn(kTarget, "读取任务状态失败", {{"path", core::path_display_string(path)}, {"error", ec.message()}});
      return std::nullopt;
    }
  } else {
    mtime = t;
  }
  {
    auto& c = task_cache();
    std::lock_guard lock(c.mu);
    // The entry holds only while the file's modification time is unchanged. Two empty times also
    // match, so a file known to be absent is answered from here, and a hit may itself return an
    // empty value.
    if (auto it = c.map.find(key); it != c.map.end() && it->second.mtime == mtime) return it->second.value;
  }
  if (!mtime) {
    std::lock_guard lock(task_cache().mu);
    bounded_insert(task_cache().map, key, TaskCacheEntry{std::nullopt, std::nullopt}, kTaskCacheBound);
    return std::nullopt;
  }
  auto text = core::read_store_file(path);
  // The outer result is a read error and is logged; the inner one is absent content and is not.
  // Neither is cached.
  if (!text || !*text) {
    if (!text) core::log::warn(kTarget, "读取任务状态失败", {{"path", core::path_display_string(path)},
                                                            {"error", text.error().message}});
    return std::nullopt;
  }
  auto parsed = core::from_json_text<TaskRuntimeInfo>(**text);
  std::lock_guard lock(task_cache().mu);
  if (!parsed) {
    // Caching the failure under this mtime keeps a damaged file from being parsed on every call;
    // it is tried again once its time changes.
    bounded_insert(task_cache().map, key, TaskCacheEntry{mtime, std::nullopt}, kTaskCacheBound);
    return std::nullopt;
  }
  // The mtime was taken before the read. If the file is replaced in between, the entry carries the
  // older time, so the next call sees a mismatch and reads again.
  bounded_insert(task_cache().map, key, TaskCacheEntry{mtime, *parsed}, kTaskCacheBound);
  return *parsed;
}

namespace {

// task.json's bytes, a damaged one kept aside first.
core::Result<detail::StoreFile> prepare_task_runtime(std::string_view id, const TaskRuntimeInfo& info) {
  // Shared by save_task_runtime and write_session_state_and_task. It makes the folder and builds
  // the bytes, but leaves writing them to the caller.
  const fs::path path = task_runtime_path(id);
  if (auto r = core::ensure_dir(path.parent_path()); !r)
    return core::with_context(core::underlying(r.error()), "创建任务目录失败 {}: {}", core::path_display_string(path.parent_path()));
  // A task file that does not read is kept aside rather than silently replaced.
  if (auto old = core::read_store_file(path); old && *old && !core::from_json_text<TaskRuntimeInfo>(**old)) {
    ZV_CHECK(core::move_aside_broken(path));
  }
  return detail::StoreFile{path, core::to_json(info).dump_pretty()};
}

core::Error task_write_error(const fs::path& path, const core::Error& e) {
  return core::with_context(e, "写入任务状态失败 {}: {}", core::path_display_string(path)).error();
}

// Call this only after the file is in place, since the time read here has to be that of the new
// file for the next load to hit the cache.
void note_task_written(std::string_view id, const fs::path& path, const TaskRuntimeInfo& info) {
  std::error_code ec;
  std::optional<fs::file_time_type> mtime;
  if (auto t = fs::last_write_time(path, ec); !ec) mtime = t;
  std::lock_guard lock(task_cache().mu);
  bounded_insert(task_cache().map, std::string(id), TaskCacheEntry{mtime, info}, kTaskCacheBound);
}

}  // namespace

// The cache is updated only after the write succeeds, so a failed save leaves the previous entry
// in place.
core::Status save_task_runtime(std::string_view id, const TaskRuntimeInfo& info) {
  ZV_TRY(prepared, prepare_task_runtime(id, info));
  if (auto r = core::write_file_atomically(prepared->path, prepared->bytes); !r)
    return std::unexpected(task_write_error(prepared->path, r.error()));
  note_task_written(id, prepared->path, info);
  return {};
}

SessionWrites write_session_state_and_task(const SessionInfo& info, const TaskRuntimeInfo* task,
                                           const std::function<core::Status()>& alongside, bool sync_folder,
                                           const core::RenameGate& gate, std::vector<core::UniqueFd>* replaced) {
  // Without state bytes nothing is written at all, and both results carry the same error.
  auto state = detail::prepare_session_state(info);
  if (!state) return {std::unexpected(state.error()), std::unexpected(state.error())};
  std::optional<core::Result<detail::StoreFile>> task_file;
  // A failure here does not stop the state from being written; it is reported in out.task at the
  // end.
  if (task) task_file = prepare_task_runtime(info.id, *task);
  // Order matters: state is written[0], and written[1] exists only if the task was prepared and
  // pushed. The checks below must test task_file before they read written[1].
  std::vector<core::FileReplacement> files{{state->path, state->bytes}};
  if (task_file && *task_file) files.push_back({(*task_file)->path, (*task_file)->bytes});
  // The task follows its session's state: it is never renamed when the state was not.
  bool turned_away = false;
  // The wrapper exists to remember that the gate refused, which tells a refusal apart from a
  // failed write. With no gate it stays empty.
  core::RenameGate watched;
  if (gate) {
    watched = [&](const std::function<void()>& renames) {
      turned_away = !gate(renames);
      return !turned_away;
    };
  }
  const auto written = core::replace_files_atomically(files, true, alongside, sync_folder, watched, replaced);
  SessionWrites out;
  // After a refusal neither cache is touched, and handed_over tells the caller why.
  if (turned_away) {
    out.handed_over = true;
    return out;
  }
  out.state = written[0];
  if (out.state) update_cached_session(info);
  if (!task_file) return out;
  if (!*task_file) out.task = std::unexpected(task_file->error());
  else if (!written[1]) out.task = std::unexpected(task_write_error((*task_file)->path, written[1].error()));
  else note_task_written(info.id, (*task_file)->path, *task);
  // A state failure replaces whatever was set for the task, so the task is never reported as saved
  // when its session state was not.
  if (!out.state) out.task = std::unexpected(out.state.error());
  return out;
}

core::Result<SessionInfo> update_session_state(std::string_view id, SessionStatus state,
                                               const std::optional<std::string>& project_path,
                                               const std::optional<std::string>& title) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  const std::string now = now_timestamp();
  // An id with no entry starts from a default SessionInfo, so this call can also create a
  // session's state.
  SessionInfo info = find_session_entry(id).value_or(SessionInfo{});
  info.id = std::string(id);
  if (!info.created_at) info.created_at = now;
  info.updated_at = now;
  // A given path that is not blank replaces the old one, whereas a title below only fills a gap
  // and never overwrites an existing one.
  if (project_path && !core::is_blank(*project_path)) info.project_path = std::string(core::trim(*project_path));
  if ((!info.title || core::is_blank(*info.title)) && title && !core::is_blank(*title))
    info.title = std::string(core::trim(*title));
  info.state = state;
  // The stored pid is cleared whatever the new state is.
  info.pid.reset();
  ZV_CHECK(write_session_state(info));
  return info;
}

// ---- the task list -----------------------------------------------------------------------------

namespace {

struct TaskItem {
  std::string id;
  std::string title;
  std::string description;
  TaskStatus status = TaskStatus::Running;
  std::uint8_t progress = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> project_path;
  std::uint32_t message_count = 0;
  std::vector<TaskStep> steps;
  static const core::RecordDesc& record();
};

// Maps a session id to the fingerprint its item was built from and the item itself; a different
// fingerprint makes the entry stale.
struct DerivedCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::string, TaskItem>> map;
};

DerivedCache& derived_cache() {
  static DerivedCache c;
  return c;
}

// A higher rank is listed earlier, so Running comes first and Completed last.
int status_rank(TaskStatus s) {
  switch (s) {
    case TaskStatus::Running: return 0;
    case TaskStatus::Queued: return -1;
    case TaskStatus::Paused: return -2;
    case TaskStatus::Failed: return -3;
    case TaskStatus::Completed: return -4;
  }
  return -4;
}

std::string fallback_title(const std::string& id) { return fmt::format("任务 {}", truncate_with_ellipsis(id, 12)); }

// The record's own fields win, and the session's fill those that are blank or absent.
TaskItem item_from_record(const SessionInfo& s, const TaskRuntimeInfo& r) {
  TaskItem it;
  it.id = s.id;
  it.status = r.status;
  // Steps are normalised first because progress counts the adjusted flags. For a running task with
  // nothing stored and steps done, open, the open one becomes current and progress is 50 + 10 =
  // 60.
  it.steps = normalize_task_steps(r.steps, r.status);
  it.progress = compute_task_progress(r.status, r.progress, it.steps);
  if (auto t = core::trim(r.title); !t.empty()) it.title = std::string(t);
  else if (s.title && !core::is_blank(*s.title)) it.title = std::string(core::trim(*s.title));
  else it.title = fallback_title(s.id);
  if (auto d = core::trim(r.description); !d.empty()) it.description = std::string(d);
  else if (!s.project_path) it.description = "暂无任务描述";
  else it.description = fmt::format("工作目录: {}", *s.project_path);
  it.created_at = r.created_at ? r.created_at : s.created_at;
  it.updated_at = r.updated_at ? r.updated_at : s.updated_at;
  it.project_path = r.project_path ? r.project_path : s.project_path;
  it.message_count = s.message_count;
  return it;
}

// Builds an item for a session without a usable task record, from its messages. list_tasks skips
// completed sessions before this point, so states other than Paused and Crashed can count as
// Running.
TaskItem derived_item(const SessionInfo& s) {
  const TaskStatus status = s.state == SessionStatus::Paused    ? TaskStatus::Paused
                            : s.state == SessionStatus::Crashed ? TaskStatus::Failed
                                                                : TaskStatus::Running;
  const std::string state_text(core::to_word(s.state));
  // Every session field the item is built from must appear here besides the id, which is the map
  // key; one left out would let an old item be returned after that field changed.
  const std::string fingerprint =
      fmt::format("{}|{}|{}|{}|{}|{}|{}", state_text, s.created_at.value_or(""), s.updated_at.value_or(""),
                  s.message_count, s.steps, s.title.value_or(""), s.project_path.value_or(""));
  {
    auto& c = derived_cache();
    std::lock_guard lock(c.mu);
    if (auto it = c.map.find(s.id); it != c.map.end() && it->second.first == fingerprint) return it->second.second;
  }
  std::optional<std::string> description;
  std::vector<TaskStep> steps;
  if (is_valid_session_id(s.id)) {
    for (const auto& m : load_session_messages_or_empty(s.id)) {
      if (!m.content.is_string()) continue;
      const std::string& text = m.content.as_string();
      // The first user message that is not blank gives the description. For steps it is the
      // reverse: each later plan replaces the one before, so the latest wins.
      if (!description && m.role == "user") {
        std::string collapsed = collapse_whitespace(core::trim(text));
        if (!collapsed.empty()) description = truncate_with_ellipsis(collapsed, 120);
      } else if (m.role == "assistant" || m.role == "tool_results") {
        if (auto found = parse_task_steps(text); !found.empty()) steps = std::move(found);
      }
    }
  }
  TaskItem it;
  it.id = s.id;
  it.status = status;
  if (description) it.description = *description;
  else if (s.project_path && !core::is_blank(*s.project_path))
    it.description = fmt::format("工作目录: {}", core::trim(*s.project_path));
  else it.description = "暂无任务描述";
  // The placeholder is recognised by its text, so this literal must stay equal to the one assigned
  // above, or the placeholder itself would become the title.
  if (s.title && !core::is_blank(*s.title)) it.title = truncate_with_ellipsis(core::trim(*s.title), 40);
  else if (it.description == "暂无任务描述") it.title = fallback_title(s.id);
  else it.title = truncate_with_ellipsis(it.description, 32);
  it.steps = normalize_task_steps(steps, status);
  // Passing 0 makes the steps decide. With no plan found, a running session gets the default step,
  // none done and one under way, which gives 10.
  it.progress = compute_task_progress(status, 0, it.steps);
  it.created_at = s.created_at;
  it.updated_at = s.updated_at;
  it.project_path = s.project_path;
  it.message_count = s.message_count;
  // The lock is taken only now, after the messages were read. Two threads may build the same item
  // at once; the later insert replaces the earlier.
  auto& c = derived_cache();
  std::lock_guard lock(c.mu);
  bounded_insert(c.map, s.id, std::pair<std::string, TaskItem>{fingerprint, it});
  return it;
}

std::int64_t activity_seconds(const TaskItem& it) {
  std::int64_t secs = 0;
  if (it.updated_at) secs = parse_rfc3339_seconds(*it.updated_at).value_or(0);
  // Falls back to the creation time when the update time is missing, does not parse or is below 1.
  // With neither usable the result is normally 0, which sorts last within its rank.
  if (secs < 1 && it.created_at) secs = parse_rfc3339_seconds(*it.created_at).value_or(0);
  return secs;
}

}  // namespace

ZV_RECORD(TaskItem,
          req("id", &Self::id),
          req("title", &Self::title),
          req("description", &Self::description),
          req("status", &Self::status),
          req("progress", &Self::progress),
          opt("created_at", &Self::created_at),
          opt("updated_at", &Self::updated_at),
          opt("project_path", &Self::project_path),
          req("message_count", &Self::message_count),
          req("steps", &Self::steps))

namespace detail {
void clear_derived_task_cache() {
  std::lock_guard lock(derived_cache().mu);
  derived_cache().map.clear();
}
void erase_derived_task_cache(std::string_view id) {
  std::lock_guard lock(derived_cache().mu);
  derived_cache().map.erase(std::string(id));
}
}  // namespace detail

core::Json list_tasks(std::optional<std::uint32_t> limit_arg) {
  // No argument means 80; a given 0 becomes 1 and 9000 becomes 500.
  std::size_t limit = limit_arg ? std::clamp<std::uint32_t>(*limit_arg, 1, 500) : 80;
  SessionList all = load_session_info();
  struct Keyed {
    int rank;
    std::int64_t secs;
    TaskItem item;
  };
  std::vector<Keyed> items;
  for (const auto& s : *all) {
    if (s.id.starts_with("pet_")) continue;
    TaskItem it;
    // A record takes precedence whatever the session's state, so a completed session is listed if
    // it has one and left out if not.
    if (auto rec = load_task_runtime(s.id)) it = item_from_record(s, *rec);
    else if (s.state == SessionStatus::Completed) continue;
    else it = derived_item(s);
    // Both sort keys are taken before the item is moved into the list.
    const int rank = status_rank(it.status);
    const std::int64_t secs = activity_seconds(it);
    items.push_back({rank, secs, std::move(it)});
  }
  auto greater = [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.secs != b.secs) return a.secs > b.secs;
    // Ids break ties, so tasks with equal rank and time keep the same order from one call to the
    // next.
    return a.item.id > b.item.id;
  };
  const std::size_t keep = std::min(limit, items.size());
  // Only the first keep items are put in order; the rest are left in no particular order and are
  // not output. keep never exceeds the size, so the middle iterator is valid for an empty list
  // too.
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep), items.end(), greater);
  core::JsonArray out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back(core::to_json(items[i].item));
  return core::Json(std::move(out));
}

}  // namespace session
