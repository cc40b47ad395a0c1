#pragma once
// The fake iLink interface and CDN of tests/fixtures/relay/wechat_fake.mjs as a child process on
// 127.0.0.1 with TLS of a throw-away authority; while it lives the TLS environment trusts that
// authority and the connectors' environment downloads images from its CDN. Its stdout lines are
// collected; closing its stdin ends it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connectors/env.hpp"
#include "connectors/node_fake_test_support.hpp"
#include "connectors/wechat_api.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "net/tls_env.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls.hpp"
#include "testing/wait.hpp"

namespace connectors::testing {

class WechatFake {
 public:
  WechatFake(const zv_testing::TempDir& dir, const core::Json& script) {
    auto certs = zv_testing::make_test_certificates(dir.path());
    const auto script_file = dir.path() / "script.json";
    zv_testing::write_file(script_file, script.dump());
    auto child = spawn_node_fake("wechat_fake.mjs", certs, script_file);
    EXPECT_GT(child.pid, 0) << "the fake did not start: " << child.error;
    pid_ = child.pid;
    stdin_ = std::move(child.stdin_fd);
    out_ = std::move(child.stdout_fd);
    // The reader keeps the pipe from filling; find() drains it too, so a line the fake wrote
    // before it answered is seen once the answer is in.
    reader_ = std::thread([this] {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (!drain_locked()) break;
        }
        pollfd p{out_.get(), POLLIN, 0};
        ::poll(&p, 1, 20);
      }
    });
    EXPECT_TRUE(child.pid <= 0 || zv_testing::until([&] { return !find("ready").empty(); }))
        << "the fake did not start: " << no_ready_line("wechat_fake.mjs");
    auto r = find("ready");
    if (!r.empty()) port_ = static_cast<int>(r[0].as_int());
    trust_.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = certs.ca_file.string()});
    cdn_.emplace(connectors_env, install_connectors_env, ConnectorsEnv{.wechat_cdn_base = base() + "/c2c"});
  }
  ~WechatFake() {
    if (pid_ > 0) {
      stdin_.reset();  // the fake ends, and with it the reader
      int status = 0;
      if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    }
    reader_.join();
    out_.reset();
  }
  WechatFake(const WechatFake&) = delete;
  WechatFake& operator=(const WechatFake&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<core::Json> find(const std::string& key) {
    std::lock_guard lock(mu_);
    drain_locked();
    std::vector<core::Json> out;
    for (const auto& l : lines_)
      if (const core::Json* v = l.find(key)) out.push_back(*v);
    return out;
  }
  // The requests of one path, in order.
  std::vector<core::Json> requests(const std::string& path) {
    std::vector<core::Json> out;
    for (auto& h : find("http"))
      if (h.find("path")->as_string() == path) out.push_back(h);
    return out;
  }
  // The JSON bodies of those requests.
  std::vector<core::Json> bodies(const std::string& path) {
    std::vector<core::Json> out;
    for (auto& r : requests(path)) out.push_back(core::parse_json(r.find("body")->as_string()).value_or(core::Json()));
    return out;
  }
  // The paths of every request, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& h : find("http")) out.push_back(h.find("path")->as_string());
    return out;
  }

 private:
  // Reads what the pipe holds now; false once the fake has gone.
  bool drain_locked() {
    for (;;) {
      int avail = 0;
      if (ioctl(out_.get(), FIONREAD, &avail) != 0) return false;
      if (avail == 0) {
        pollfd p{out_.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) continue;  // came in meanwhile
        return !(p.revents & POLLHUP);  // the fake has gone
      }
      char tmp[65536];
      const ssize_t n = ::read(out_.get(), tmp, std::min<std::size_t>(sizeof tmp, static_cast<std::size_t>(avail)));
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        if (auto j = core::parse_json(buf_.substr(0, nl))) lines_.push_back(std::move(*j));
        buf_.erase(0, nl + 1);
      }
    }
  }

  pid_t pid_ = -1;
  core::UniqueFd stdin_;
  core::UniqueFd out_;
  std::string buf_;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<core::Json> lines_;
  // The fake's authority trusted and its CDN used while it lives.
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> trust_;
  std::optional<zv_testing::ScopedInstall<ConnectorsEnv>> cdn_;
};

inline core::Json answers(std::initializer_list<core::Json> list) { return core::Json(core::JsonArray(list)); }
inline core::Json ok(core::Json body) { return core::Json::object({{"status", 200}, {"body", std::move(body)}}); }
inline core::Json status(int code, core::Json body) { return core::Json::object({{"status", code}, {"body", std::move(body)}}); }

}  // namespace connectors::testing
