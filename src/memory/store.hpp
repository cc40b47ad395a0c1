#pragma once
// Structured memory entries, kept in the table memory_entries of the statistics database.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace memory {

// Rows of memory_entries, limited to the role when one is given and to enabled rows unless
// disabled ones are included. The database is opened on demand. An empty store is 0.
// Errors: "统计记忆数量失败: {}" with the database's text; the connection's own errors.
core::Result<std::int64_t> count_memory_entries(bool include_disabled, const std::optional<std::string>& character_id);

}  // namespace memory
