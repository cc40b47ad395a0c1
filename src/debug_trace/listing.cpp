/*
 * Reads the trace tree back for the page: sessions, the files of one session, the events of one
 * file, totals and cleanup. Nothing is cached, so each call walks the folders anew. The walks use
 * error codes instead of exceptions: a folder that cannot be opened gives an empty answer, and an
 * entry that fails is skipped or shown with less detail. Only blank ids and a failed cleanup are
 * returned as errors. Both lists are ordered by the text that modified_time_text makes.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "debug_trace/debug_trace.hpp"

namespace debug_trace {

namespace fs = std::filesystem;

// The keys reach the page in the order given here, and the tests compare that JSON as text.
ZV_RECORD(TraceSessionSummary,
          req("session_id", &Self::session_id),
          req("trace_count", &Self::trace_count),
          req("latest_modified_at", &Self::latest_modified_at))

ZV_RECORD(TraceFileSummary,
          req("request_id", &Self::request_id),
          req("size_bytes", &Self::size_bytes),
          req("modified_at", &Self::modified_at),
          req("event_count", &Self::event_count))

namespace {

// Compares texts, not times. With equal offsets that gives time order, even for fractions: the
// seconds are followed by '+', '-' or '.', and '.' is the greatest of these, so 09:00:01.500+08:00
// is newer than 09:00:01+08:00. The comparison must stay strict, as std::stable_sort requires.
template <class T, class Key>
void sort_newest_first(std::vector<T>& items, Key key) {
  // Stable: equal texts keep the folder listing's order; items without a time ("") come last.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

bool has_jsonl_extension(const fs::path& p) { return p.extension() == ".jsonl"; }

// Counts lines without parsing them, so the number can exceed the events that
// get_debug_trace_detail returns. Text that is not UTF-8 counts as 0, in line with the empty
// answer there.
std::uint64_t count_event_lines(const std::string& text) {
  if (!core::is_valid_utf8(text)) return 0;
  std::uint64_t n = 0;
  for (const auto& line : core::split(text, "\n")) {
    if (!core::trim(line).empty()) ++n;
  }
  return n;
}

}  // namespace

std::string modified_time_text(fs::file_time_type t) {
  const auto sys = fs::file_time_type::clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative rest. For -0.5 s, secs
  // is 0 and frac -500,000,000; this makes them -1 and 500,000,000, the same instant.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  // localtime_r is not required to read TZ itself, so without this call a changed TZ could be
  // missed.
  tzset();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Picks the shortest width that loses nothing: 500,000,000 ns gives .500, 1,500,000 ns gives
  // .001500 and 1 ns gives .000000001.
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  const long off = tm.tm_gmtoff;
  // The sign is printed apart, so hours and minutes need the absolute value: -12600 seconds gives
  // -03:30.
  const long a = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out;
}

std::vector<TraceSessionSummary> list_trace_sessions() {
  std::vector<TraceSessionSummary> out;
  std::error_code ec;
  fs::directory_iterator it(debug_traces_dir(), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    // JSON text has to be UTF-8, so a folder with any other name is left out.
    if (!core::is_valid_utf8(name)) continue;
    fs::directory_iterator inner(entry.path(), e2);
    if (e2) continue;
    TraceSessionSummary s;
    s.session_id = name;
    std::optional<fs::file_time_type> latest;
    for (; inner != end; inner.increment(e2)) {
      if (e2) break;
      if (!has_jsonl_extension(inner->path())) continue;
      ++s.trace_count;
      std::error_code e3;
      const auto t = inner->last_write_time(e3);
      // A file whose time cannot be read still counts as a trace; it just takes no part in finding
      // the latest.
      if (!e3 && (!latest || t > *latest)) latest = t;
    }
    if (s.trace_count == 0) continue;
    if (latest) s.latest_modified_at = modified_time_text(*latest);
    out.push_back(std::move(s));
  }
  sort_newest_first(out, [](const TraceSessionSummary& s) { return s.latest_modified_at.value_or(""); });
  return out;
}

core::Result<std::vector<TraceFileSummary>> list_debug_traces(std::string_view session_id) {
  const std::string_view id = core::trim(session_id);
  if (id.empty()) return core::fail("session_id 不能为空");
  std::vector<TraceFileSummary> out;
  // Tested before the path is built, so an id cannot lead out of the traces folder. The answer is
  // the same empty list as for an unknown session.
  if (!is_trace_component(id)) return out;
  std::error_code ec;
  fs::directory_iterator it(debug_traces_dir() / std::string(id), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!has_jsonl_extension(p)) continue;
    TraceFileSummary f;
    const std::string stem = p.stem().string();
    // Unlike a session folder, a file with a name that is not UTF-8 keeps its row, with an empty
    // request_id.
    f.request_id = core::is_valid_utf8(stem) ? stem : std::string();
    std::error_code e2;
    const auto size = it->file_size(e2);
    f.size_bytes = e2 ? 0 : size;
    // Success clears e2, so a failed size read above does not hide the time.
    const auto t = it->last_write_time(e2);
    if (!e2) f.modified_at = modified_time_text(t);
    // Reads the whole file to count its lines, so the cost of a listing grows with the size of the
    // session's traces. A failed read leaves 0.
    if (auto text = core::read_store_file(p); text && *text) f.event_count = count_event_lines(**text);
    out.push_back(std::move(f));
  }
  sort_newest_first(out, [](const TraceFileSummary& f) { return f.modified_at.value_or(""); });
  return out;
}

core::Result<std::vector<TraceEvent>> get_debug_trace_detail(std::string_view session_id, std::string_view request_id) {
  const std::string_view sid = core::trim(session_id);
  const std::string_view rid = core::trim(request_id);
  if (sid.empty() || rid.empty()) return core::fail("session_id 和 request_id 不能为空");
  std::vector<TraceEvent> out;
  const std::string file_name = fmt::format("{}.jsonl", rid);
  // The same three tests as in write_debug_trace: both ids alone, then the file name with its
  // suffix.
  if (!is_trace_component(sid) || !is_trace_component(rid) || !core::is_plain_component(file_name)) return out;
  auto text = core::read_store_file(debug_traces_dir() / std::string(sid) / file_name);
  if (!text || !*text || !core::is_valid_utf8(**text)) return out;
  for (const auto& raw : core::split(**text, "\n")) {
    const std::string_view line = core::trim(raw);
    if (line.empty()) continue;
    auto v = core::parse_json(line);
    if (!v || !v->is_object()) continue;  // unreadable lines are dropped without a report
    // An object that does not fit TraceEvent is dropped like an unreadable line.
    auto event = core::from_json<TraceEvent>(*v);
    if (event) out.push_back(std::move(*event));
  }
  return out;
}

core::Result<core::Json> cleanup_debug_traces() {
  const auto dir = debug_traces_dir();
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link with a missing target is found and
  // removed. A missing folder leads to the success answer, so the command can be repeated.
  const auto st = fs::symlink_status(dir, ec);
  if (!ec && st.type() != fs::file_type::not_found) {
    fs::remove_all(dir, ec);
    // Part of the tree may be gone already when this is returned.
    if (ec) return core::fail(fmt::format("清理 trace 目录失败: {}", ec.message()));
  }
  return core::Json::object({{"message", core::Json("调试追踪数据已清理")}, {"status", core::Json("ok")}});
}

// Calls itself for each subfolder. A link is neither of the two types below and adds nothing, and
// entries that cannot be read are left out of the sum.
std::uint64_t trace_dir_size(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Links are measured, not followed, so a link to "/" cannot make the walk roam.
    const auto st = it->symlink_status(e2);
    if (e2) continue;
    if (st.type() == fs::file_type::directory) {
      total += trace_dir_size(it->path());
    } else if (st.type() == fs::file_type::regular) {
      const auto size = it->file_size(e2);
      if (!e2) total += size;
    }
  }
  return total;
}

// The counts leave out folders without a trace, while the size takes in other files too. The tree
// is walked twice, so a trace written in between can be in the size but not in the counts.
core::Json debug_trace_stats() {
  const auto sessions = list_trace_sessions();
  std::uint64_t traces = 0;
  for (const auto& s : sessions) traces += s.trace_count;
  return core::Json::object({{"session_count", core::Json(static_cast<std::uint64_t>(sessions.size()))},
                             {"total_size_bytes", core::Json(trace_dir_size(debug_traces_dir()))},
                             {"total_traces", core::Json(traces)}});
}

void sort_log_entries_by_modified_at(std::vector<core::Json>& entries) {
  sort_newest_first(entries, [](const core::Json& e) -> std::string {
    if (!e.is_object()) return {};
    const core::Json* m = e.find("modified_at");
    return (m && m->is_string()) ? m->as_string() : std::string();
  });
}

}  // namespace debug_trace
