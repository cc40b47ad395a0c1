/*
 * Passes with_usage_db a callback that does nothing, so only reaching the database can fail here.
 */
#include "stat/startup.hpp"

#include <cstdio>

#include "usage_db/usage_db.hpp"

namespace zv_stat {

void init_usage_db_at_startup() {
  auto st = usage_db::with_usage_db([](core::Db&) -> core::Status { return core::ok(); });
  if (!st) std::fprintf(stderr, "初始化 token 统计数据库失败: %s\n", st.error().message.c_str());
}

}  // namespace zv_stat
