#pragma once
// The statistics database's share of the data section (db.cpp). Not for other modules.

#include <cstdint>

#include "core/json.hpp"

namespace session::detail {

core::Json database_stats_or_empty();
std::int64_t count_all_memory_entries();

}  // namespace session::detail
