// The program's proxy for the command sandboxes: its decision on addresses (a table, no
// traffic, and this machine's own addresses and a neighbour on its network in a network of the
// test's own), then the real proxy of the program through the sandboxes' entrances, in front of a
// stand-in server on 127.0.0.1, with the upstream of the settings (a real tinyproxy, and a
// stand-in that records what it is asked), and its folders.

#include "sandbox/env_test_support.hpp"
#include "sandbox/proxy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/background.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/require_tool.hpp"
#include "testing/temp_home.hpp"
#include "testing/tinyproxy.hpp"
#include "testing/wait.hpp"

namespace sandbox {
namespace {

namespace fs = std::filesystem;
using zv_testing::TestServer;

TEST(SandboxProxyDecision, RefusesEveryAddressTheGuardRefuses) {
  const auto stand_in = testing::use_proxy_loopback_ports({4321});
  struct Case {
    const char* address;
    int port;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", 443, true},
      {"8.8.8.8", 53, true},
      {"2606:4700:4700::1111", 443, true},
      {"64:ff9b::808:808", 443, true},       // NAT64 of a public address
      {"2002:808:808::1", 443, true},        // 6to4 of a public address
      {"127.0.0.1", 80, false},
      {"127.0.0.1", 4321, true},             // the test's stand-in, and only there
      {"127.0.0.2", 4321, false},
      {"::1", 4321, false},
      {"::ffff:127.0.0.1", 4321, false},
      {"0.0.0.0", 80, false},
      {"::", 80, false},
      {"10.1.2.3", 80, false},
      {"172.16.0.1", 80, false},
      {"172.31.255.254", 80, false},
      {"192.168.1.1", 80, false},
      {"169.254.169.254", 80, false},        // cloud metadata
      {"100.64.0.1", 80, false},             // carrier NAT
      {"100.100.100.200", 80, false},        // a metadata address in the shared space
      {"fd00:ec2::254", 80, false},          // metadata, unique local
      {"fe80::1", 80, false},
      {"fc00::1", 80, false},
      {"::ffff:10.0.0.1", 80, false},        // mapped
      {"::ffff:0:a00:1", 80, false},         // SIIT
      {"64:ff9b::a00:1", 80, false},         // NAT64 of a private address
      {"64:ff9b:1::1", 80, false},           // NAT64 for local use
      {"2002:a00:1::1", 80, false},          // 6to4 of a private address
      {"224.0.0.1", 80, false},
      {"ff02::1", 80, false},
      {"255.255.255.255", 80, false},
      {"not an address", 80, false},
  };
  for (const auto& c : cases) {
    const auto refusal = sandbox_proxy_refusal(c.address, c.port);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.address << ":" << c.port;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("目标地址不允许访问: ") + c.address);
    }
  }
}

using zv_testing::read_until;
using zv_testing::send_all;

int dial(const std::filesystem::path& socket) { return zv_testing::connect_to_unix(socket); }

// The program's proxy, reached through the entrances of sandboxes named by the tests.
class ProgramProxyTest : public ::testing::Test {
 protected:
  static fs::path entrance(std::string_view key) {
    const auto socket = sandbox_proxy_socket(key);
    EXPECT_TRUE(socket) << key;
    return socket ? *socket : fs::path();
  }
  static std::string exchange(const std::string& request, std::string_view key = "tests") {
    const int fd = dial(entrance(key));
    EXPECT_GE(fd, 0);
    send_all(fd, request);
    std::string out = read_until(fd);
    ::close(fd);
    return out;
  }
  static std::string get(const std::string& url, std::string_view key = "tests") {
    return exchange("GET " + url + " HTTP/1.1\r\nHost: stand-in\r\n\r\n", key);
  }

  zv_testing::TempHome home;
  TestServer target{[](const std::string& request) -> std::optional<std::string> {
    if (request.find("GET /hold ") != std::string::npos) return std::nullopt;  // silence, connection held
    return zv_testing::http_reply(200, "from the stand-in", "Connection: close\r\n");
  }};
  testing::SandboxEnvScope target_port_ = testing::use_proxy_loopback_ports({target.port()});
};

