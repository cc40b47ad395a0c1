// Two processes never share a data folder: a second `zelvik --serve` on the same HOME refuses to
// start and says why; once the first has ended, the folder is free again.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Serve {
  pid_t pid = -1;
  int out = -1;
};

// zelvik --serve with HOME at home; standard output through a pipe, standard error to err;
// `blocked`: the signals it starts with blocked.
Serve start(const fs::path& home, const fs::path& err, const std::vector<std::string>& extra = {},
            const sigset_t* blocked = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("HOME=") && !std::string_view(*e).starts_with("ZELVIK_")) env.emplace_back(*e);
  env.push_back("HOME=" + home.string());
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = ZELVIK_BINARY, flag = "--serve";
  char* argv[] = {bin.data(), flag.data(), nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (blocked) {
    posix_spawnattr_setsigmask(&attr, blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  Serve s;
  if (posix_spawn(&s.pid, argv[0], &actions, &attr, argv, envp.data()) != 0) s.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  s.out = fds[0];
  return s;
}

// The first line the program prints (its address once it serves), or what came before it ended.
std::string first_line(const Serve& s) {
  std::string line;
  char c = 0;
  while (::read(s.out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int exit_code(const Serve& s) {
  int status = 0;
  ::close(s.out);
  if (::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Ends a serving process: it quits on SIGTERM (or, right after start, dies of it).
bool stop(const Serve& s) {
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::close(s.out);
  if (::waitpid(s.pid, &status, 0) != s.pid) return false;
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(SingleInstance, ASecondServeOnTheSameDataFolderRefusesToStart) {
  zv_testing::TempDir tmp("instance");
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  Serve first = start(home, tmp.path() / "first.err");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(first_line(first).starts_with("http://127.0.0.1:")) << zv_testing::read_file(tmp.path() / "first.err");

  Serve second = start(home, tmp.path() / "second.err");
  EXPECT_EQ(first_line(second), "");  // never serves
  EXPECT_EQ(exit_code(second), 1);
  EXPECT_EQ(zv_testing::read_file(tmp.path() / "second.err"),
            "泽维克工作台已在运行：数据目录 " + (home / ".zelvik").string() +
                " 正被另一个进程使用（桌面程序或 zelvik --serve），请先关闭它\n");

  // Another data folder is another matter.
  const fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  Serve beside = start(other, tmp.path() / "beside.err");
  EXPECT_TRUE(first_line(beside).starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(stop(beside));

  ASSERT_TRUE(stop(first));
  Serve again = start(home, tmp.path() / "again.err");
  EXPECT_TRUE(first_line(again).starts_with("http://127.0.0.1:")) << zv_testing::read_file(tmp.path() / "again.err");
  EXPECT_TRUE(stop(again));
}

// A SIGTERM is never lost: one sent to a start that finds it blocked (a parent's signal mask, or a
// restart from a thread that blocked it) and held back meanwhile ends the program as a quit does,
// once it serves.
TEST(QuitSignal, ASigtermHeldBackAtTheStartQuitsTheProgram) {
  zv_testing::TempDir tmp("quit");
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  Serve s = start(home, tmp.path() / "err", {}, &blocked);
  ASSERT_GT(s.pid, 0);
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  int status = 0;
  const bool ended = zv_testing::until([&] { return ::waitpid(s.pid, &status, WNOHANG) == s.pid; });
  if (!ended) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
  }
  ::close(s.out);
  ASSERT_TRUE(ended) << "still running long after its SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << zv_testing::read_file(tmp.path() / "err");
}

// A master key that was given but is no key stops the start, with the variable named, before
// anything is served; a good one starts.
TEST(MasterKeyAtStart, AKeyThatIsNoKeyStopsTheStartNamingItsVariable) {
  zv_testing::TempDir tmp("master-key");
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const fs::path short_file = tmp.path() / "short.key";
  zv_testing::write_file(short_file, "0123456789");
  struct Case {
    std::string env, named;
  } cases[] = {
      {"ZELVIK_MASTER_KEY=not-base64-at-all!", "ZELVIK_MASTER_KEY 无效"},
      {"ZELVIK_MASTER_KEY=MDEyMzQ1Njc4OWFiY2RlZg==", "ZELVIK_MASTER_KEY 无效"},  // 16 bytes
      {"ZELVIK_MASTER_KEY_FILE=" + short_file.string(), "ZELVIK_MASTER_KEY_FILE 无效"},
  };
  for (const auto& c : cases) {
    Serve s = start(home, tmp.path() / "err", {c.env});
    ASSERT_GT(s.pid, 0);
    if (const std::string served = first_line(s); !served.empty()) {
      ADD_FAILURE() << c.env << ": started and serves at " << served;
      EXPECT_TRUE(stop(s));
      continue;
    }
    EXPECT_EQ(exit_code(s), 1) << c.env;
    const std::string err = zv_testing::read_file(tmp.path() / "err");
    EXPECT_TRUE(err.starts_with(c.named)) << c.env << ": " << err;
  }
  Serve good = start(home, tmp.path() / "err", {"ZELVIK_MASTER_KEY=MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="});
  EXPECT_TRUE(first_line(good).starts_with("http://127.0.0.1:")) << zv_testing::read_file(tmp.path() / "err");
  EXPECT_TRUE(stop(good));
}

}  // namespace
