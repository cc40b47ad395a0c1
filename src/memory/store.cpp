#include "memory/store.hpp"

#include <fmt/format.h>

#include "usage_db/usage_db.hpp"

namespace memory {

core::Result<std::int64_t> count_memory_entries(bool include_disabled, const std::optional<std::string>& character_id) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    std::string_view sql;
    if (character_id)
      sql = include_disabled ? "SELECT COUNT(*) FROM memory_entries WHERE character_id = ?1"
                             : "SELECT COUNT(*) FROM memory_entries WHERE character_id = ?1 AND enabled = 1";
    else
      sql = include_disabled ? "SELECT COUNT(*) FROM memory_entries" : "SELECT COUNT(*) FROM memory_entries WHERE enabled = 1";
    auto failed = [](const core::Error& e) { return core::fail(fmt::format("统计记忆数量失败: {}", e.message)); };
    auto stmt = db.prepare(sql);
    if (!stmt) return failed(stmt.error());
    if (character_id)
      if (auto b = stmt->bind(1, *character_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    if (!*row) return core::fail("统计记忆数量失败: no row");
    return stmt->column_int64(0);
  });
}

}  // namespace memory