TEST_F(ProgramProxyTest, LoopbackFormsAndLocalNamesGet403) {
  // A listener of the host beside the allowed stand-in: reached by no form.
  TestServer host_only([](const std::string&) { return zv_testing::http_reply(200, "host only"); });
  const std::string p = std::to_string(target.port()), q = std::to_string(host_only.port());
  const std::vector<std::string> connects = {"127.0.0.1:" + q, "localhost:" + q, "[::1]:" + q, "[::ffff:127.0.0.1]:" + q,
                                             "[::1]:" + p, "[::ffff:127.0.0.1]:" + p, "127.1:" + q, "2130706433:" + q};
  for (const auto& c : connects) {
    const std::string r = exchange("CONNECT " + c + " HTTP/1.1\r\nHost: " + c + "\r\n\r\n");
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << c << ": " << r;
    EXPECT_NE(r.find("目标地址不允许访问: "), std::string::npos) << c << ": " << r;
  }
  for (const std::string& url : {"http://127.0.0.1:" + q + "/", "http://localhost:" + q + "/", "http://[::1]:" + q + "/",
                                 "http://[::ffff:127.0.0.1]:" + p + "/"}) {
    const std::string r = get(url);
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << url << ": " << r;
  }
  EXPECT_TRUE(host_only.requests().empty());
  EXPECT_TRUE(target.requests().empty());
  EXPECT_NE(get(target.url("/allowed")).find("from the stand-in"), std::string::npos);
}

TEST_F(ProgramProxyTest, GoesThroughTheConfiguredUpstream) {
  ASSERT_TRUE(zv_testing::tinyproxy_installed());
  const int port = zv_testing::free_port();
  zv_testing::TempDir dir("upstream");
  zv_testing::Tinyproxy upstream(dir.path(), port);
  ASSERT_TRUE(upstream.ready());
  zv_testing::rewrite_file(home.config_path(),
                           "[general.network_proxy]\nenabled = true\nproxy_url = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  const auto configured = configured_upstream_proxy();
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->url, "http://127.0.0.1:" + std::to_string(port));

  const std::string r = get(target.url("/via"));
  EXPECT_NE(r.find("from the stand-in"), std::string::npos) << r;
  ASSERT_TRUE(target.wait_requests(1));
  // Tunnelled through the upstream: the request arrives as the client wrote it, over its CONNECT.
  EXPECT_TRUE(target.requests()[0].starts_with("GET /via HTTP/1.1")) << target.requests()[0];
  // Still checked here first.
  EXPECT_TRUE(get("http://[::1]:" + std::to_string(target.port()) + "/").starts_with("HTTP/1.1 403"));

  zv_testing::rewrite_file(home.config_path(), "[general.network_proxy]\nenabled = false\nproxy_url = \"127.0.0.1:1\"\n");
  EXPECT_FALSE(configured_upstream_proxy());
}

// The upstream is asked for each connection and the settings are not read again while they stay
// as they were; however the file changes, the next connection after the write goes by it.
TEST(SandboxProxyUpstream, EveryChangeOfTheSettingsReachesTheNextConnection) {
  zv_testing::TempHome home;
  fs::create_directories(home.data());
  const auto settings_for = [](int port) {
    return "[general.network_proxy]\nenabled = true\nproxy_url = \"127.0.0.1:" + std::to_string(port) + "\"\n";
  };
  const auto upstream_port = []() -> int {
    const auto p = configured_upstream_proxy();
    return p ? std::stoi(p->url.substr(p->url.rfind(':') + 1)) : 0;
  };
  EXPECT_EQ(upstream_port(), 0) << "no settings file";
  struct Step {
    const char* what;
    std::function<void()> change;
    int port;  // the upstream's after it, 0 for none
  };
  const Step steps[] = {
      {"written", [&] { zv_testing::rewrite_file(home.config_path(), settings_for(1001)); }, 1001},
      {"rewritten in place", [&] { zv_testing::rewrite_file(home.config_path(), settings_for(1002)); }, 1002},
      {"replaced by a rename, as the settings screen saves",
       [&] { ASSERT_TRUE(core::write_file_atomically(home.config_path(), settings_for(1003))); }, 1003},
      {"turned off", [&] { zv_testing::rewrite_file(home.config_path(), "[general.network_proxy]\nenabled = false\n"); }, 0},
      {"on again", [&] { zv_testing::rewrite_file(home.config_path(), settings_for(1004)); }, 1004},
      {"removed", [&] { fs::remove(home.config_path()); }, 0},
      {"written anew", [&] { zv_testing::rewrite_file(home.config_path(), settings_for(1005)); }, 1005},
      {"its folder removed", [&] { fs::remove_all(home.data()); }, 0},
      {"its folder made again and written",
       [&] {
         fs::create_directories(home.data());
         zv_testing::rewrite_file(home.config_path(), settings_for(1006));
       },
       1006},
      {"then changed", [&] { zv_testing::rewrite_file(home.config_path(), settings_for(1007)); }, 1007},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(upstream_port(), step.port) << step.what;
    EXPECT_EQ(upstream_port(), step.port) << step.what << ", asked again";
  }
}

