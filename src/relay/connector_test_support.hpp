#pragma once
// A connector that talks to no platform, for tests, benchmarks and the browser tests: messages
// are pushed to it (in process, or as JSON files in an inbox folder), and its replies are kept.
// Defined here whole, so only what includes it holds it: the tests, the benchmarks and the test
// module (which installs it in a test run that asks for it), never the program.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "relay/connection.hpp"
#include "relay/connector.hpp"
#include "relay/platform.hpp"
#include "relay/text.hpp"

namespace relay {

class TestConnector final : public Connector {
 public:
  struct Sent {
    std::string registry_key;
    std::string chat_id;
    std::string message_id;
    std::string text;
    std::string reply_target;
    std::string send_id;
  };

  inline std::unique_ptr<Link> make_link(const RelayRunContext& ctx) override;
  std::string new_send_id() override {
    std::lock_guard lock(mu_);
    return "send-" + std::to_string(++send_ids_);
  }
  core::Status send_reply(const RelayRunContext& ctx, const RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override {
    namespace fs = std::filesystem;
    std::lock_guard lock(mu_);
    if (fail_sends_ > 0) {
      --fail_sends_;
      return core::fail("测试发送失败");
    }
    sent_.push_back(Sent{ctx.registry_key, to.chat_id, to.message_id, text, to.reply_target, send_id});
    cv_.notify_all();
    if (on_sent_) on_sent_(sent_.back());
    // The browser tests read replies from a file beside the inbox.
    const fs::path out = core::settings_dir() / "relay_test_outbox.jsonl";
    if (fs::exists(core::settings_dir() / "relay_test_inbox")) {
      core::Json line = core::Json::object({{"registry_key", ctx.registry_key}, {"chat_id", to.chat_id}, {"text", text}});
      auto old = core::read_store_file(out);
      std::string all = old && *old ? **old : std::string();
      (void)core::write_file_atomically(out, all + line.dump() + "\n");
    }
    return {};
  }
  core::Result<std::string> fetch_image(const RelayRunContext&, const std::string& ref) override {
    std::lock_guard lock(mu_);
    if (auto it = images_.find(ref); it != images_.end()) return it->second;
    return core::fail("图片已失效，无法重新获取");
  }
  core::Result<OnboardProof> prove_credentials(const PlatformRow&, const std::string& base_url, const std::string&,
                                               const std::string& secret) override {
    std::lock_guard lock(mu_);
    proved_.push_back(secret);
    if (proof_error_) return core::fail(*proof_error_);
    return OnboardProof{base_url + "/ws?ticket=t-1", std::string("conn-1"), std::string("svc-1")};
  }
  core::Result<QrCode> qr_login_start(const std::string& base_url) override {
    return QrCode{base_url + "/qr/test", "ticket-1"};
  }
  core::Result<QrLogin> qr_login_confirm(const std::string&, const std::string& ticket) override {
    if (ticket != "ticket-1") return core::fail("二维码已过期");
    return QrLogin{"bot-token-1", "bot-1", "owner-1", ""};
  }

  // Queues a message for the run of that registry key (taken when the run looks next).
  void push(const std::string& registry_key, RemoteIncomingMessage m) {
    std::lock_guard lock(mu_);
    inbox_[registry_key].push_back(std::move(m));
    cv_.notify_all();
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Runs in each send the platform took, after it is kept (under the connector's lock).
  void on_sent(std::function<void(const Sent&)> hook) {
    std::lock_guard lock(mu_);
    on_sent_ = std::move(hook);
  }
  // The next n sends fail.
  void fail_sends(int n) {
    std::lock_guard lock(mu_);
    fail_sends_ = n;
  }
  // What prove_credentials answers: an error text, or success.
  void set_proof_error(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    proof_error_ = std::move(error);
  }
  std::vector<std::string> proved_secrets() {
    std::lock_guard lock(mu_);
    return proved_;
  }
  void set_connects(bool connects) {
    std::lock_guard lock(mu_);
    connects_ = connects;
  }
  // The loop runs but never reports a connection.
  void set_silent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
    cv_.notify_all();
  }
  // Waits until n replies were sent, or the timeout.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }
  // Waits until runs have taken n pushed messages into their queues, or the timeout.
  bool wait_delivered(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return delivered_ >= n; });
  }
  // The bytes fetch_image answers for a ref (an image a message holds only by its ref).
  void set_image(const std::string& ref, std::string bytes) {
    std::lock_guard lock(mu_);
    images_[ref] = std::move(bytes);
  }

