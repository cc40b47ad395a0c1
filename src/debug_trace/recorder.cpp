/*
 * Collects the events of one chat turn in memory and appends them to the turn's file. A caller
 * makes the trace with new_debug_trace, adds events with record_trace_event and calls
 * write_debug_trace after the last one; a second call would append the same events again. A trace
 * that is not enabled passes through these steps without effect. Ids are taken as they come and
 * checked only at the write, where a bad one means that no file is made.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "debug_trace/debug_trace.hpp"

namespace debug_trace {

ZV_RECORD(TraceEvent, req("ts", &Self::ts), req("kind", &Self::kind), req("data", &Self::data))

namespace {

// Object keys in ascending byte order at every depth, as the trace file format wants.
core::Json sorted_keys(const core::Json& v) {
  // Elements keep their places, since order has meaning in a JSON array; only the objects inside
  // them are sorted.
  if (v.is_array()) {
    core::JsonArray out;
    out.reserve(v.size());
    for (const auto& e : v.items()) out.push_back(sorted_keys(e));
    return core::Json(std::move(out));
  }
  if (v.is_object()) {
    core::JsonObject out;
    out.reserve(v.size());
    for (const auto& [k, e] : v.members()) out.emplace_back(k, sorted_keys(e));
    std::stable_sort(out.begin(), out.end(), [](const core::JsonMember& a, const core::JsonMember& b) {
      return a.first < b.first;
    });
    return core::Json(std::move(out));
  }
  return v;
}

}  // namespace

std::filesystem::path debug_traces_dir() { return core::work_root_dir() / "traces"; }

bool is_trace_component(std::string_view id) {
  if (id.empty() || !core::is_plain_component(id)) return false;
  // Covers "." and "..", which have a special meaning in a path, and longer runs of dots as well.
  if (std::all_of(id.begin(), id.end(), [](char c) { return c == '.'; })) return false;
  return id.find_first_of("/\\:") == std::string_view::npos;
}

DebugTrace new_debug_trace(std::string_view session_id, std::string_view request_id, bool enabled) {
  DebugTrace t;
  t.session_id = std::string(session_id);
  t.request_id = std::string(request_id);
  t.enabled = enabled;
  return t;
}

void record_trace_event(DebugTrace& trace, std::string_view kind, core::Json data) {
  if (!trace.enabled) return;
  // Stamped here and not at the write, so the file tells when each event was recorded.
  trace.events.push_back({core::rfc3339_utc(core::clock().now(), 3), std::string(kind), std::move(data)});
}

void write_debug_trace(const DebugTrace& trace) {
  if (!trace.enabled || trace.events.empty()) return;
  const std::string file_name = fmt::format("{}.jsonl", trace.request_id);
  // Ids come from the page and the relays: each must stay one component inside traces/.
  if (!is_trace_component(trace.session_id) || !is_trace_component(trace.request_id) ||
      !core::is_plain_component(file_name)) {
    return;
  }
  const auto dir = debug_traces_dir() / trace.session_id;
  if (auto st = core::ensure_dir(dir); !st) {
    const std::string why = st.error().cause.empty() ? st.error().message : st.error().cause;
    core::log::warn(kTarget, fmt::format("创建 trace 目录失败 {}: {}", core::path_display_string(dir), why));
    return;
  }
  const auto path = dir / file_name;
  // O_APPEND puts each write at the current end of the file. O_NOFOLLOW makes the open fail if the
  // last path component is a link, and O_CLOEXEC keeps the descriptor out of programs this process
  // starts.
  const core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    core::log::warn(kTarget,
                    fmt::format("打开 trace 文件失败 {}: {}", core::path_display_string(path), core::errno_text(errno)));
    return;
  }
  ::fchmod(fd.get(), 0600);  // a file left by an older build keeps no wider mode
  std::string buffer;
  buffer.reserve(8192);
  for (const auto& e : trace.events) {
    core::JsonObject line;
    line.emplace_back("ts", core::Json(e.ts));
    line.emplace_back("kind", core::Json(e.kind));
    line.emplace_back("data", sorted_keys(e.data));
    buffer += core::Json(std::move(line)).dump();
    buffer += '\n';
    // Tested only after a complete line, so each piece handed over ends at a line end. The buffer
    // grows for an event larger than 8192 bytes.
    if (buffer.size() >= 8192) {
      (void)core::write_all(fd.get(), buffer);  // a failed write leaves a short file; the turn goes on
      buffer.clear();
    }
  }
  if (!buffer.empty()) (void)core::write_all(fd.get(), buffer);
}

std::string mask_api_key(std::string_view key) {
  const std::string_view k = core::trim(key);
  // Counted after trimming, so spaces cannot lift a short key over the limit. At 20 bytes the four
  // shown are a fifth of the key.
  if (k.size() < 20) return "****";
  // Never cut a multi-byte character: show fewer bytes instead.
  return fmt::format("{}****", core::utf8_cut(k, 4));
}

std::string preview_text(std::string_view text, std::size_t max_chars) {
  // The limit counts characters: 500 characters of three bytes each give 1500 bytes.
  return std::string(core::utf8_prefix(text, max_chars));
}

}  // namespace debug_trace
