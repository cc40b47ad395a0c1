#pragma once
// A fake platform server of tests/fixtures/relay as a child process (Node, TLS with a throw-away
// authority, played from a JSON script): its stdout lines are collected as JSON, closing its
// stdin ends it. For the connector tests and benchmarks (ZV_NODE defined).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "net/tls_env.hpp"
#include "relay/connection.hpp"
#include "relay/connector.hpp"
#include "relay/env_test_support.hpp"
#include "relay/log.hpp"
#include "relay/registry.hpp"
#include "relay/run.hpp"
#include "relay/text.hpp"
#include "testing/child_process.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/source_tree.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls.hpp"
#include "testing/wait.hpp"

namespace connectors {

// A fake of tests/fixtures/relay under node, serving TLS with the certificates and playing the
// script file, its stdin and stdout on pipes; its error says why it did not start.
inline zv_testing::ChildProcess spawn_node_fake(const std::string& fake_name, const zv_testing::TestCertificates& certs,
                                                const std::filesystem::path& script_file) {
  auto fake = zv_testing::find_source_file("tests/fixtures/relay/" + fake_name);
  if (!fake) {
    zv_testing::ChildProcess none;
    none.error = fake.error().message;
    return none;
  }
  return zv_testing::spawn_child({ZV_NODE, fake->string(), "--cert", certs.cert_file.string(), "--key",
                                  certs.key_file.string(), "--script", script_file.string()},
                                 true);
}

// Why a fake that printed no ready line did not start.
inline std::string no_ready_line(const std::string& fake_name) {
  return fmt::format("{} tests/fixtures/relay/{} printed no ready line within {} s (its stderr is above)", ZV_NODE,
                     fake_name, std::chrono::duration_cast<std::chrono::seconds>(zv_testing::kWaitLimit).count());
}

// A step of a fake's script: wait until n frames of that type have come.
inline core::Json wait_for(const char* type, int n) {
  return core::Json::object({{"wait", core::Json::object({{"type", type}, {"count", n}})}});
}

class NodeFake {
 public:
  NodeFake(const zv_testing::TempDir& dir, const std::string& fake_name, const core::Json& script) {
    auto certs = zv_testing::make_test_certificates(dir.path());
    ca_ = certs.ca_file.string();
    const auto script_file = dir.path() / "script.json";
    zv_testing::write_file(script_file, script.dump());
    auto child = spawn_node_fake(fake_name, certs, script_file);
    if (child.pid < 0) {
      start_error_ = child.error;
      return;
    }
    pid_ = child.pid;
    stdin_ = std::move(child.stdin_fd);
    reader_ = std::thread([this, fd = std::move(child.stdout_fd)]() mutable {
      std::string buf;
      char tmp[4096];
      for (;;) {
        const ssize_t n = read(fd.get(), tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          auto j = core::parse_json(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          if (!j) continue;
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(*j));
          changed_.notify_all();
        }
      }
      fd.reset();
    });
    zv_testing::until([&] { return !find("ready").empty(); });
    auto r = find("ready");
    if (!r.empty()) port_ = static_cast<int>(r[0].as_int());
    else start_error_ = no_ready_line(fake_name);
  }
  NodeFake(const NodeFake&) = delete;
  NodeFake& operator=(const NodeFake&) = delete;
  ~NodeFake() {
    if (pid_ <= 0) return;
    stdin_.reset();
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    reader_.join();
  }
  bool ready() const { return port_ > 0; }
  // Why it is not ready: what it looked for and where, or what node did.
  const std::string& start_error() const { return start_error_; }
  // One line on the fake's stdin (a connection's {"go": n} action goes on at the n-th; the
  // WeChat fake takes commands).
  void say(const std::string& line = "") {
    const std::string text = line + "\n";
    if (::write(stdin_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "the fake's stdin is closed";
  }
  void go() { say(); }
  // Blocks until `done` holds for the lines printed so far (looked at as each one comes); false
  // when it did not within the limit.
  bool wait_lines(const std::function<bool(const std::vector<core::Json>&)>& done,
                  std::chrono::milliseconds limit = zv_testing::kWaitLimit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return done(lines_); });
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& ca() const { return ca_; }
  // The values of every line that has that key.
  std::vector<core::Json> find(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<core::Json> out;
    for (const auto& l : lines_)
      if (const core::Json* v = l.find(key)) out.push_back(*v);
    return out;
  }

 private:
  pid_t pid_ = -1;
  core::UniqueFd stdin_;
  int port_ = 0;
  std::string start_error_;
  std::string ca_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<core::Json> lines_;
};

// The relay's side of a link, keeping what the link reported: its deliveries (and how many at a
// time), its connection changes and errors; its log lines go to the relay log under the
// platform-wide key, and its waits are the relay environment's. With `gone` set it takes nothing,
// as a relay whose run has ended.
class FakeHost final : public relay::RelayHost {
 public:
  bool deliver(std::vector<relay::RemoteIncomingMessage> ms) override {
    std::lock_guard lock(mu);
    if (gone) return false;
    deliveries.push_back(ms.size());
    for (auto& m : ms) delivered.push_back(std::move(m));
    return true;
  }
  void connected(bool up, const std::string& text) override {
    std::lock_guard lock(mu);
    ups.push_back(up ? "up:" + text : "down");
  }
  void error(const std::string& text) override {
    std::lock_guard lock(mu);
    errors.push_back(text);
  }
  void log(const std::string& direction, const std::string& text, const std::string& status) override {
    relay::append_relay_log(relay::kLegacyKey, direction, {}, {}, {}, text, status);
  }
  void ignored(const std::string& text) override {
    relay::count_ignored_message(relay::kLegacyKey);
    log("incoming", text, "ignored");
  }
  void wait(std::chrono::milliseconds length) override { relay::relay_env()->wait(length, token); }
  const core::CancelToken& cancel() const override { return token; }
  bool has_error(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& e : errors)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  std::mutex mu;
  std::vector<relay::RemoteIncomingMessage> delivered;
  std::vector<std::size_t> deliveries;
  std::vector<std::string> ups;
  std::vector<std::string> errors;
  bool gone = false;
  core::CancelSource source;
  core::CancelToken token = source.token();
};

// The connector's link run on the connection core until it ends (a give-up or the host's stop).
inline void run_link(relay::Connector& connector, const relay::RelayRunContext& ctx, relay::RelayHost& host) {
  relay::run_connector_link(connector, ctx, host);
}

// A whole relay run on the connector, with a chat turn that answers `reply` at once, until done()
// holds; what the turns were asked.
inline std::vector<std::string> run_relay_until(const relay::RelayRunContext& ctx, std::shared_ptr<relay::Connector> connector,
                                                const std::string& reply, const std::function<bool()>& done) {
  std::mutex mu;
  std::vector<std::string> asked;
  const auto turn = relay::testing::use_relay_turn([&](const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions&) {
    {
      std::lock_guard lock(mu);
      asked.push_back(req.content);
    }
    return relay::testing::answered_turn(reply, "s1");
  });
  core::CancelSource stop;
  auto task = relay::launch_relay_run(ctx, std::move(connector), stop.token());
  zv_testing::until(done);
  stop.cancel();
  task->abort_and_wait();  // its last saves land in this test's home, not after it
  task.reset();
  std::lock_guard lock(mu);
  return asked;
}

// The milliseconds since 1970 now, as a platform stamps a message just sent.
inline std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A connector's loop against its fake platform: the fake played from a script with its authority
// trusted, the link run on a thread of its own until the test stops it, and whole relay runs on
// the connector. Each platform's fixture names its platform and the app id its fake knows.
template <class Fake, class Link>
class LinkLoopTest : public ::testing::Test {
 protected:
  LinkLoopTest(std::string_view folder, relay::Platform platform, std::string app_id)
      : dir(folder), platform_(platform), app_id_(std::move(app_id)) {}