TEST_F(ProgramProxyTest, ANameThatDoesNotResolveNeverReachesTheConfiguredUpstream) {
  // A stand-in for the user's proxy that would resolve anything (to the user's loopback, say).
  TestServer upstream([](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 200 Connection established\r\n\r\n";
  });
  zv_testing::rewrite_file(home.config_path(), "[general.network_proxy]\nenabled = true\nproxy_url = \"http://127.0.0.1:" +
                                                   std::to_string(upstream.port()) + "\"\n");
  const std::vector<std::string> answers = {
      exchange("CONNECT zv-unresolvable.invalid:443 HTTP/1.1\r\nHost: zv-unresolvable.invalid:443\r\n\r\n"),
      get("http://zv-unresolvable.invalid/"),
      exchange("CONNECT zv-unresolvable.invalid:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n"),
  };
  for (const auto& r : answers) {
    EXPECT_TRUE(r.starts_with("HTTP/1.1 403 Forbidden\r\n")) << r;
    EXPECT_NE(r.find("无法解析主机名，不交给上游代理: zv-unresolvable.invalid"), std::string::npos) << r;
  }
  // The checked stand-in's address goes through it, as the address.
  EXPECT_TRUE(exchange("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n")
                  .starts_with("HTTP/1.1 200 Connection established"));
  ASSERT_TRUE(upstream.wait_requests(1));
  const auto asked = upstream.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n")) << asked[0];
}

