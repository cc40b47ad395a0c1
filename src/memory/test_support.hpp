#pragma once
// Shared fixture of the memory tests: a temporary home with a fixed clock in UTC, and direct
// access to the entries table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "core/sqlite.hpp"
#include "memory/store.hpp"
#include "testing/commands.hpp"
#include "testing/scoped_env.hpp"
#include "usage_db/usage_db.hpp"

namespace memory::testing {

class MemoryHome : public zv_testing::HomeTest {
 protected:
  void SetUp() override { fix_clock("2026-03-10T12:00:00Z"); }

  static MemoryEntry entry(std::string id, std::string content, std::string updated_at = "2026-03-01 10:00:00") {
    MemoryEntry e;
    e.id = std::move(id);
    e.title = e.id;
    e.content = std::move(content);
    e.created_at = updated_at;
    e.updated_at = std::move(updated_at);
    return e;
  }
  static void save(const MemoryEntry& e) {
    auto r = save_memory_entry(e);
    ASSERT_TRUE(r) << r.error().message;
  }
  static void exec(std::string_view sql) {
    auto r = usage_db::with_usage_db([&](core::Db& db) -> core::Status {
      ZV_TRY(stmt, db.prepare(sql));
      return usage_db::step_done(*stmt);
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // n rows "bulk-<i>" updated at successive seconds, oldest first.
  static void insert_many(int n, const char* role = nullptr) {
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO memory_entries (id, title, content, created_at, updated_at, character_id) "
        "SELECT 'bulk-' || i, 't', 'c' || i, '2026-01-01 00:00:00', datetime(1700000000 + i, 'unixepoch'), " +
        (role ? "'" + std::string(role) + "'" : std::string("NULL")) + " FROM n";
    exec(sql);
  }

  zv_testing::ScopedEnvOverride utc_{"TZ", "UTC"};
};

}  // namespace memory::testing
