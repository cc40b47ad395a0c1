#include "memory/store.hpp"

#include <gtest/gtest.h>

#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace memory {
namespace {

core::Status insert_entry(const std::string& id, std::optional<std::string> role, bool enabled) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    auto stmt = db.prepare(
        "INSERT INTO memory_entries (id, title, content, enabled, created_at, updated_at, character_id) "
        "VALUES (?1, 't', 'c', ?2, '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return b;
    if (auto b = stmt->bind(2, enabled ? 1 : 0); !b) return b;
    if (auto b = stmt->bind(3, role); !b) return b;
    return usage_db::step_done(*stmt);
  });
}

TEST(MemoryCount, CountsByRoleAndEnabledFlag) {
  zv_testing::TempHome home;
  auto empty = count_memory_entries(true, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, 0);

  ASSERT_TRUE(insert_entry("a", "r", true));
  ASSERT_TRUE(insert_entry("b", "r", false));
  ASSERT_TRUE(insert_entry("c", std::nullopt, true));
  ASSERT_TRUE(insert_entry("d", "other", false));
  const struct {
    bool include_disabled;
    std::optional<std::string> role;
    std::int64_t count;
  } cases[] = {
      {true, std::nullopt, 4}, {false, std::nullopt, 2}, {true, "r", 2},
      {false, "r", 1},         {false, "other", 0},      {true, "nobody", 0},
  };
  for (const auto& c : cases) {
    auto n = count_memory_entries(c.include_disabled, c.role);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, c.count) << c.include_disabled << " " << c.role.value_or("<none>");
  }
}

TEST(MemoryCount, AMissingTableIsAnErrorNotZero) {
  zv_testing::TempHome home;
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) { return db.exec("DROP TABLE memory_entries"); }));
  auto n = count_memory_entries(true, std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().message.starts_with("统计记忆数量失败: ")) << n.error().message;
  EXPECT_NE(n.error().message.find("memory_entries"), std::string::npos) << n.error().message;
}

}  // namespace
}  // namespace memory