TEST_F(ProgramProxyTest, OneSandboxHoldingConnectionsLeavesAnotherItsShare) {
  const fs::path greedy = entrance("held-400");
  std::vector<int> held;
  std::size_t refused = 0;
  for (int i = 0; i < 400; ++i) {
    const int fd = dial(greedy);
    ASSERT_GE(fd, 0);
    send_all(fd, "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\nGET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = read_until(fd, "\r\n\r\n");
    if (r.starts_with("HTTP/1.1 200 Connection established")) {
      held.push_back(fd);
      continue;
    }
    EXPECT_TRUE(r.starts_with("HTTP/1.1 503")) << i << ": " << r;
    const std::string body = read_until(fd);
    EXPECT_NE((r + body).find("代理连接数已满：本沙箱已有 64 个连接"), std::string::npos) << r << body;
    ++refused;
    ::close(fd);
  }
  EXPECT_EQ(held.size(), 64u);
  EXPECT_EQ(refused, 336u);
  ASSERT_TRUE(target.wait_requests(64));
  EXPECT_EQ(sandbox_proxy_connections_for_testing("held-400"), 64u);
  // Another session's sandbox fetches meanwhile, again and again.
  for (int i = 0; i < 5; ++i) EXPECT_NE(get(target.url("/fetch"), "another-session").find("from the stand-in"), std::string::npos);
  // The greedy sandbox ends: its connections with it.
  release_sandbox_proxy_socket("held-400");
  for (int fd : held) {
    EXPECT_EQ(read_until(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(zv_testing::until([] { return sandbox_proxy_connections_for_testing("held-400") == 0; }));
  EXPECT_FALSE(fs::exists(greedy));
  release_sandbox_proxy_socket("another-session");
}

// A network of its own for this process (a new namespace; as an ordinary user, inside a user
// namespace where it is root), so addresses can be given to this machine's interfaces.
bool own_network() {
  if (::geteuid() == 0) return ::unshare(CLONE_NEWNET) == 0;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  const auto put = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
  };
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
         put("/proc/self/gid_map", fmt::format("0 {} 1", gid));
}

// Every connection a listener bound to all addresses (IPv4 and IPv6) was given so far.
std::size_t connections_taken(int listener) {
  std::size_t n = 0;
  for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

// What the proxy answers a CONNECT to `authority` on the entrance, up to its head's end.
std::string connect_answer(const fs::path& entrance, const std::string& authority) {
  const int fd = dial(entrance);
  if (fd < 0) return "<no entrance>";
  send_all(fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  std::string r = read_until(fd, "\r\n\r\n");
  if (!r.starts_with("HTTP/1.1 200")) r += read_until(fd);
  ::close(fd);
  return r;
}

// In a network of its own, this machine gets public-looking addresses on its loopback interface
// and a listener on all of them: each is refused by the program's proxy, in each form that
// reaches it, and one added while the proxy runs is refused at once.
// Runs a check that changes the machine's addresses in a process of its own, with a home of its
// own; the test fails with the problems it found, which it writes to standard error.
void expect_no_problems_apart(std::string (*problems_of)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems;
        {
          zv_testing::TempHome home;
          problems = problems_of();
          core::stop_background_threads();
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string own_addresses_problems() {
  std::string problems;
  const auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  if (!own_network()) return "no network namespace could be made: " + std::string(std::strerror(errno));
  for (const char* cmd : {"ip link set lo up", "ip addr add 11.22.33.44/32 dev lo", "ip -6 addr add 2a00:1:2:3::44/128 dev lo nodad"})
    if (std::system(cmd) != 0) return std::string("failed: ") + cmd;
  const core::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int zero = 0;
  ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  socklen_t len = sizeof any;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&any), &len) != 0)
    return "no listener on all addresses";
  const std::string port = std::to_string(ntohs(any.sin6_port));
  const auto stand_in = testing::use_proxy_loopback_ports({ntohs(any.sin6_port)});
  const auto entrance = sandbox_proxy_socket("own-addresses");
  if (!entrance) return "no entrance";

  // The listener answers through the proxy where the proxy may go (the tests' loopback port).
  const std::string reached = connect_answer(*entrance, "127.0.0.1:" + port);
  expect(reached.starts_with("HTTP/1.1 200 Connection established"), "the allowed loopback port: " + reached);
  // 11.22.33.44 is 0b16:212c.
  for (const std::string address : {"11.22.33.44", "2a00:1:2:3::44", "::ffff:11.22.33.44", "64:ff9b::b16:212c",
                                     "2002:b16:212c::1"}) {
    const std::string authority = address.find(':') == std::string::npos ? address + ":" + port : "[" + address + "]:" + port;
    const std::string r = connect_answer(*entrance, authority);
    expect(r.starts_with("HTTP/1.1 403 Forbidden\r\n") && r.find("目标地址不允许访问: " + address) != std::string::npos,
           authority + ": " + r);
  }
  const std::string plain = [&] {
    const int fd = dial(*entrance);
    send_all(fd, "GET http://11.22.33.44:" + port + "/ HTTP/1.1\r\nHost: 11.22.33.44\r\n\r\n");
    std::string r = read_until(fd);
    ::close(fd);
    return r;
  }();
  expect(plain.starts_with("HTTP/1.1 403 Forbidden\r\n") && plain.find("目标地址不允许访问: 11.22.33.44") != std::string::npos,
         "plain GET: " + plain);

  // Not yet this machine's: no route there, so the proxy tries and fails. Once it is: refused.
  const std::string before = connect_answer(*entrance, "11.22.33.55:" + port);
  expect(before.starts_with("HTTP/1.1 502"), "11.22.33.55 before it was added: " + before);
  if (std::system("ip addr add 11.22.33.55/32 dev lo") != 0) return problems + "failed to add 11.22.33.55";
  const std::string after = connect_answer(*entrance, "11.22.33.55:" + port);
  expect(after.starts_with("HTTP/1.1 403 Forbidden\r\n") && after.find("目标地址不允许访问: 11.22.33.55") != std::string::npos,
         "11.22.33.55 once added: " + after);

  const std::size_t taken = connections_taken(listener.get());
  expect(taken == 1, fmt::format("the listener was reached {} times, only through loopback expected", taken));
  release_sandbox_proxy_socket("own-addresses");
  return problems;
}

TEST(SandboxProxyDecision, RefusesTheMachinesOwnAddressesAsTheyAre) {
  ZV_REQUIRE_TOOL(std::system("ip -V >/dev/null 2>&1") == 0, "ip (iproute2)");
  expect_no_problems_apart(own_addresses_problems);
}

// A neighbour on a local network of this machine: a process in a network of its own at the other
// end of a veth pair (zvn1 there, zvn0 here), set up by the commands it is given, listening on all
// its addresses (IPv4 and IPv6).
constexpr const char* kNeighbour = R"(
import socket, subprocess, sys, time
while True:
    try:
        socket.if_nametoindex('zvn1')
        break
    except OSError:
        time.sleep(0.01)
for cmd in ['ip link set lo up'] + sys.argv[1:]:
    subprocess.run(cmd.split(), check=True)
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(('::', 0))
s.listen(16)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.close()
)";

// Whether a plain TCP connection to the address and port is accepted.
bool reaches(const std::string& address, int port) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (address.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  const core::UniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0;
}

// The neighbour, running while this lives, once this network (its own already, own_network) and
// the neighbour's are set up by their commands; `problem` says what went wrong otherwise.
class Neighbour {
 public:
  Neighbour(const std::vector<std::string>& its_commands, const std::vector<std::string>& our_commands) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      problem = "no pipe";
      return;
    }
    std::vector<std::string> argv{"unshare", "--net", "/usr/bin/python3", "-c", kNeighbour};
    argv.insert(argv.end(), its_commands.begin(), its_commands.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv("/usr/bin/unshare", args.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    const core::UniqueFd from_neighbour(out[0]);
    // unshare runs the script in the same process once its network is made.
    const auto in_its_own_network = [&] {
      std::error_code ec;
      return fs::read_symlink(fmt::format("/proc/{}/ns/net", pid_), ec) != fs::read_symlink("/proc/self/ns/net", ec) &&
             zv_testing::read_file(fmt::format("/proc/{}/comm", pid_)).starts_with("python3");
    };
    if (!zv_testing::until(in_its_own_network)) {
      problem = "the neighbour has no network of its own";
      return;
    }
    std::vector<std::string> ours{fmt::format("ip link add zvn0 type veth peer name zvn1 netns {}", pid_), "ip link set lo up"};
    ours.insert(ours.end(), our_commands.begin(), our_commands.end());
    for (const std::string& cmd : ours)
      if (std::system(cmd.c_str()) != 0) {
        problem = "failed: " + cmd;
        return;
      }
    std::string port_text;
    const bool listening = zv_testing::until([&] {
      pollfd p{from_neighbour.get(), POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 0) != 1 || ::read(from_neighbour.get(), &c, 1) != 1) return (p.revents & POLLHUP) != 0;
      if (c == '\n') return true;
      port_text += c;
      return false;
    });
    port = std::atoi(port_text.c_str());
    if (!listening || port <= 0) problem = "the neighbour did not say its port";
  }
  ~Neighbour() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;

  std::string authority(const std::string& address) const {
    return address.find(':') == std::string::npos ? address + ":" + std::to_string(port)
                                                  : "[" + address + "]:" + std::to_string(port);
  }

  int port = 0;
  std::string problem;

 private:
  pid_t pid_ = -1;
};

// What the proxy's entrance answers a CONNECT to each address at the neighbour's port: every
// problem it finds, given the answer it expects (its first bytes, and the refusal's text too for
// a 403).
struct ProxyAnswers {
  const fs::path& entrance;
  const Neighbour& neighbour;
  std::string& problems;
  void expect(const std::string& address, std::string_view starts) {
    const std::string r = connect_answer(entrance, neighbour.authority(address));
    const bool refusal = starts.starts_with("HTTP/1.1 403");
    if (!r.starts_with(starts) || (refusal && r.find("目标地址不允许访问: " + address) == std::string::npos))
      problems += neighbour.authority(address) + " (" + std::string(starts) + " expected): " + r + "\n";
  }
  void refused(const std::string& address) { expect(address, "HTTP/1.1 403 Forbidden\r\n"); }
};

// A neighbour on the local network of this machine's interface, on public addresses: 11.22.33.99
// of 11.22.33.0/24 and 2a00:1:2:3::99 of 2a00:1:2:3::/64. The test reaches it directly; the proxy
// refuses it in each form that reaches it, and the rest of both prefixes, while an address of no
// interface's prefix is tried (and fails: no route), and a prefix added while the proxy runs
// counts at once.
std::string neighbour_problems() {
  if (!own_network()) return "no network namespace could be made: " + std::string(std::strerror(errno));
  const Neighbour neighbour({"ip addr add 11.22.33.99/24 dev zvn1", "ip -6 addr add 2a00:1:2:3::99/64 dev zvn1 nodad", "ip link set zvn1 up"},
                            {"ip addr add 11.22.33.44/24 dev zvn0", "ip -6 addr add 2a00:1:2:3::44/64 dev zvn0 nodad", "ip link set zvn0 up"});
  if (!neighbour.problem.empty()) return neighbour.problem;
  std::string problems;
  // Reached directly, both ways: what the proxy refuses below is really there.
  if (!zv_testing::until([&] { return reaches("11.22.33.99", neighbour.port); })) problems += "the neighbour's IPv4 address is not reachable\n";
  if (!zv_testing::until([&] { return reaches("2a00:1:2:3::99", neighbour.port); })) problems += "the neighbour's IPv6 address is not reachable\n";

  const auto entrance = sandbox_proxy_socket("neighbour");
  if (!entrance) return problems + "no entrance";
  ProxyAnswers answers{*entrance, neighbour, problems};
  // 11.22.33.99 is 0b16:2163.
  for (const std::string address : {"11.22.33.99", "2a00:1:2:3::99", "2a00:1:2:3:ffff::1", "11.22.33.1", "::ffff:11.22.33.99",
                                     "64:ff9b::b16:2163", "2002:b16:2163::1"})
    answers.refused(address);
  // Past the prefixes: tried, and no route.
  for (const std::string address : {"11.22.34.99", "2a00:1:2:4::99"}) answers.expect(address, "HTTP/1.1 502");
  // A prefix the interface gains while the proxy runs counts from the next decision.
  if (std::system("ip addr add 11.22.40.1/24 dev zvn0") != 0) return problems + "failed to add 11.22.40.1/24";
  answers.refused("11.22.40.7");
  release_sandbox_proxy_socket("neighbour");
  return problems;
}

TEST(SandboxProxyDecision, RefusesTheNeighboursOnTheMachinesNetworks) {
  ZV_REQUIRE_TOOL(std::system("ip -V >/dev/null 2>&1") == 0, "ip (iproute2)");
  expect_no_problems_apart(neighbour_problems);
}

// Neighbours whose network comes from a route, not from an address's prefix: this machine has
// 11.22.33.44/32 and a DHCPv6-like 2a00:1:2:3::44/128 with the on-link route 2a00:1:2:3::/64, and
// a device route 8.8.8.0/24; the neighbour is 8.8.8.99 and 2a00:1:2:3::99 there. Each is refused
// in every form that reaches it, and a device route added while the proxy runs counts at once.
// What lies behind a gateway (11.99.0.0/16 via the neighbour) and what the default route reaches
// (here also the neighbour, which answers for 11.200.0.1 on the link) are not neighbours: tried,
// and reached.
std::string route_neighbour_problems() {
  if (!own_network()) return "no network namespace could be made: " + std::string(std::strerror(errno));
  const Neighbour neighbour({"ip addr add 8.8.8.99/24 dev zvn1", "ip -6 addr add 2a00:1:2:3::99/64 dev zvn1 nodad",
                             "ip addr add 11.99.0.5/32 dev lo", "ip addr add 11.200.0.1/32 dev lo", "ip link set zvn1 up",
                             "ip route add 11.22.33.44/32 dev zvn1"},
                            {"ip addr add 11.22.33.44/32 dev zvn0", "ip -6 addr add 2a00:1:2:3::44/128 dev zvn0 nodad",
                             "ip link set zvn0 up", "ip route add 8.8.8.0/24 dev zvn0", "ip -6 route add 2a00:1:2:3::/64 dev zvn0",
                             "ip route add 11.99.0.0/16 via 8.8.8.99", "ip route add default dev zvn0"});
  if (!neighbour.problem.empty()) return neighbour.problem;
  std::string problems;
  for (const char* address : {"8.8.8.99", "2a00:1:2:3::99", "11.99.0.5", "11.200.0.1"})
    if (!zv_testing::until([&] { return reaches(address, neighbour.port); })) problems += std::string(address) + " is not reachable\n";

  const auto entrance = sandbox_proxy_socket("route-neighbour");
  if (!entrance) return problems + "no entrance";
  ProxyAnswers answers{*entrance, neighbour, problems};
  // 8.8.8.99 is 0808:0863.
  for (const std::string address : {"8.8.8.99", "8.8.8.1", "2a00:1:2:3::99", "2a00:1:2:3:ffff::1", "::ffff:8.8.8.99",
                                     "64:ff9b::808:863", "2002:808:863::1"})
    answers.refused(address);
  for (const std::string address : {"11.99.0.5", "11.200.0.1"}) answers.expect(address, "HTTP/1.1 200 Connection established");
  if (std::system("ip route add 8.8.9.0/24 dev zvn0") != 0) return problems + "failed to add 8.8.9.0/24";
  answers.refused("8.8.9.7");
  // A point-to-point link (a VPN's tun or WireGuard device) has one neighbour, its peer: a route
  // without a gateway through it (a VPN's split default, 128.0.0.0/1) leads through that peer as
  // through a gateway, and refusing it would refuse every address the VPN carries.
  for (const char* cmd : {"ip tuntap add dev zvt0 mode tun", "ip link set zvt0 up", "ip addr add 10.77.0.2 peer 11.77.0.1 dev zvt0",
                          "ip route add 128.0.0.0/1 dev zvt0", "ip -6 route add 2a00:77::/32 dev zvt0"})
    if (std::system(cmd) != 0) return problems + "failed: " + cmd;
  for (const char* address : {"130.1.2.3", "2a00:77::1"})
    if (auto why = sandbox_proxy_refusal(address, 443)) problems += std::string(address) + " behind a point-to-point link was refused: " + *why + "\n";
  answers.refused("11.77.0.1");  // the peer itself
  release_sandbox_proxy_socket("route-neighbour");
  return problems;
}

TEST(SandboxProxyDecision, RefusesTheNetworksItsDeviceRoutesPutOnTheLink) {
  ZV_REQUIRE_TOOL(std::system("ip -V >/dev/null 2>&1") == 0, "ip (iproute2)");
  expect_no_problems_apart(route_neighbour_problems);
}

// A full-tunnel VPN on a device that is no point-to-point link (a tap, a WireGuard set up through
// a bridge) puts 0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1 and a default route on it without
// a gateway: the internet, not a network of neighbours. The public stand-ins behind it (the
// neighbour answers for them on the link) are reached through the proxy, up to a /7 and a /15;
// a /8 and a /16 are as narrow as a local network is, and refused, as the /24 and /64 neighbours
// beside them stay. An interface prefix that wide counts as its own address alone.
std::string full_tunnel_problems() {
  if (!own_network()) return "no network namespace could be made: " + std::string(std::strerror(errno));
  struct Case {
    const char* route;    // the device route here
    const char* address;  // the neighbour's address within it
    bool refused;
  };
  const Case cases[] = {
      {"0.0.0.0/1", "20.1.2.3", false},          {"128.0.0.0/1", "130.1.2.3", false},
      {"40.0.0.0/7", "41.1.2.3", false},         {"31.0.0.0/8", "31.1.2.3", true},
      {"8.8.8.0/24", "8.8.8.99", true},          {"::/1", "2a00:99::1", false},
      {"2a02::/15", "2a03::1", false},           {"2a01::/16", "2a01::1", true},
      {"2a00:1:2:3::/64", "2a00:1:2:3::99", true},
  };
  std::vector<std::string> its{"ip link set zvn1 up", "ip route add 11.22.33.44/32 dev zvn1",
                               "ip -6 route add 2a00:1:2:3::44/128 dev zvn1"};
  std::vector<std::string> ours{"ip addr add 11.22.33.44/32 dev zvn0", "ip -6 addr add 2a00:1:2:3::44/128 dev zvn0 nodad",
                                "ip link set zvn0 up", "ip -6 route add 8000::/1 dev zvn0", "ip route add default dev zvn0",
                                "ip -6 route add default dev zvn0", "ip addr add 44.0.0.1/7 dev lo",
                                "ip -6 addr add 2a04::1/15 dev lo nodad"};
  for (const Case& c : cases) {
    const bool v6 = std::string_view(c.address).find(':') != std::string_view::npos;
    its.insert(its.begin(), fmt::format("ip {}addr add {}/{} dev zvn1{}", v6 ? "-6 " : "", c.address, v6 ? 128 : 32, v6 ? " nodad" : ""));
    ours.push_back(fmt::format("ip {}route add {} dev zvn0", v6 ? "-6 " : "", c.route));
  }
  const Neighbour neighbour(its, ours);
  if (!neighbour.problem.empty()) return neighbour.problem;
  std::string problems;
  // Reached directly: what the proxy reaches or refuses below is really there.
  for (const Case& c : cases)
    if (!zv_testing::until([&] { return reaches(c.address, neighbour.port); })) problems += std::string(c.address) + " is not reachable\n";
  const auto entrance = sandbox_proxy_socket("full-tunnel");
  if (!entrance) return problems + "no entrance";
  ProxyAnswers answers{*entrance, neighbour, problems};
  for (const Case& c : cases) {
    if (c.refused) answers.refused(c.address);
    else answers.expect(c.address, "HTTP/1.1 200 Connection established");
  }
  for (const auto& [address, refused] : {std::pair{"44.0.0.1", true}, {"45.1.2.3", false}, {"2a04::1", true}, {"2a05::1", false}})
    if (sandbox_proxy_refusal(address, 443).has_value() != refused)
      problems += fmt::format("{} beside the interface's wide prefix: {} expected\n", address, refused ? "refused" : "allowed");
  release_sandbox_proxy_socket("full-tunnel");
  return problems;
}

TEST(SandboxProxyDecision, AFullTunnelsDeviceRoutesAreTheInternetNotANeighbourhood) {
  ZV_REQUIRE_TOOL(std::system("ip -V >/dev/null 2>&1") == 0, "ip (iproute2)");
  expect_no_problems_apart(full_tunnel_problems);
}

TEST(SandboxProxyEntrances, KeysAreOneNameOfTheirOwn) {
  zv_testing::TempHome home;
  const auto a = sandbox_proxy_socket("run-1");
  ASSERT_TRUE(a);
  EXPECT_EQ(sandbox_proxy_socket("run-1"), a);
  const auto b = sandbox_proxy_socket("run-2");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), b->parent_path());
  const auto shared = program_proxy_socket();
  ASSERT_TRUE(shared);
  EXPECT_NE(*shared, *a);
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
                                 std::string("a b"), std::string(65, 'k'), std::string("nul\0", 4)})
    EXPECT_FALSE(sandbox_proxy_socket(bad)) << bad;
  release_sandbox_proxy_socket("run-1");
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  release_sandbox_proxy_socket("run-1");  // twice: nothing
  release_sandbox_proxy_socket("run-2");
  EXPECT_FALSE(fs::exists(*b));
  EXPECT_TRUE(fs::exists(*shared));
}

