// The proxy self-test against a real HTTP proxy (tinyproxy, when installed).
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/json.hpp"
#include "net/test_server.hpp"
#include "settings/commands.hpp"
#include "settings/test_home.hpp"

extern char** environ;

namespace settings {
namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// tinyproxy in the foreground; ready once it logs that it accepts connections.
class Tinyproxy {
 public:
  Tinyproxy(const std::filesystem::path& dir, int port) {
    const auto conf = dir / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Info\nTimeout 10\n";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string c = conf.string();
    char* argv[] = {const_cast<char*>("tinyproxy"), const_cast<char*>("-d"), const_cast<char*>("-c"), c.data(), nullptr};
    if (posix_spawn(&pid_, "/usr/bin/tinyproxy", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[512];
    while (pid_ > 0 && std::fgets(line, sizeof line, f)) {
      if (std::string_view(line).find("Accepting connections") != std::string_view::npos) {
        ready_ = true;
        break;
      }
    }
    out_ = f;
  }
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  FILE* out_ = nullptr;
};

class TinyproxySelfTest : public testing::TestHome {};

TEST_F(TinyproxySelfTest, ReachesTheTargetThroughTheProxy) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  const int port = free_port();
  Tinyproxy proxy(home_, port);
  ASSERT_TRUE(proxy.ready());
  net::testing::TestServer target([](const std::string&) { return net::testing::http_reply(200, "pong"); });

  core::CommandTable table;
  register_commands(table);
  auto call = [&](const std::string& name, const std::string& args) {
    core::Call c;
    c.name = name;
    c.args = *core::parse_json(args);
    return *core::parse_json(core::run_row(*table.find(name), c).body);
  };
  auto saved = call("update_global_config", R"({"req":{"network_proxy":{"enabled":true,"proxy_url":"http://127.0.0.1:)" +
                                                  std::to_string(port) + R"(","use_for_tts":true}}})");
  ASSERT_TRUE(saved.find("ok")->as_bool()) << saved.dump();
  auto reply = call("check_proxy_connectivity_cmd", R"({"req":{"scope":"tts","target_url":")" + target.url("/ping") + R"("}})");
  const core::Json& d = *reply.find("data");
  EXPECT_TRUE(d.find("success")->as_bool()) << reply.dump();
  EXPECT_EQ(d.find("status_code")->as_uint(), 200u);
  EXPECT_EQ(d.find("message")->as_string(), "代理连通正常（HTTP 200）");
  ASSERT_EQ(target.requests().size(), 1u);
  const std::string seen = target.requests()[0];
  EXPECT_TRUE(seen.starts_with("GET /ping HTTP/1.")) << seen;
  EXPECT_NE(seen.find("tinyproxy"), std::string::npos) << seen;  // its Via header: the request went through it
}

}  // namespace
}  // namespace settings
