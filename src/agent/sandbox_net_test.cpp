// The command sandboxes' network: real contained lines, which reach the outside only through the
// program's proxy (by the relay inside), and no socket of the host.

#include "agent/sandbox_net.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <cstring>
#include <string>

#include "agent/runner.hpp"
#include "agent/tools.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/wait.hpp"

namespace agent {
namespace {

using zv_testing::TestServer;

// A stand-in for an outside server on 127.0.0.1, which the proxy lets the test reach.
class SandboxNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_net_testing::clear_loopback_ports();
    sandbox_net_testing::allow_loopback_port(target.port());
  }
  void TearDown() override { sandbox_net_testing::clear_loopback_ports(); }

  TestServer target{[](const std::string&) -> std::optional<std::string> {
    return zv_testing::http_reply(200, "from the stand-in", "Connection: close\r\n");
  }};
};

// The processes whose command line starts with the relay's path inside a sandbox and whose
// folder is `cwd`.
int relays_in(const std::filesystem::path& cwd) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const std::string cmdline = zv_testing::read_file(e.path() / "cmdline");
    if (!cmdline.starts_with(std::string(std::filesystem::path(kSandboxProxySocket).parent_path() / "zelvik-net-relay")))
      continue;
    if (std::filesystem::read_symlink(e.path() / "cwd", ec) == cwd) ++n;
  }
  return n;
}

// The live process whose command line is exactly these NUL-separated words.
pid_t process_with(std::string_view words) {
  const std::string want = std::string(words) + std::string(1, '\0');
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (zv_testing::read_file(e.path() / "cmdline") == want) return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

TEST_F(SandboxNetTest, ContainedLinesReachOnlyTheProgramsProxy) {
  ASSERT_TRUE(command_sandbox_available()) << command_sandbox_available().error().message;
  set_sandbox_relay_path(ZELVIK_NET_RELAY_PATH);
  zv_testing::TempHome home;
  const std::filesystem::path work = home.dir() / "work";
  std::filesystem::create_directories(work);
  ToolExecutionContext ctx;
  ctx.working_dir = work;
  ctx.cancel_flag = new_cancel_flag();
  const auto run = [&](const std::string& line, bool contained) {
    ctx.contain_commands = contained;
    return run_command_tool(core::Json::object({{"command", line}}), ctx);
  };
  // An abstract socket of the host (what an X server or a session bus listens on).
  const int abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string name = "zv-sandbox-net-" + std::to_string(::getpid());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  ASSERT_EQ(::bind(abstract, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())), 0);
  ASSERT_EQ(::listen(abstract, 4), 0);
  const std::string dial_abstract =
      "/usr/bin/python3 -c \"import socket; s = socket.socket(socket.AF_UNIX); s.connect('\\0" + name + "'); print('reached')\"";
  EXPECT_EQ(run(dial_abstract, false).output, "reached\n");  // the line itself works outside
  const ToolResult abstract_inside = run(dial_abstract, true);
  EXPECT_FALSE(abstract_inside.success);
  EXPECT_NE(abstract_inside.output.find("ConnectionRefusedError"), std::string::npos) << abstract_inside.output;
  {
    // The search programs' sandbox has no network either.
    const std::filesystem::path python = std::filesystem::canonical("/usr/bin/python3");
    const int shown = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(shown, 0);
    PreparedProcess p;
    p.program = command_sandbox_program();
    p.args = search_sandbox_args(python, work, {});
    p.contained = true;
    p.passed_fd = shown;
    for (const std::string& a : {python.string(), std::string("-c"),
                                "import socket; s = socket.socket(socket.AF_UNIX); s.connect('\\0" + name + "')"})
      push_command_arg(p, a);
    auto out = run_process_captured(p, std::chrono::seconds(30), nullptr);
    ::close(shown);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_NE(out->exit_code, 0);
    EXPECT_NE(out->stderr_stream.head.find("ConnectionRefusedError"), std::string::npos) << out->stderr_stream.head;
  }
  ::close(abstract);

  const std::string url = target.url("/through");
  const ToolResult direct = run("curl -sS --max-time 5 --noproxy '*' " + url, true);
  EXPECT_FALSE(direct.success) << direct.output;
  EXPECT_TRUE(target.requests().empty());
  EXPECT_TRUE(run("sleep 30.77 > /dev/null 2>&1 &", true).success);
  const ToolResult fetched = run("curl -sS --max-time 5 " + url, true);
  EXPECT_EQ(fetched.output, "from the stand-in") << fetched.output;
  ASSERT_TRUE(target.wait_requests(1));
  EXPECT_TRUE(target.requests()[0].starts_with("GET /through HTTP/1.1")) << target.requests()[0];
  const ToolResult refused = run("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://[::1]:" + std::to_string(target.port()) + "/", true);
  EXPECT_EQ(refused.output, "403") << refused.output;
  // A background program the line left keeps the relay (and so the network) while it lives; the
  // relay ends with the last of them.
  const pid_t sleeper = process_with(std::string("sleep\0" "30.77", 11));
  ASSERT_GT(sleeper, 0);
  EXPECT_GT(relays_in(work), 0);
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(zv_testing::until([&] { return relays_in(work) == 0; }));

  ::setenv("http_proxy", "http://user:hunter2secret@proxy.example:8080", 1);
  const ToolResult env = run("env", true);
  ::unsetenv("http_proxy");
  EXPECT_EQ(env.output.find("hunter2secret"), std::string::npos) << env.output;
  for (const auto& [k, v] : sandbox_proxy_env()) EXPECT_NE(env.output.find(k + "=" + v + "\n"), std::string::npos) << k;
}

}  // namespace
}  // namespace agent