// Death tests run this body again from the top in a fresh copy of the test program, and only
// their own statement: the folder comes to them in this variable, set by the first run.
constexpr const char* kFoldersVariable = "ZV_TEST_PROXY_FOLDERS";

// A sandbox may end before it is up (ended while it was being made), its entrance's name never
// taken away: the folder goes with the last entrance all the same, and comes back for the next.
// In a process of its own, whose proxy holds no other entrance.
TEST(SandboxProxyFolders, TheFolderGoesWithItsLastEntranceEndedBeforeItsSandboxWasUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string problems;
        {
          zv_testing::TempHome home;
          const auto first = sandbox_proxy_socket("made-1");
          const auto second = sandbox_proxy_socket("made-2");
          if (!first || !second) problems += "no entrances\n";
          const fs::path folder = first ? first->parent_path() : fs::path();
          release_sandbox_proxy_socket("made-1");
          if (first && !fs::is_directory(folder)) problems += "the folder went while another entrance had its name there\n";
          release_sandbox_proxy_socket("made-2");
          if (first && fs::exists(folder)) problems += "the folder stayed with no entrance in it\n";
          const auto next = sandbox_proxy_socket("made-3");
          if (!next || !fs::exists(*next)) problems += "no entrance after the folder went\n";
          // One that came up gives its name up itself; the folder goes with the last one either way.
          const auto slow = sandbox_proxy_socket("made-4");
          unlink_sandbox_proxy_socket("made-3");
          if (next && !fs::is_directory(next->parent_path())) problems += "the folder went while a slow entrance had its name there\n";
          release_sandbox_proxy_socket("made-3");
          release_sandbox_proxy_socket("made-4");
          if (next && slow && fs::exists(next->parent_path())) problems += "the folder outlived its last entrance\n";
          core::stop_background_threads();
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SandboxProxyFolders, AKilledProgramsFolderGoesWhenTheNextProxyStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<zv_testing::TempDir> made;
  if (!std::getenv(kFoldersVariable)) {
    made.emplace("proxy-folders");
    ::setenv(kFoldersVariable, made->path().c_str(), 1);
  }
  const fs::path base = std::getenv(kFoldersVariable);
  const auto start_proxy_in_base = [&] {
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    return sandbox_proxy_socket("k").has_value();
  };
  const fs::path live = base / ("zelvik-net-" + std::to_string(::getpid()));  // this process: alive
  const fs::path not_a_folder = base / ("zelvik-net-" + std::to_string(zv_testing::ended_pid()));
  const fs::path other_name = base / "zelvik-net-leftover";
  if (made) {
    fs::create_directories(live);
    zv_testing::write_file(live / "kept", "x");
    zv_testing::write_file(not_a_folder, "a file of that name");
    fs::create_directories(other_name);
    if (::geteuid() == 0) {  // a folder of a process that is gone, but another user's
      const fs::path theirs = base / ("zelvik-net-" + std::to_string(zv_testing::ended_pid()));
      fs::create_directories(theirs);
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
  }
  const auto proxy_folders = [&] {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(base)) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<fs::path> before = proxy_folders();

  // A program whose proxy runs is killed: its folder, with its socket, stays behind.
  EXPECT_EXIT(
      {
        if (start_proxy_in_base()) ::raise(SIGKILL);
        std::exit(1);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  fs::path killed;
  if (made) {  // not in the second death test's run
    std::vector<fs::path> left = proxy_folders();
    std::erase_if(left, [&](const fs::path& p) { return std::find(before.begin(), before.end(), p) != before.end(); });
    ASSERT_EQ(left.size(), 1u);
    killed = left[0];
    EXPECT_TRUE(fs::exists(killed / "s-k.sock"));
  }

  // The next program's proxy removes it when it starts, and its own when it stops.
  EXPECT_EXIT(
      {
        if (!start_proxy_in_base()) std::exit(1);
        core::stop_background_threads();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(proxy_folders(), before) << "only the killed program's folder went";
  EXPECT_TRUE(fs::exists(live / "kept"));
  ::unsetenv(kFoldersVariable);
}

}  // namespace
}  // namespace sandbox
