// Relay figures: the incoming pipeline end to end on the test connector (10,000 messages over 100
// chats, a turn that answers at once, real store saves and log appends); append_relay_log
// latency; compaction of a 6 MiB log; a conversation-store save with 4,000 seen ids and 200 chats
// of 17 entries; the resident memory of 20 idle per-role relays; and, against a platform stand-in
// that answers each reply as an HTTP POST on 127.0.0.1, message-to-reply latency and 200 messages
// from 20 senders, beside the same turns and POSTs made directly. Run by hand: bench_relay.

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "net/http.hpp"
#include "relay/connector.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/registry.hpp"
#include "relay/service.hpp"
#include "relay/stores.hpp"
#include "relay/test_connector.hpp"
#include "settings/credentials.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ms_since;
using bench::rss_kib;

void bind_role(const std::string& role) {
  relay::RemoteCharacterBinding b;
  b.character_id = role;
  b.platform = "feishu";
  b.app_id = "app";
  b.encrypted_app_secret = *settings::encrypt_secret_v2("secret");
  b.allowed_senders = {"u"};
  (void)relay::upsert_remote_binding(b);
}

chat::ChatReply instant(const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
  chat::ChatReply out;
  out.ok = true;
  out.data = chat::ChatAssistantResponse{};
  out.data->reply = "ok:" + r.content;
  out.data->session_id = "s";
  return out;
}

void pipeline(const std::shared_ptr<relay::TestConnector>& c) {
  bind_role("bench");
  relay::set_relay_turn(instant);
  auto st = relay::start_remote_relay(nullptr, relay::StartRemoteRelayRequest{"bench", std::nullopt});
  if (!st) {
    std::printf("start failed: %s\n", st.error().message.c_str());
    return;
  }
  const int n = 10000;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    relay::RemoteIncomingMessage m;
    m.message_id = fmt::format("m{}", i);
    m.chat_id = fmt::format("c{}", i % 100);
    m.text = fmt::format("消息 {}", i);
    m.sender_id = "u";
    c->push("bench", std::move(m));
  }
  const bool all = c->wait_sent(n, std::chrono::minutes(5));
  const double ms = ms_since(t0);
  std::printf("pipeline: %zu replies for %d messages over 100 chats in %.0f ms: %.0f messages/s%s\n", c->sent().size(), n,
              ms, n / (ms / 1000.0), all ? "" : " (timed out)");
  relay::stop_role_relay("bench");
  relay::set_relay_turn(nullptr);
}

