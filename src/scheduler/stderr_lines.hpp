#pragma once
// The diagnostics of scheduled runs and heartbeats: each is one line of text on standard error
// (where whoever started the program reads them, the exact sentence whatever the log level), and
// a record of the program's log (its message and fields) for the log files.
// Not for other modules. Any thread may call it; a line is written whole.

#include <string_view>

#include "core/log.hpp"

namespace scheduler {

void report_line(std::string_view line, core::log::Level level, std::string_view message, const core::log::Fields& fields);

}  // namespace scheduler
