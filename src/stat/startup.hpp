#pragma once
// The statistics step of start-up.

namespace zv_stat {

// Opens (creating or migrating) usage.sqlite3 once; a failure goes to standard error as
// "初始化 token 统计数据库失败: {}" and start-up goes on.
void init_usage_db_at_startup();

}  // namespace zv_stat