void appends() {
  std::vector<double> v;
  for (int i = 0; i < 5000; ++i) {
    const auto t0 = Clock::now();
    relay::append_relay_log("bench", "incoming", std::string("c1"), fmt::format("m{}", i), {}, "一条用于计时的消息预览", "received");
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  std::printf("append_relay_log: median %.3f ms, p99 %.3f ms, max %.3f ms over 5000\n", v[v.size() / 2], v[v.size() * 99 / 100],
              v.back());

  // A file just under the limit; the next append compacts it.
  std::vector<double> c;
  for (int run = 0; run < 10; ++run) {
    std::string text;
    const std::string line = std::string(150, 'x') + "\n";
    while (text.size() + line.size() < relay::kRelayLogCompactBytes) text += line;
    std::ofstream(relay::relay_log_file_path(), std::ios::trunc) << text;
    const auto t0 = Clock::now();
    relay::append_relay_log("bench", "system", {}, {}, {}, std::string(200, 'y'), "s");
    c.push_back(ms_since(t0));
  }
  std::sort(c.begin(), c.end());
  std::printf("compaction of a 6 MiB file (in the append that crosses it): median %.1f ms, max %.1f ms over 10\n",
              c[c.size() / 2], c.back());
}

void store_save() {
  relay::RemoteConversationContext ctx;
  for (int i = 0; i < 4000; ++i) relay::remember_seen_message_id(ctx, fmt::format("om_{:016x}", i * 7919));
  for (int c = 0; c < 200; ++c) {
    auto& h = ctx.histories[fmt::format("oc_chat_{}", c)];
    for (int e = 0; e < 17; ++e) h.push_back({e % 2 ? "assistant" : "user", std::string(120, 'a' + e % 26)});
    ctx.session_ids[fmt::format("oc_chat_{}", c)] = fmt::format("sess-{}", c);
  }
  std::vector<double> v;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    (void)relay::save_conversation_store(ctx, "chat", "bench", "feishu");
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  std::printf("store save (4000 seen ids, 200 chats of 17): median %.1f ms, max %.1f ms over 30\n", v[v.size() / 2], v.back());
}

void idle_relays() {
  relay::set_relay_turn(instant);
  for (int i = 0; i < 20; ++i) bind_role(fmt::format("idle{}", i));
  const long before = rss_kib();
  for (int i = 0; i < 20; ++i) (void)relay::start_remote_relay(nullptr, relay::StartRemoteRelayRequest{fmt::format("idle{}", i), std::nullopt});
  const long after = rss_kib();
  std::printf("20 idle relays: resident %ld KiB before, %ld KiB after: +%.1f MiB\n", before, after, (after - before) / 1024.0);
  relay::stop_all_relays_and_clear();
  relay::set_relay_turn(nullptr);
}

// A platform whose reply call is an HTTP POST to a stand-in on 127.0.0.1 that answers at once;
// messages are pushed to it in the process.
class HttpReplyConnector final : public relay::Connector {
 public:
  explicit HttpReplyConnector(std::string url) : url_(std::move(url)), client_(net::HttpOptions{}) {}
  void run(const relay::RelayRunContext&, relay::LoopHost& host) override {
    const auto& cancel = host.cancel();
    const auto id = cancel.on_cancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    host.connected(true, "bench");
    for (;;) {
      relay::RemoteIncomingMessage m;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return cancel.cancelled() || !q_.empty(); });
        if (cancel.cancelled()) break;
        m = std::move(q_.front());
        q_.pop_front();
      }
      if (!host.deliver(std::move(m))) break;
    }
    cancel.remove_callback(id);
  }
  core::Status send_reply(const relay::RelayRunContext&, const relay::RemoteIncomingMessage& to, const std::string& text) override {
    return post(to.message_id, text);
  }
  core::Status post(const std::string& id, const std::string& text) const {
    net::HttpRequest r;
    r.method = "POST";
    r.url = url_;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = fmt::format(R"({{"message_id":"{}","text":{}}})", id, core::json_quote(text));
    ZV_TRY(resp, client_.send(r));
    if (resp->status != 200) return core::fail(fmt::format("HTTP {}", resp->status));
    return {};
  }
  core::Result<relay::OnboardProof> prove_credentials(const std::string&, const std::string&, const std::string&,
                                                      const std::string&) override {
    return relay::OnboardProof{};
  }
  core::Result<relay::QrCode> qr_login_start(const std::string&) override { return core::fail("no"); }
  core::Result<relay::QrLogin> qr_login_confirm(const std::string&, const std::string&) override { return core::fail("no"); }
  void push(relay::RemoteIncomingMessage m) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(m));
    cv_.notify_all();
  }

 private:
  std::string url_;
  net::HttpClient client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<relay::RemoteIncomingMessage> q_;
};

// What the stand-in has been sent: the message ids replied to, in order.
struct StandIn {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  zv_testing::TestServer server{[this](const std::string& req) -> std::optional<std::string> {
    const auto at = req.find(R"("message_id":")");
    std::string id;
    if (at != std::string::npos) id = req.substr(at + 14, req.find('"', at + 14) - at - 14);
    {
      std::lock_guard lock(mu);
      ids.push_back(id);
    }
    cv.notify_all();
    return zv_testing::http_reply(200, "{}");
  }};
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::minutes(2), [&] { return done(ids); });
  }
};