 private:
  class TestLink;
  // One run's link: waits for pushes (or the cancel) and hands them over.
  void pump(const RelayRunContext& ctx, RelayHost& host) {
    std::deque<RemoteIncomingMessage> batch;
    {
      std::unique_lock lock(mu_);
      // Files in the inbox folder are looked for every 50 ms.
      cv_.wait_for(lock, std::chrono::milliseconds(50),
                   [&] { return host.cancel().cancelled() || !inbox_[ctx.registry_key].empty(); });
      // A stopping run leaves what was pushed to the run started after it.
      if (host.cancel().cancelled()) return;
      batch.swap(inbox_[ctx.registry_key]);
    }
    // What was pushed since the last look is one delivery, as a platform's frame or poll is.
    if (!batch.empty()) {
      const std::size_t n = batch.size();
      if (!host.deliver(std::vector<RemoteIncomingMessage>(std::make_move_iterator(batch.begin()),
                                                           std::make_move_iterator(batch.end()))))
        return;
      std::lock_guard lock(mu_);
      delivered_ += n;
      cv_.notify_all();
    }
    if (!host.cancel().cancelled()) take_inbox_files(ctx.registry_key, host);
  }
  // Files <settings>/relay_test_inbox/<registry key>/*.json, each one message object; taken in
  // name order and removed. A file that is not yet one whole object is left for the next look: a
  // writer that writes in place may be half-way, and removing it lost the message for good.
  static void take_inbox_files(const std::string& key, RelayHost& host) {
    namespace fs = std::filesystem;
    const fs::path dir = core::settings_dir() / "relay_test_inbox" / key;
    auto names = core::list_dir_names(dir);
    if (!names) return;
    std::sort(names->begin(), names->end());
    for (const auto& n : *names) {
      if (!n.ends_with(".json")) continue;
      const fs::path p = dir / n;
      auto text = core::read_store_file(p);
      if (!text || !*text) continue;
      auto j = core::parse_json(**text);
      if (!j || !j->is_object()) continue;
      std::error_code ec;
      fs::remove(p, ec);
      auto str = [&](const char* k) {
        const core::Json* v = j->find(k);
        return v && v->is_string() ? v->as_string() : std::string();
      };
      RemoteIncomingMessage m;
      m.message_id = str("message_id");
      m.event_id = str("event_id");
      m.chat_id = str("chat_id");
      m.text = str("text");
      m.sender_id = str("sender_id");
      host.deliver_one(std::move(m));
    }
  }

  std::map<std::string, std::string> images_;
  std::uint64_t send_ids_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<RemoteIncomingMessage>> inbox_;
  std::vector<Sent> sent_;
  std::size_t delivered_ = 0;
  int fail_sends_ = 0;
  std::function<void(const Sent&)> on_sent_;
  std::optional<std::string> proof_error_;
  std::vector<std::string> proved_;
  bool connects_ = true;
  bool silent_ = false;
};

// The link is up at once (unless the test refuses it, or keeps it silent until the stop); each
// step hands over what was pushed.
class TestConnector::TestLink final : public Link {
 public:
  TestLink(TestConnector& c, const RelayRunContext& ctx) : c_(c), ctx_(ctx) {}
  ~TestLink() override {
    if (cancel_) cancel_->remove_callback(cancel_id_);
  }
  core::Result<std::string> open(RelayHost& host) override {
    if (!cancel_) {
      cancel_ = host.cancel();
      cancel_id_ = cancel_->on_cancel([this] {
        std::lock_guard lock(c_.mu_);
        c_.cv_.notify_all();
      });
    }
    std::unique_lock lock(c_.mu_);
    if (!c_.connects_) return core::fail("测试连接被拒绝", kGiveUp);
    c_.cv_.wait(lock, [&] { return host.cancel().cancelled() || !c_.silent_; });
    if (host.cancel().cancelled()) return core::fail("");
    return std::string("测试连接已建立");
  }
  LinkStep next(RelayHost& host) override {
    c_.pump(ctx_, host);
    return host.cancel().cancelled() ? LinkStep::cancelled() : LinkStep::handled();
  }
  void close(bool) override {}
  const BackoffPolicy& backoff() const override { return policy_; }
  LinkKind kind() const override { return row_of(ctx_.platform).link; }

 private:
  TestConnector& c_;
  const RelayRunContext& ctx_;
  BackoffPolicy policy_{[](std::uint32_t) { return std::chrono::milliseconds(50); }, nullptr, "", std::chrono::minutes(1)};
  std::optional<core::CancelToken> cancel_;
  std::uint64_t cancel_id_ = 0;
};

inline std::unique_ptr<Link> TestConnector::make_link(const RelayRunContext& ctx) {
  return std::make_unique<TestLink>(*this, ctx);
}

// A test connector registered for all three platforms.
inline std::shared_ptr<TestConnector> install_test_connector() {
  auto c = std::make_shared<TestConnector>();
  for (const PlatformRow& row : platform_rows()) register_connector(row.id, c);
  return c;
}

}  // namespace relay
