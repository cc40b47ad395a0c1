// Relay figures: the incoming pipeline end to end on the test connector (10,000 messages over 100
// chats, a turn that answers at once, real store saves and log appends); append_relay_log
// latency; compaction of a 6 MiB log; a conversation-store save with 4,000 seen ids and 200 chats
// of 17 entries; the resident memory of 20 idle per-role relays; and a role's WeChat relay on the
// real connector against the WeChat stand-in of tests/fixtures/relay: message-to-reply latency
// beside the same turn and reply sent directly (alternating), the durable writes of the intake
// record and of each reply's "sending" record per message, and 20 messages of one poll, with the
// direct reply's HTTPS calls beside a node client's (bench/wechat_reply_peer.mjs); and what the
// sending record's sync costs a reply, timed alone. Run by hand: bench_relay, or bench_relay
// wechat [pairs] for the WeChat part alone.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "net/http.hpp"
#include "connectors/node_fake_test_support.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_api.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "net/tls_env.hpp"
#include "relay/binding_store.hpp"
#include "relay/conversation_store.hpp"
#include "relay/env_test_support.hpp"
#include "relay/log.hpp"
#include "relay/registry.hpp"
#include "relay/service.hpp"
#include "relay/connector_test_support.hpp"
#include "settings/credentials.hpp"
#include "testing/child_process.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::ms_since;
using bench::rss_kib;

// The role's binding stored as it is.
void store_binding(const relay::RemoteCharacterBinding& b) {
  (void)relay::update_remote_bindings([&](relay::BindingMap& map) -> core::Status {
    map[b.character_id] = b;
    return {};
  });
}

void bind_role(const std::string& role) {
  relay::RemoteCharacterBinding b;
  b.character_id = role;
  b.platform = relay::key_of(relay::Platform::Feishu);
  b.app_id = "app";
  b.encrypted_app_secret = *settings::encrypt_secret_v2("secret");
  b.allowed_senders = {"u"};
  store_binding(b);
}

chat::TurnResult instant(const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
  return relay::testing::answered_turn("ok:" + r.content, "s");
}

void pipeline(const std::shared_ptr<relay::TestConnector>& c) {
  bind_role("bench");
  const auto turn = relay::testing::use_relay_turn(instant);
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
    (void)relay::save_conversation_store(ctx, "chat", "bench", relay::Platform::Feishu);
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  std::printf("store save (4000 seen ids, 200 chats of 17): median %.1f ms, max %.1f ms over 30\n", v[v.size() / 2], v.back());
}

void idle_relays() {
  const auto turn = relay::testing::use_relay_turn(instant);
  for (int i = 0; i < 20; ++i) bind_role(fmt::format("idle{}", i));
  const long before = rss_kib();
  for (int i = 0; i < 20; ++i) (void)relay::start_remote_relay(nullptr, relay::StartRemoteRelayRequest{fmt::format("idle{}", i), std::nullopt});
  const long after = rss_kib();
  std::printf("20 idle relays: resident %ld KiB before, %ld KiB after: +%.1f MiB\n", before, after, (after - before) / 1024.0);
  relay::stop_all_relays_and_clear();
}