  // A run of the one legacy connection on the fake.
  relay::RelayRunContext context(const Fake& on) const {
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.platform = platform_;
    ctx.app_id = app_id_;
    ctx.secret = "the-app-secret";
    ctx.base_url = on.base();
    return ctx;
  }

  // The fake on the script, trusted by the links' TLS.
  void serve(const core::Json& script) {
    fake = std::make_unique<Fake>(dir, script);
    trust_.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = fake->ca()});
  }
  // The fake on the script and the link running against it.
  void start(const core::Json& script) {
    serve(script);
    running = std::async(std::launch::async, [this, ctx = context(*fake)] { run_link(connector, ctx, host); });
  }
  // A stop ends the loop at once, whatever it waits on.
  void stop_and_expect_prompt_end() {
    host.source.cancel();
    EXPECT_EQ(running.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  }
  void TearDown() override {
    host.source.cancel();
    if (running.valid()) running.wait();
  }

  // The HTTP requests the fake had whose path `pick` chooses.
  std::vector<core::Json> requests_to(const std::function<bool(const std::string&)>& pick) {
    std::vector<core::Json> out;
    for (const auto& h : fake->find("http"))
      if (pick(h.find("url")->as_string())) out.push_back(h);
    return out;
  }
  // A whole relay run in chat mode for the one allowed sender, each turn answering "收到：你好",
  // until the fake has had a request that `is_reply` picks; what the turns were asked.
  std::vector<std::string> relay_until_reply(const std::string& sender,
                                             const std::function<bool(const std::string&)>& is_reply) {
    auto ctx = context(*fake);
    ctx.relay_mode = "chat";
    ctx.senders.allowed_senders = {sender};
    ctx.started_at = std::chrono::system_clock::now() - std::chrono::seconds(5);
    return run_relay_until(ctx, std::make_shared<Link>(), "收到：你好", [&] { return !requests_to(is_reply).empty(); });
  }

  zv_testing::TempHome home;
  zv_testing::TempDir dir;
  std::unique_ptr<Fake> fake;
  FakeHost host;
  Link connector;
  std::future<void> running;
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> trust_;  // the fake's authority, while it serves

 private:
  relay::Platform platform_;
  std::string app_id_;
};

// What a link must have said of a peer address it refused: the handshake's failure with its
// reason, and never that it connected.
inline void expect_refused_peer(FakeHost& host, const std::string& handshake_failed, const std::string& url) {
  EXPECT_TRUE(host.has_error(handshake_failed)) << url;
  EXPECT_TRUE(host.has_error("不安全") || host.has_error("不允许访问")) << url;
  std::lock_guard lock(host.mu);
  for (const auto& u : host.ups) EXPECT_EQ(u, "down") << url;
}

}  // namespace connectors
