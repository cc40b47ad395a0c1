// Relay figures: the incoming pipeline end to end on the test connector (10,000 messages over 100
// chats, a turn that answers at once, real store saves and log appends); append_relay_log
// latency; compaction of a 6 MiB log; a conversation-store save with 4,000 seen ids and 200 chats
// of 17 entries; the resident memory of 20 idle per-role relays. Run by hand: bench_relay.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "relay/log.hpp"
#include "relay/pipeline.hpp"
#include "relay/registry.hpp"
#include "relay/service.hpp"
#include "relay/stores.hpp"
#include "relay/test_connector.hpp"
#include "settings/credentials.hpp"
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

}  // namespace

int main() {
  zv_testing::TempHome home;
  auto c = relay::install_test_connector();
  store_save();
  appends();
  pipeline(c);
  idle_relays();
  return 0;
}
