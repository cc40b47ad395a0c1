#pragma once
// Opt-in debug traces of streamed chat turns: events are collected in memory during the turn and
// written once at its end as traces/<session_id>/<request_id>.jsonl under the work root (folders
// 0700, files 0600). The page lists, reads and clears them through its commands, whose bodies are
// the listing functions below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace debug_trace {

inline constexpr const char* kTarget = "zelvik_work_lib::debug_trace";
inline constexpr std::size_t kPreviewChars = 500;

std::filesystem::path debug_traces_dir();  // <work root>/traces

struct TraceEvent {
  std::string ts;    // UTC, milliseconds, "Z" (24 characters)
  std::string kind;  // "setup", "llm_request", "llm_response", "tool_call", "tool_result", "finish"
  core::Json data;
  static const core::RecordDesc& record();
};

struct DebugTrace {
  std::string session_id;
  std::string request_id;
  std::vector<TraceEvent> events;
  bool enabled = false;
};

DebugTrace new_debug_trace(std::string_view session_id, std::string_view request_id, bool enabled);
// Appends an event stamped now; a disabled trace drops the payload.
void record_trace_event(DebugTrace& trace, std::string_view kind, core::Json data);
// Appends the events to the trace file; failures are logged as warnings and swallowed.
void write_debug_trace(const DebugTrace& trace);

// At most a 4-byte prefix, and only for keys of 20 bytes or more: "sk-a****"; else "****".
std::string mask_api_key(std::string_view key);
// The first max_chars characters of UTF-8 text (for previews).
std::string preview_text(std::string_view text, std::size_t max_chars = kPreviewChars);
// True when id can name one folder or file of the trace tree.
bool is_trace_component(std::string_view id);

// ---- listing -------------------------------------------------------------------------------

struct TraceSessionSummary {
  std::string session_id;
  std::uint64_t trace_count = 0;
  std::optional<std::string> latest_modified_at;
  static const core::RecordDesc& record();
};

struct TraceFileSummary {
  std::string request_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> modified_at;
  std::uint64_t event_count = 0;
  static const core::RecordDesc& record();
};

// Local time with its numeric offset ("+08:00", "+00:00"), fraction of 0, 3, 6 or 9 digits.
std::string modified_time_text(std::filesystem::file_time_type t);

std::vector<TraceSessionSummary> list_trace_sessions();
core::Result<std::vector<TraceFileSummary>> list_debug_traces(std::string_view session_id);
core::Result<std::vector<TraceEvent>> get_debug_trace_detail(std::string_view session_id, std::string_view request_id);
core::Result<core::Json> cleanup_debug_traces();
core::Json debug_trace_stats();
std::uint64_t trace_dir_size(const std::filesystem::path& dir);

// Stable newest-first order of JSON entries by their "modified_at" text (log-file listings).
void sort_log_entries_by_modified_at(std::vector<core::Json>& entries);

}  // namespace debug_trace
