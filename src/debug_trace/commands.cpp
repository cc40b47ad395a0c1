#include "debug_trace/commands.hpp"

#include "core/commands.hpp"
#include "debug_trace/debug_trace.hpp"

namespace debug_trace {

void register_commands(core::CommandTable& t) {
  // Reads that can take long (whole windows of rows, folder scans, big files) run as tasks, so
  // they never hold the command thread.
  core::add_task(t, "list_debug_trace_sessions_cmd", {}, list_trace_sessions);
  core::add_task(t, "list_debug_traces_cmd", {"sessionId"}, list_debug_traces);
  core::add_task(t, "get_debug_trace_detail_cmd", {"sessionId", "requestId"}, get_debug_trace_detail);
  core::add_sync(t, "cleanup_debug_traces_cmd", {}, cleanup_debug_traces);
  core::add_task(t, "get_debug_trace_stats_cmd", {}, debug_trace_stats);
}

}  // namespace debug_trace
