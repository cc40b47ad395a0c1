// The statistics database's readers and writers, each on a table dropped from under the open
// connection: the caller reads its own sentence with SQLite's words, and the kind SQLite's failure
// had, whichever helper added the sentence.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "session/data.hpp"
#include "stat/app_events.hpp"
#include "stat/queries.hpp"
#include "stat/remote_logs.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

// The outcome of a read without its rows.
template <class T>
core::Status as_status(const core::Result<T>& r) {
  ZV_CHECK(r);
  return core::ok();
}

TEST(StatisticsErrors, AStatementOnADroppedTableKeepsTheSqliteKind) {
  struct Case {
    core::FixedSql drop;
    std::function<core::Status()> call;
    std::string message;
  };
  const Case cases[] = {
      {"DROP TABLE usage_events", [] { return as_status(zv_stat::list_usage_characters()); },
       "查询聊天对象列表失败: no such table: usage_events"},
      {"DROP TABLE pricing_rules", [] { return as_status(zv_stat::list_pricing_rules()); },
       "查询价格规则失败: no such table: pricing_rules"},
      {"DROP TABLE remote_chat_logs", [] { return as_status(zv_stat::query_remote_chat_logs(10, 0, std::nullopt)); },
       "统计远程聊天日志失败: no such table: remote_chat_logs"},
      {"DROP TABLE remote_chat_logs",
       [] {
         zv_stat::RemoteChatLogRow row;
         row.created_at = "2025-01-01T00:00:00.000000+00:00";
         return zv_stat::insert_remote_chat_log(row);
       },
       "写入远程聊天日志失败: no such table: remote_chat_logs"},
      {"DROP TABLE app_events",
       [] { return as_status(zv_stat::list_app_events(std::nullopt, std::nullopt, std::nullopt)); },
       "查询应用事件失败: no such table: app_events"},
      {"DROP TABLE favorites",
       [] { return as_status(session::list_favorites_cmd(std::nullopt, std::nullopt, std::nullopt)); },
       "查询收藏列表失败: 查询收藏列表失败: no such table: favorites"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    zv_testing::TempHome home;
    ASSERT_TRUE(usage_db::with_usage_db([&](core::Db& db) { return db.exec(c.drop); }));
    const core::Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_TRUE(st.error().is_sqlite()) << st.error().code;
  }
}

}  // namespace
