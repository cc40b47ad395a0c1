#pragma once
// The statistics commands of the page and the statistics steps of start-up.

namespace core {
class CommandTable;
}

namespace stats {

void register_stat_commands(core::CommandTable& table);

// Start-up: opens (creating or migrating) usage.sqlite3 once; a failure goes to standard error
// as "初始化 token 统计数据库失败: {}" and start-up goes on.
void init_usage_db_at_startup();

}  // namespace stats
