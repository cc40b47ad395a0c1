#pragma once
// Table operations on remote_chat_logs that the retention clean-up and the relay's log commands
// share.

#include <cstdint>

#include "core/error.hpp"

namespace stats {

// Deletes rows whose created_at lies more than `days` days before now; the number deleted.
core::Result<std::int64_t> delete_remote_chat_logs_before(std::uint32_t days);
// Deletes every row; the number deleted.
core::Result<std::int64_t> clear_remote_chat_logs_table();

}  // namespace stats
