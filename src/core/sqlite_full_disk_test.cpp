// A database whose log waits to be recovered after a crash, opened on a disk with no block left:
// refused with its sentence (never a SIGBUS), and recovered whole once there is room again.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sqlite.hpp"
#include "testing/log_capture.hpp"
#include "testing/require_tool.hpp"
#include "testing/small_disk.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 300;

// A writer that leaves its rows in the log only and is killed: the log then needs recovery, and
// the index file is left as the killed writer had it.
void write_rows_and_die(const fs::path& path) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(2);
    if (sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                     "CREATE TABLE t(x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 300) INSERT INTO t SELECT printf('%0900d', i) FROM n;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      ::_exit(3);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

std::uintmax_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Opens in a child process, so a SIGBUS shows as the child's end and not this test's.
struct OpenOutcome {
  bool signalled = false;
  int signal = 0;
  int exit_code = 0;  // 0 opened, 1 refused for a full disk, 2 refused otherwise
};
OpenOutcome open_in_child(const fs::path& path, bool past_the_room_check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::optional<core::ScopedOpenRoom> room;
    if (past_the_room_check) room.emplace(0);
    auto db = core::Db::open(path);
    ::_exit(db ? 0 : db.error().is_disk_full() ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  OpenOutcome o;
  o.signalled = WIFSIGNALED(status);
  o.signal = o.signalled ? WTERMSIG(status) : 0;
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(SqliteFullDisk, CrashedLogOnFullDiskIsRefusedAndRecoveredOnceFreed) {
  if (auto why = zv_testing::SmallDisk::why_not()) {
    if (zv_testing::running_in_ci()) FAIL() << *why << " under CI=true";
    GTEST_SKIP() << *why;
  }
  zv_testing::SmallDisk disk;
  const fs::path path = disk.root() / "stat" / "usage.sqlite3";
  fs::create_directories(path.parent_path());
  write_rows_and_die(path);
  ASSERT_GT(size_of(fs::path(path.string() + "-wal")), 200u * 1024) << "the rows are in the log";
  ASSERT_GT(size_of(fs::path(path.string() + "-shm")), 0u);
  disk.fill();
  ASSERT_EQ(disk.free_bytes(), 0u);

  // Found before the first access: not opened, with the sentence naming the file and its disk,
  // told on standard error and in the log once however often the store asks again.
  zv_testing::LogCapture logs;
  auto refused = core::Db::open(path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_disk_full());
  const std::string& text = refused.error().message;
  EXPECT_EQ(text.rfind("磁盘空间不足，无法打开 " + path.string(), 0), 0u) << text;
  EXPECT_NE(text.find("（" + disk.root().string() + "）"), std::string::npos) << text;
  auto again = core::Db::open(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, text);
  EXPECT_EQ(logs.count(core::log::Level::Error, "磁盘空间不足，无法打开 "), 1u);

  // Past that check (a disk filled between it and the access), the file layer still turns the
  // index that gets no block into an error: the recovery through the map would be a SIGBUS.
  const OpenOutcome guarded = open_in_child(path, true);
  EXPECT_FALSE(guarded.signalled) << "ended by signal " << guarded.signal;
  EXPECT_EQ(guarded.exit_code, 1);

  // Room again: the next open recovers every row the killed writer committed.
  disk.free_up();
  auto db = core::Db::open(path);
  ASSERT_TRUE(db) << db.error().message;
  auto stmt = db->prepare("SELECT count(*), min(length(x)) FROM t");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(stmt->column_int64(0), kRows);
  EXPECT_EQ(stmt->column_int64(1), 900);
}

}  // namespace