// The WeChat stand-in of tests/fixtures/relay (wechat_fake.mjs, TLS on 127.0.0.1) as a child:
// messages are pushed on its stdin and come out of its held long poll; what it prints is looked
// at as it comes, so a reply is seen the moment the stand-in answered its sendmessage.
class WechatStandIn {
 public:
  explicit WechatStandIn(const zv_testing::TempDir& dir) : fake_(dir, "wechat_fake.mjs", script()) {
    if (fake_.ready()) trust_.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = fake_.ca()});
  }
  bool ready() const { return fake_.ready(); }
  std::string base() const { return fake_.base(); }
  const std::string& ca() const { return fake_.ca(); }
  // The iLink calls this program sent it (not the node peer's), and how many of them came on a
  // connection that resumed a TLS session of before.
  std::pair<std::size_t, std::size_t> calls_resumed() {
    std::size_t calls = 0, resumed = 0;
    for (const auto& h : fake_.find("http")) {
      const std::string& path = h.find("path")->as_string();
      if ((!path.starts_with("/ilink/bot/send") && path != "/ilink/bot/getconfig") || h.find("headers")->find("x-bench-peer"))
        continue;
      ++calls;
      if (const core::Json* r = h.find("resumed"); r && r->is_bool() && r->as_bool()) ++resumed;
    }
    return {calls, resumed};
  }
  // Messages from senders u0…, each its own chat; pushed together they come out of one poll.
  void push(int first, int count, int senders) {
    core::Json msgs = core::Json::array();
    for (int i = first; i < first + count; ++i)
      msgs.push(core::Json::object(
          {{"message_id", 100000 + i}, {"from_user_id", fmt::format("u{}", i % senders)}, {"context_token", "ct"},
           {"item_list", core::Json(core::JsonArray{core::Json::object(
                             {{"type", 1}, {"text_item", core::Json::object({{"text", fmt::format("消息 {}", i)}})}})})}}));
    fake_.say(core::Json::object({{"push", msgs}}).dump());
  }
  std::size_t replies() {
    std::size_t n = 0;
    for (const auto& a : fake_.find("answered"))
      if (a.as_string() == "/ilink/bot/sendmessage") ++n;
    return n;
  }
  bool wait_replies(std::size_t n) {
    return fake_.wait_lines([&](const auto& lines) { return count(lines, "answered", "/ilink/bot/sendmessage") >= n; },
                            std::chrono::minutes(2));
  }
  // Until the client's next long poll is held: a message pushed then comes out at once (the
  // client pauses 500 ms between polls, which is the poll's cadence, not the relay's cost).
  bool wait_poll_held() {
    return fake_.wait_lines([&](const auto& lines) {
      std::size_t asked = 0;
      for (const auto& l : lines)
        if (const core::Json* h = l.find("http"); h && h->find("path")->as_string() == "/ilink/bot/getupdates") ++asked;
      return asked > count(lines, "answered", "/ilink/bot/getupdates");
    }, std::chrono::minutes(2));
  }

 private:
  static core::Json script() {
    const auto ok = [](core::Json body) { return core::Json::object({{"status", 200}, {"body", std::move(body)}}); };
    const auto list = [](core::Json a) { return core::Json(core::JsonArray{std::move(a)}); };
    return core::Json::object({{"/ilink/bot/getupdates", list(core::Json::object({{"queue", true}}))},
                               {"/ilink/bot/getconfig", list(ok(core::Json::object({{"ret", 0}, {"typing_ticket", "tt"}})))},
                               {"/ilink/bot/sendtyping", list(ok(core::Json::object({{"ret", 0}})))},
                               {"/ilink/bot/sendmessage", list(ok(core::Json::object({{"ret", 0}})))}});
  }
  static std::size_t count(const std::vector<core::Json>& lines, const char* key, const char* value) {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (const core::Json* v = l.find(key); v && v->is_string() && v->as_string() == value) ++n;
    return n;
  }
  connectors::NodeFake fake_;
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> trust_;  // the stand-in's authority, while it lives
};

void print_spread(const char* what, std::vector<double> v);

// The node peer of the direct reply (bench/wechat_reply_peer.mjs): the same five HTTPS calls, a
// connection of its own for each, the session of the call before resumed. One reply per line
// asked; its time as node measured it.
class NodeReplyPeer {
 public:
  NodeReplyPeer(const std::string& base, const std::string& ca)
      : child_(zv_testing::spawn_child({ZV_NODE, std::string(ZV_SOURCE_DIR) + "/bench/wechat_reply_peer.mjs", base, ca}, true)) {
    if (child_.pid > 0) out_ = ::fdopen(child_.stdout_fd.release(), "r");
  }
  ~NodeReplyPeer() {
    child_.stdin_fd.reset();
    if (out_) std::fclose(out_);
    if (child_.pid > 0) ::waitpid(child_.pid, nullptr, 0);
  }
  bool ready() const { return out_ != nullptr; }
  // The reply's time in ms; below 0 when it failed.
  double reply() {
    if (!ready() || !core::write_all(child_.stdin_fd.get(), "go\n")) return -1;
    const std::string line = read_line();
    if (!line.starts_with("ms ")) {
      std::fprintf(stderr, "node peer: %s\n", line.c_str());
      return -1;
    }
    return std::stod(line.substr(3));
  }
  // Ends the peer; what it says of its handshakes.
  std::string finish() {
    child_.stdin_fd.reset();
    return read_line();
  }

