/*
 * Exercises the data folder lock against real folders, processes and user ids. One test holds the
 * lock and asks for it again from the same process and from a forked child, then lets it go. The
 * other, which needs root, prepares folders with chosen owners and modes and has a child that gave
 * up root try each, sending its refusal text back through a pipe.
 */
#include "core/instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/require_tool.hpp"
#include "testing/temp_home.hpp"

namespace {

TEST(DataDirLock, OneHolderAtATime) {
  zv_testing::TempDir tmp("lock");
  const auto data = tmp.path() / ".zelvik";
  auto first = core::lock_data_dir(data);
  ASSERT_TRUE(first) << first.error().message;
  auto second = core::lock_data_dir(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, core::ErrorKind::in_use);
  EXPECT_EQ(second.error().message, "泽维克工作台已在运行：数据目录 " + data.string() +
                                        " 正被另一个进程使用（桌面程序或 zelvik --serve），请先关闭它");
  // Another process is refused as well.
  const pid_t child = ::fork();
  // The child opens the lock file anew, so inheriting the parent's descriptor gives it no claim.
  // _exit skips destructors, which keeps the child's copy of tmp from acting on the parent's
  // folder.
  if (child == 0) ::_exit(core::lock_data_dir(data) ? 0 : 3);
  int status = 0;
  // The wait also matters for the release below: a flock lasts while a forked copy of its
  // descriptor is open.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Let go: the next one takes it.
  *first = core::DataDirLock();
  EXPECT_TRUE(core::lock_data_dir(data));
  EXPECT_TRUE(core::lock_data_dir(tmp.path() / "other"));
}

// What lock_data_dir answers when run as uid 65534 (nobody): "" when it took the lock.
std::string locked_as_nobody(const std::filesystem::path& data) {
  int out[2];
  if (::pipe(out) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group goes first, since without root setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto r = core::lock_data_dir(data);
    const std::string text = r ? "" : r.error().message;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // The read ends only when every write end is closed, which is why the parent closes its own
  // first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "the child could not become nobody";
}

// A data folder that cannot be made, opened or locked says why: the system's words, and whose the
// folder is when it is another user's.
TEST(DataDirLock, ARefusalSaysWhyAndWhoseTheFolderIs) {
  if (::geteuid() != 0) {
    if (zv_testing::running_in_ci()) FAIL() << "not root under CI=true";
    GTEST_SKIP() << "needs root, to act as another user";
  }
  namespace fs = std::filesystem;
  zv_testing::TempDir tmp("lock-refused");
  // Search permission lets nobody reach the folders inside.
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Row {
    const char* name;
    std::function<fs::path()> make;  // the data folder, as nobody finds it
    std::string reason;              // after the data folder's path
  };
  const std::string nobody = "程序以用户 nobody (uid 65534) 运行）";
  const Row rows[] = {
      {"in a home of root's it cannot write",
       [&] {
         // .zelvik is not created, so the search for an owner climbs to root-home.
         fs::create_directories(tmp.path() / "root-home");
         fs::permissions(tmp.path() / "root-home", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         return tmp.path() / "root-home" / ".zelvik";
       },
       ": Permission denied（" + (tmp.path() / "root-home").string() + " 属于用户 root (uid 0)，" + nobody},
      {"a data folder of root's",
       [&] {
         // The parent is open to all, so the refusal comes from .zelvik itself.
         fs::create_directories(tmp.path() / "taken" / ".zelvik");
         fs::permissions(tmp.path() / "taken", fs::perms::all);
         return tmp.path() / "taken" / ".zelvik";
       },
       ": Permission denied（" + (tmp.path() / "taken" / ".zelvik" ).string() + " 属于用户 root (uid 0)，" + nobody},
      {"its own data folder, read-only",
       [&] {
         const fs::path d = tmp.path() / "own" / ".zelvik";
         fs::create_directories(d);
         fs::permissions(tmp.path() / "own", fs::perms::all);
         // Owner and running user now match, so no ownership note is expected.
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
         return d;
       },
       ": Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path data = row.make();
    EXPECT_EQ(locked_as_nobody(data), "无法锁定数据目录 " + data.string() + row.reason);
  }
}

}  // namespace
