// The network of a contained line: the program's proxy through the init's bridge and nothing
// else, no socket by path, and the search programs' sandbox without any network.

#include "sandbox/network.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "sandbox/ends.hpp"
#include "sandbox/proxy.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using testing::process_running;
using testing::line_failure;
using testing::LineContext;
using testing::LineResult;
using testing::run_line;

// The sandboxes' inits (their command line starts with the init's path inside) whose folder is
// `cwd`: only this test's own.
int inits_in(const fs::path& cwd) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (!zv_testing::read_file(e.path() / "cmdline").starts_with("/tmp/.zelvik-sandbox-init")) continue;
    if (fs::read_symlink(e.path() / "cwd", ec) == cwd) ++n;
  }
  return n;
}

class SandboxNetwork : public testing::SandboxTest {
 protected:
  zv_testing::TestServer target{[](const std::string& request) -> std::optional<std::string> {
    if (request.find("GET /hold ") != std::string::npos) return std::nullopt;  // silence, connection held
    return zv_testing::http_reply(200, "from the stand-in", "Connection: close\r\n");
  }};
  // Until the fixture goes, after SandboxTest::TearDown has ended the sandboxes.
  testing::SandboxEnvScope target_port_ = testing::use_proxy_loopback_ports({target.port()});
};

TEST_F(SandboxNetwork, ContainedLinesReachOnlyTheProgramsProxy) {
  ASSERT_TRUE(command_sandbox_available()) << command_sandbox_available().error().message;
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
  ctx.contain_commands = false;
  EXPECT_EQ(run(dial_abstract).output, "reached\n");  // the line itself works outside
  ctx.contain_commands = true;
  const LineResult abstract_inside = run(dial_abstract);
  EXPECT_FALSE(abstract_inside.success);
  EXPECT_NE(abstract_inside.output.find("PermissionError"), std::string::npos) << abstract_inside.output;
  {
    // The search programs' sandbox (no filter of its own) has no network either.
    const fs::path python = fs::canonical("/usr/bin/python3");
    const int shown = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(shown, 0);
    core::PreparedProcess p;
    p.program = command_sandbox_program();
    p.args = search_sandbox_args(python, work, {});
    p.contained = true;
    p.passed_fd = shown;
    for (const std::string& arg : {python.string(), std::string("-c"),
                                   "import socket; s = socket.socket(socket.AF_UNIX); s.connect('\\0" + name + "')"})
      core::push_command_arg(p, arg);
    auto out = core::run_process_captured(p, std::chrono::seconds(30), nullptr);
    ::close(shown);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_NE(out->exit_code, 0);
    EXPECT_NE(out->stderr_stream.head.find("ConnectionRefusedError"), std::string::npos) << out->stderr_stream.head;
  }
  ::close(abstract);

  const std::string url = target.url("/through");
  const LineResult direct = run("curl -sS --max-time 5 --noproxy '*' " + url);
  EXPECT_FALSE(direct.success) << direct.output;
  EXPECT_TRUE(target.requests().empty());
  const LineResult fetched = run("curl -sS --max-time 5 " + url);
  EXPECT_EQ(fetched.output, "from the stand-in") << fetched.output;
  ASSERT_TRUE(target.wait_requests(1));
  EXPECT_TRUE(target.requests()[0].starts_with("GET /through HTTP/1.1")) << target.requests()[0];
  const LineResult refused = run("curl -sS --max-time 5 -o /dev/null -w '%{http_code}' http://[::1]:" + std::to_string(target.port()) + "/");
  EXPECT_EQ(refused.output, "403") << refused.output;
  // The network lives as long as the line: a program the line left running goes with it, and
  // the sandbox's init (which carries the network) leaves after it.
  EXPECT_TRUE(run("sleep 30.77 > /dev/null 2>&1 &").success);
  EXPECT_LT(process_running("sleep 30.77"), 0);
  EXPECT_TRUE(zv_testing::until([&] { return inits_in(work) == 0; }));

  ::setenv("http_proxy", "http://user:hunter2secret@proxy.example:8080", 1);
  const LineResult env = run("env");
  ::unsetenv("http_proxy");
  EXPECT_EQ(env.output.find("hunter2secret"), std::string::npos) << env.output;
  for (const auto& [k, v] : sandbox_proxy_env()) EXPECT_NE(env.output.find(k + "=" + v + "\n"), std::string::npos) << k;
}


// Each sandbox reaches the proxy through an entrance of its own, so one that holds every
// connection it may have leaves another session's fetch alone; the entrance goes with its sandbox.
TEST_F(SandboxNetwork, EachSandboxHasItsOwnShareOfTheProxy) {
  const fs::path entrances = program_proxy_socket().value().parent_path();
  const auto count = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(entrances)) n += e.path().filename().string().starts_with("s-");
    return n;
  };
  const int before = count();
  EXPECT_TRUE(run("true").success);
  EXPECT_TRUE(zv_testing::until([&] { return count() == before; })) << "a line's entrance goes with its sandbox";
  // 70 requests held open by the stand-in from one sandbox: past its share the proxy says 503.
  // The script writes how many were refused as the answers come; the test waits for the state.
  const std::string hold = "import os, select, socket\n"
                           "held = []\n"
                           "for i in range(70):\n"
                           "    s = socket.create_connection(('127.0.0.1', 3128))\n"
                           "    s.sendall(b'GET " + target.url("/hold") + " HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n')\n"
                           "    held.append(s)\n"
                           "busy = 0\n"
                           "while held:\n"
                           "    ready, _, _ = select.select(held, [], [])\n"
                           "    for s in ready:\n"
                           "        busy += s.recv(64).startswith(b'HTTP/1.1 503')\n"
                           "        held.remove(s)\n"
                           "    open('busy.tmp', 'w').write(str(busy))\n"
                           "    os.replace('busy.tmp', 'busy.txt')\n";
  zv_testing::write_file(work / "hold.py", hold);
  // The holding line runs while the other session fetches, and is ended then.
  std::optional<LineResult> holder;
  std::thread holding([&] { holder = run("/usr/bin/python3 hold.py > /dev/null 2>&1"); });
  const auto held_at_stand_in = [&] {
    std::size_t n = 0;
    for (const auto& r : target.requests()) n += r.starts_with("GET /hold ");
    return n;
  };
  // 64 of the 70 reach the stand-in and are held there; the other 6 are refused.
  EXPECT_TRUE(zv_testing::until([&] {
    return held_at_stand_in() == 64 && fs::exists(work / "busy.txt") && zv_testing::read_file(work / "busy.txt") == "6";
  })) << held_at_stand_in() << " held, "
      << (fs::exists(work / "busy.txt") ? zv_testing::read_file(work / "busy.txt") : std::string("none")) << " refused";
  // The running sandbox holds its entrance by its mount alone: the name outside went once it was
  // up, and its connections (the 64 held above) still arrive.
  EXPECT_EQ(count(), before) << "a running sandbox's entrance has no name outside";
  // Another session's line fetches meanwhile.
  LineContext other = ctx;
  other.working_dir = root / "other";
  fs::create_directories(*other.working_dir);
  const LineResult fetched = run_line(core::Json::object({{"command", "curl -sS --max-time 10 " + target.url("/through")}}), other);
  EXPECT_EQ(fetched.output, "from the stand-in") << fetched.output;
  EXPECT_TRUE(end_sandboxes_in(work));
  holding.join();
  EXPECT_EQ(holder, line_failure("用户取消了命令执行"));
  EXPECT_TRUE(zv_testing::until([&] { return count() == before; })) << "its entrance went with it";
}

}  // namespace
}  // namespace sandbox