 private:
  std::string read_line() {
    char buf[512];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return "(no answer)";
    std::string line(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  zv_testing::ChildProcess child_;
  FILE* out_ = nullptr;
};

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// What the "sending" record's sync adds to a reply: one fdatasync of the journal just after its
// line (of the size a short reply's record takes) was appended, timed alone on the home's disk.
void reply_record_sync() {
  const auto path = relay::conversation_journal_path("bench", relay::Platform::Feishu);
  (void)core::ensure_dir(path.parent_path());
  const std::string line = std::string(400, 'r') + "\n";
  std::vector<double> v;
  for (int i = 0; i < 200; ++i) {
    {
      core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      (void)core::write_all(fd.get(), line);
    }
    const auto t0 = Clock::now();
    (void)relay::sync_conversation_journal("bench", relay::Platform::Feishu);
    v.push_back(ms_since(t0));
  }
  print_spread("the sending record's sync, added to each reply", v);
}

void print_spread(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s: median %.2f ms, p90 %.2f ms, max %.2f ms over %zu\n", what, v[v.size() / 2], v[v.size() * 9 / 10], v.back(),
              v.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A role's WeChat relay on the real connector against the stand-in: from the push of a message
// (into the client's held long poll) to the stand-in answering the reply's sendmessage, beside the
// same turn and typing-wrapped reply sent directly, in alternating pairs; and the durable writes
// of the relay's record per message.
void through_wechat(int pairs) {
  relay::register_connector(relay::Platform::Wechat, std::make_shared<connectors::WechatConnector>());
  zv_testing::TempDir dir{"bench-relay-wechat"};
  WechatStandIn standin(dir);
  if (!standin.ready()) {
    std::printf("the WeChat stand-in did not start (run scripts/setup)\n");
    return;
  }
  relay::RemoteCharacterBinding b;
  b.character_id = "standin";
  b.platform = relay::key_of(relay::Platform::Wechat);
  b.relay_mode = "chat";
  b.encrypted_bot_token = *settings::encrypt_secret_v2("bench-token");
  b.bot_id = "bot-1";
  b.wechat_base_url = standin.base();
  for (int i = 0; i < 20; ++i) b.allowed_senders.push_back(fmt::format("u{}", i));
  store_binding(b);
  const auto turn = relay::testing::use_relay_turn(instant);
  if (auto st = relay::start_remote_relay(nullptr, relay::StartRemoteRelayRequest{"standin", std::nullopt}); !st) {
    std::printf("start failed: %s\n", st.error().message.c_str());
    return;
  }
  const auto journal = relay::conversation_journal_path("standin", relay::Platform::Wechat);
  const auto store = relay::character_conversation_store_path("standin", relay::Platform::Wechat);
  std::atomic<int> journal_syncs{0}, store_syncs{0};
  const zv_testing::ScopedInstall counted_syncs(core::sync_env, core::install_sync_env, {.on_sync = [&](const std::filesystem::path& p) {
    if (p == journal) ++journal_syncs;
    if (p == store) ++store_syncs;
  }});
  std::vector<double> relayed, direct;
  // The direct reply's five calls beside node's, in pairs whose first side turns.
  NodeReplyPeer peer(standin.base(), standin.ca());
  std::vector<double> ours_calls, node_calls, ratios;
  const std::string load_before = load_average();
  const auto [calls_before, resumed_before] = standin.calls_resumed();
  int id = 0;
  for (int i = 0; i < pairs; ++i) {
    const std::size_t before = standin.replies();
    standin.wait_poll_held();
    const auto t0 = Clock::now();
    standin.push(id++, 1, 1);
    standin.wait_replies(before + 1);
    relayed.push_back(ms_since(t0));
    const auto t1 = Clock::now();
    chat::ChatAssistantRequest req;
    req.content = fmt::format("消息 {}", i);
    const auto reply = instant(req, {});
    (void)connectors::send_wechat_reply_with_typing({standin.base(), "bench-token", "u0", "ct", reply.response->reply},
                                                    connectors::new_client_message_id());
    standin.wait_replies(before + 2);
    direct.push_back(ms_since(t1));

    if (!peer.ready()) continue;
    auto ours = [&] {
      const auto t = Clock::now();
      const auto sent = connectors::send_wechat_reply_with_typing({standin.base(), "bench-token", "u0", "ct", "回复"},
                                                                  connectors::new_client_message_id());
      return sent ? ms_since(t) : -1.0;
    };
    double mine = -1, node = -1;
    if (i % 2 == 0) {
      mine = ours();
      node = peer.reply();
    } else {
      node = peer.reply();
      mine = ours();
    }
    if (mine > 0 && node > 0) {
      ours_calls.push_back(mine);
      node_calls.push_back(node);
      ratios.push_back(mine / node);
    }
  }
  const int one_syncs = journal_syncs.exchange(0);
  print_spread("message to reply through the WeChat stand-in", relayed);
  print_spread("the same turn and typing-wrapped reply sent directly", direct);
  const double bound = 1.2 * median(direct) + 300;
  std::printf("  relayed median %.1f ms against 1.2 x direct + 300 ms = %.1f ms: %.3f x direct + 300 ms\n", median(relayed), bound,
              (median(relayed) - 300) / median(direct));
  if (!ratios.empty()) {
    const auto [calls_after, resumed_after] = standin.calls_resumed();
    std::printf("the direct reply's five HTTPS calls beside node's (bench/wechat_reply_peer.mjs, a connection per call, "
                "sessions resumed), %zu pairs, load average %s before, %s after:\n",
                ratios.size(), load_before.c_str(), load_average().c_str());
    print_spread("  this program's client", ours_calls);
    print_spread("  node's https", node_calls);
    auto sorted = ratios;
    std::sort(sorted.begin(), sorted.end());
    std::printf("  ours / node per pair: min %.2f, median %.2f, max %.2f\n", sorted.front(), sorted[sorted.size() / 2],
                sorted.back());
    std::printf("  handshakes resumed: this program's (the relay's and the direct replies') %zu of %zu calls; node's: %s\n",
                resumed_after - resumed_before, calls_after - calls_before, peer.finish().c_str());
  }
  std::printf("  durable writes of the records (the intake's, each reply's sending): %d journal syncs for %d messages, one poll "
              "each (%.2f per message)\n",
              one_syncs, pairs, static_cast<double>(one_syncs) / pairs);

  // 20 messages from 20 senders in one poll: one intake batch, one durable write.
  const std::size_t before = standin.replies();
  standin.wait_poll_held();
  const auto t0 = Clock::now();
  standin.push(id, 20, 20);
  const bool all = standin.wait_replies(before + 20);
  std::printf("20 messages from 20 senders in one poll: %zu replies in %.1f ms%s; %d journal syncs (%.2f per message)\n",
              standin.replies() - before, ms_since(t0), all ? "" : " (timed out)", journal_syncs.load(),
              journal_syncs.load() / 20.0);
  std::printf("  whole-store writes meanwhile: %d\n", store_syncs.load());
  relay::stop_role_relay("standin");
}

}  // namespace

int main(int argc, char** argv) {
  zv_testing::TempHome home;
  // `bench_relay wechat [pairs]`: the WeChat stand-in's part alone.
  if (argc > 1 && std::string_view(argv[1]) == "wechat") {
    through_wechat(argc > 2 ? std::atoi(argv[2]) : 30);
    return 0;
  }
  auto c = relay::install_test_connector();
  store_save();
  appends();
  reply_record_sync();
  pipeline(c);
  idle_relays();
  through_wechat(30);
  return 0;
}