relay::RemoteIncomingMessage bench_message(int i, int senders) {
  relay::RemoteIncomingMessage m;
  m.message_id = fmt::format("h{}", i);
  m.event_id = m.message_id;
  m.chat_id = fmt::format("c{}", i % senders);
  m.sender_id = fmt::format("u{}", i % senders);
  m.text = fmt::format("消息 {}", i);
  return m;
}

void print_spread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: median %.2f ms, p90 %.2f ms, max %.2f ms over %zu\n", what, v[v.size() / 2], v[v.size() * 9 / 10], v.back(),
              v.size());
}

void through_platform() {
  StandIn standin;
  auto connector = std::make_shared<HttpReplyConnector>(standin.server.url("/reply"));
  relay::register_connector("feishu", connector);
  relay::RemoteCharacterBinding b;
  b.character_id = "standin";
  b.platform = "feishu";
  b.app_id = "app";
  b.encrypted_app_secret = *settings::encrypt_secret_v2("secret");
  for (int i = 0; i < 20; ++i) b.allowed_senders.push_back(fmt::format("u{}", i));
  (void)relay::upsert_remote_binding(b);
  relay::set_relay_turn(instant);
  if (auto st = relay::start_remote_relay(nullptr, relay::StartRemoteRelayRequest{"standin", std::nullopt}); !st) {
    std::printf("start failed: %s\n", st.error().message.c_str());
    return;
  }
  // One message at a time: from the push to the stand-in reading the reply (the relay's 300 ms
  // batching pause included), alternating with the same turn and POST made directly.
  std::vector<double> relayed, direct;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    connector->push(bench_message(i, 1));
    standin.wait([&](const std::vector<std::string>& ids) { return ids.size() == static_cast<std::size_t>(2 * i + 1); });
    relayed.push_back(ms_since(t0));
    const auto t1 = Clock::now();
    chat::ChatAssistantRequest req;
    req.content = fmt::format("消息 {}", i);
    const auto reply = instant(req, {});
    (void)connector->post(fmt::format("d{}", i), reply.data->reply);
    standin.wait([&](const std::vector<std::string>& ids) { return ids.size() == static_cast<std::size_t>(2 * i + 2); });
    direct.push_back(ms_since(t1));
  }
  print_spread("message to reply through the relay", relayed);
  print_spread("the same turn and reply POST made directly", direct);

  // 200 messages from 20 senders (a chat each), pushed at once: until the last message of every
  // chat is answered (a chat's messages taken together are one turn, answered to the last).
  std::size_t before = 0;
  {
    std::lock_guard lock(standin.mu);
    before = standin.ids.size();
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < 200; ++i) connector->push(bench_message(1000 + i, 20));
  std::set<std::string> lasts;
  for (int i = 180; i < 200; ++i) lasts.insert(fmt::format("h{}", 1000 + i));
  const bool all = standin.wait([&](const std::vector<std::string>& ids) {
    std::size_t n = 0;
    for (std::size_t k = before; k < ids.size(); ++k) n += lasts.count(ids[k]);
    return n == lasts.size();
  });
  const double ms = ms_since(t0);
  std::size_t replies = 0;
  {
    std::lock_guard lock(standin.mu);
    replies = standin.ids.size() - before;
  }
  std::printf("200 messages from 20 senders through the relay: %zu replies, all chats answered in %.1f ms%s\n", replies, ms,
              all ? "" : " (timed out)");
  const auto t1 = Clock::now();
  for (int i = 0; i < 200; ++i) {
    chat::ChatAssistantRequest req;
    req.content = fmt::format("消息 {}", i);
    (void)connector->post(fmt::format("e{}", i), instant(req, {}).data->reply);
  }
  std::printf("the same 200 turns and reply POSTs made directly, one after another: %.1f ms\n", ms_since(t1));
  relay::stop_role_relay("standin");
  relay::set_relay_turn(nullptr);
}

}  // namespace

int main() {
  zv_testing::TempHome home;
  auto c = relay::install_test_connector();
  store_save();
  appends();
  pipeline(c);
  idle_relays();
  through_platform();
  return 0;
}
