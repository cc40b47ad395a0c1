#include "core/instance.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
  if (child == 0) ::_exit(core::lock_data_dir(data) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Let go: the next one takes it.
  *first = core::DataDirLock();
  EXPECT_TRUE(core::lock_data_dir(data));
  EXPECT_TRUE(core::lock_data_dir(tmp.path() / "other"));
}

}  // namespace
