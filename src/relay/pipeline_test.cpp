#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "chat/pet.hpp"
#include "core/fs.hpp"
#include "core/wait.hpp"
#include "chat/turn_test_support.hpp"
#include "relay/service.hpp"
#include "relay/test_support.hpp"
#include "relay/text.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/small_disk.hpp"
#include "testing/threads.hpp"
#include "testing/wait.hpp"

namespace relay::testing {
namespace {

using chat::testing::FakeProvider;
using core::Json;
using chat::testing::replies;
using chat::testing::text_reply;

class Pipeline : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    chat::testing::use_fake_provider(script_, settings::ProviderApiKind::openai);
  }
  void script(core::Json r, bool repeat = false) { FakeProvider::instance().script(script_, r, repeat); }
  std::vector<core::Json> requests() { return FakeProvider::instance().requests(script_); }
  // The text of the last user message the provider saw in request i.
  std::string user_text(std::size_t i) {
    const auto reqs = requests();
    if (i >= reqs.size()) return "";
    const core::Json* body = reqs[i].find("body");
    const core::Json* msgs = body ? body->find("messages") : nullptr;
    if (!msgs || !msgs->is_array() || msgs->items().empty()) return "";
    const core::Json* c = msgs->items().back().find("content");
    return c && c->is_string() ? c->as_string() : (c ? c->dump() : "");
  }
  std::size_t message_count(std::size_t i) {
    const auto reqs = requests();
    const core::Json* body = i < reqs.size() ? reqs[i].find("body") : nullptr;
    const core::Json* msgs = body ? body->find("messages") : nullptr;
    return msgs ? msgs->size() : 0;
  }
  std::shared_ptr<WorkerState> worker(RelayRunContext c) {
    auto w = make_worker_state(c, connector_);
    return w;
  }
  // A new run's worker that starts from what a killed run left (`found`) and first answers what
  // that run still owed.
  std::shared_ptr<WorkerState> restarted(RelayRunContext c, RemoteConversationContext found) {
    auto w = worker(std::move(c));
    worker_context(*w) = std::move(found);
    resume_owed_messages(*w, core::CancelToken{});
    return w;
  }
  // Role r1 bound on the platform (u-1 allowed) and its relay started.
  void start_role_relay(Platform platform = Platform::Feishu) {
    bind("r1", platform);
    ASSERT_TRUE(start_remote_relay(nullptr, StartRemoteRelayRequest{"r1", std::nullopt}));
  }
  // The platform-wide Feishu bot onboarded, u-1 allowed, and its relay started.
  void start_platform_feishu_relay() {
    ASSERT_TRUE(onboard_feishu_websocket_cmd(OnboardAppRequest{"A", "s-1", std::nullopt, std::nullopt}));
    ASSERT_TRUE(allow_remote_sender(AllowRemoteSenderRequest{std::nullopt, "feishu", "u-1"}));
    ASSERT_TRUE(start_feishu_remote_relay_cmd(nullptr, StartPlatformRequest{}));
  }
  // A registry entry for the key, as a started run has, which counts what its relay ignores.
  void register_run(const std::string& key, Platform platform = Platform::Feishu) {
    RelayModeDecision mode;
    mode.requested_mode = mode.relay_mode = "chat";
    ASSERT_TRUE(try_mark_relay_started(key, mode, "auto_all", platform, make_cancel_signal()));
  }
  std::uint64_t ignored(const std::string& key) {
    std::uint64_t n = 0;
    with_registry([&](std::map<std::string, RelayEntry>& m) { n = m.at(key).ignored_messages; });
    return n;
  }
  // The relay log's lines from the n-th on, as "status direction|preview|chat message event"
  // ("-" for an id the line has not).
  static std::size_t log_size() { return read_relay_log_file().value_or(std::vector<RelayLogItem>{}).size(); }
  static std::vector<std::string> log_from(std::size_t n) {
    std::vector<std::string> out;
    const auto items = read_relay_log_file().value_or(std::vector<RelayLogItem>{});
    for (std::size_t i = n; i < items.size(); ++i) {
      const RelayLogItem& e = items[i];
      out.push_back(fmt::format("{} {}|{}|{} {} {}", e.status, e.direction, e.preview, e.chat_id.value_or("-"),
                                e.message_id.value_or("-"), e.event_id.value_or("-")));
    }
    return out;
  }
  const std::string script_ = "relay_pipe";
};

// The relay waits of one length that a driven clock holds for the test (which ends them by moving
// the clock), counted as each begins:
//   HeldWaits pauses(std::chrono::milliseconds(300));
//   auto clock = drive_clock([&](std::chrono::milliseconds d) { return pauses.hold(d); });
class HeldWaits {
 public:
  explicit HeldWaits(std::chrono::milliseconds length) : length_(length) {}
  // Called as a wait begins: true (held, and counted) for a wait of the length.
  bool hold(std::chrono::milliseconds d) {
    if (d != length_) return false;
    {
      std::lock_guard lock(mu_);
      ++began_;
    }
    cv_.notify_all();
    return true;
  }
  // Whether n of them have begun, waiting up to `limit` for them.
  bool began(int n, std::chrono::milliseconds limit = zv_testing::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return began_ >= n; });
  }

 private:
  const std::chrono::milliseconds length_;
  std::mutex mu_;
  std::condition_variable cv_;
  int began_ = 0;
};

TEST_F(Pipeline, ThreeMessagesOfOneChatMakeOneTurnAnsweredToTheLast) {
  script(replies({text_reply("合并回答")}));
  auto w = worker(context());
  take_in_and_answer(*w, {msg("m1", "c1", "一"), msg("m2", "c1", "二"), msg("m3", "c1", "三")});
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(user_text(0), "一\n二\n三");
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message_id, "m3");
  EXPECT_EQ(sent[0].text, "合并回答");
  EXPECT_TRUE(has_status("batch_merged"));
  EXPECT_TRUE(has_status("replied"));
  const auto& h = worker_context(*w).histories.at("c1");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].content, "合并回答");
}

TEST_F(Pipeline, NewInABatchTakesThePerMessagePathAndIsSavedAtOnce) {
  script(replies({text_reply("第一轮")}));
  auto w = worker(context());
  take_in_and_answer(*w, {msg("m1", "c1", "你好"), msg("m2", "c1", " /new ")});
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(user_text(0), "你好");
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].text, "上下文已重置，请开始新对话");
  EXPECT_FALSE(worker_context(*w).histories.contains("c1"));
  // The reset reached the file: a restart sees no history for the chat.
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Feishu).histories.empty());
}

TEST_F(Pipeline, AFailedDeliveryIsKeptAndRedeliveredWithoutANewTurn) {
  script(replies({text_reply("答复一")}));
  auto w = worker(context());
  connector_->fail_sends(1);
  take_in_and_answer(*w, {msg("m1", "c1", "问题")});
  EXPECT_TRUE(has_status("reply_failed"));
  EXPECT_TRUE(worker_context(*w).pending_replies.contains("m1"));
  EXPECT_FALSE(worker_context(*w).seen_message_ids.contains("m1"));  // not acknowledged yet
  EXPECT_FALSE(worker_context(*w).histories.contains("c1"));         // nothing delivered, nothing kept

  take_in_and_answer(*w, {msg("m1", "c1", "问题")});  // the platform pushes it again
  EXPECT_EQ(requests().size(), 1u);
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "答复一");
  EXPECT_TRUE(has_status("replied_after_retry"));
  EXPECT_TRUE(worker_context(*w).seen_message_ids.contains("m1"));
  EXPECT_FALSE(worker_context(*w).pending_replies.contains("m1"));

  take_in_and_answer(*w, {msg("m1", "c1", "问题")});  // a third push is a duplicate
  EXPECT_EQ(connector_->sent().size(), 1u);
}

// A duplicate is counted where its batch meets it: in a merged batch with no line of its own, one
// by one as "ignored_duplicate" after the messages before it are answered. A message id twice in
// one burst is no different, and neither is one pushed again while its message waited.
TEST_F(Pipeline, DuplicatesAreCountedWhereTheirBatchMeetsThem) {
  RecordingTurn turn;
  turn.install();
  register_run("r1");
  auto w = worker(context());
  take_in_and_answer(*w, {msg("m1", "c1", "一")});
  ASSERT_EQ(turn.taken().size(), 1u);

  std::size_t from = log_size();
  take_in_and_answer(*w, {msg("m1", "c1", "一"), msg("m2", "c1", "二"), msg("m2", "c1", "二")});
  ASSERT_EQ(turn.taken().size(), 2u);
  EXPECT_EQ(turn.taken()[1].content, "二");
  EXPECT_EQ(ignored("r1"), 2u);
  EXPECT_EQ(log_from(from), (std::vector<std::string>{"received incoming|二|c1 m2 ev-m2", "replied outgoing|回:二|c1 m2 ev-m2"}));

  from = log_size();
  std::vector<Intaken> first, second;
  ASSERT_TRUE(take_in(*w, {msg("m3", "c1", "三"), msg("m1", "c1", "一"), msg("m3", "c1", "三")}, first));
  ASSERT_TRUE(take_in(*w, {msg("m3", "c1", "三"), msg("m4", "c1", "/new")}, second));  // pushed again meanwhile
  EXPECT_EQ(log_from(from), std::vector<std::string>{}) << "nothing is logged at intake";
  for (auto& in : second) first.push_back(std::move(in));
  answer_intake(*w, std::move(first), core::CancelToken{});
  EXPECT_EQ(turn.taken().size(), 3u);
  EXPECT_EQ(ignored("r1"), 5u);
  EXPECT_EQ(log_from(from), (std::vector<std::string>{
                                "received incoming|三|c1 m3 ev-m3",
                                "replied outgoing|回:三|c1 m3 ev-m3",
                                "ignored_duplicate incoming|一|c1 m1 ev-m1",
                                "ignored_duplicate incoming|三|c1 m3 ev-m3",
                                "ignored_duplicate incoming|三|c1 m3 ev-m3",
                                "received incoming|/new|c1 m4 ev-m4",
                                "command_reply outgoing|上下文已重置，请开始新对话|c1 m4 ev-m4",
                            }));
}

// What the log says of a reply that did not get through, by platform: of one message's turn (kept
// for the platform's next push), of a merged turn (whose reply stays owed too), of a kept reply
// that failed again, and of one that got through at last.
TEST_F(Pipeline, AReplyThatDidNotGetThroughIsLoggedAsItsPlatformSays) {
  RecordingTurn turn;
  turn.install();
  struct Case {
    Platform platform;
    std::vector<std::string> one;  // one message's turn, after its error line
    std::string merged;            // a merged turn's, after its error line
    std::vector<std::string> kept_again;  // after a kept reply failed again
  };
  const Case cases[] = {
      {Platform::Feishu,
       {"reply_failed error|飞书回复失败（重试后仍失败）|c1 a1 ev-a1", "ack_deferred_retry system|回复投递失败，等待飞书重试后重新处理|c1 a1 ev-a1"},
       "reply_failed error|飞书回复失败（重试后仍失败）|c1 b2 ev-b2",
       {"ack_deferred_retry_pending system|回复投递失败，等待飞书重试后继续投递待重试回复|c1 b2 ev-b2"}},
      {Platform::Dingtalk,
       {"reply_failed error|钉钉回复失败（重试后仍失败）|c1 a1 ev-a1",
        "reply_pending_recovery system|回复投递失败；已保留待补发记录（若收到重复推送将优先补发）|c1 a1 ev-a1"},
       "reply_failed error|钉钉回复失败|c1 b1 ev-b1",
       {"pending_reply_delivery_failed system|回复投递失败；钉钉机器人消息为 fire-forgot，ACK 不会触发重推|c1 b2 ev-b2"}},
      {Platform::Wechat, {"reply_failed error|微信回复失败（重试后仍失败）|c1 a1 ev-a1"}, "reply_failed error|微信回复失败|c1 b1 ev-b1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(key_of(c.platform));
    const std::string label = label_of(c.platform);
    const std::string error = "error error|" + label + "回复失败：测试发送失败|- - -";
    const auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    auto w = worker(context(std::string("r-") + key_of(c.platform), c.platform));

    std::size_t from = log_size();
    connector_->fail_sends(1);
    take_in_and_answer(*w, {msg("a1", "c1", "一"), msg("a2", "c1", "/new")});
    EXPECT_EQ(log_from(from), then(then({"received incoming|一|c1 a1 ev-a1", error}, c.one),
                                   {"received incoming|/new|c1 a2 ev-a2",
                                    "command_reply outgoing|上下文已重置，请开始新对话|c1 a2 ev-a2"}));

    from = log_size();
    connector_->fail_sends(1);
    take_in_and_answer(*w, {msg("b1", "c1", "甲"), msg("b2", "c1", "乙")});
    EXPECT_EQ(log_from(from), (std::vector<std::string>{"batch_merged system|合并 2 条消息为单次请求|c1 b1 ev-b1",
                                                        "received incoming|甲\n乙|c1 b1 ev-b1", error, c.merged}));

    from = log_size();
    connector_->fail_sends(1);
    take_in_and_answer(*w, {msg("b2", "c1", "乙")});  // pushed again
    EXPECT_EQ(log_from(from),
              then({"pending_reply_retrying system|检测到待重试回复，跳过本地重复处理并继续投递|c1 b2 ev-b2", error,
                    "reply_failed_pending error|" + label + "回复失败（待重试回复仍未投递）|c1 b2 ev-b2"},
                   c.kept_again));

    // Kept with no chat and under an event of its own: its lines name the chat as kept, the
    // answer the one it is recorded under (the message's).
    {
      PendingRemoteReply& p = worker_context(*w).pending_replies.at("b2");
      p.chat_id = " ";
      p.event_id = "ev-kept";
    }
    from = log_size();
    take_in_and_answer(*w, {msg("b2", "c1", "乙")});
    EXPECT_EQ(log_from(from), (std::vector<std::string>{"pending_reply_retrying system|检测到待重试回复，跳过本地重复处理并继续投递|- b2 ev-kept",
                                                        "replied_after_retry outgoing|回:甲\n乙|c1 b2 ev-kept"}));
    EXPECT_EQ(worker_context(*w).histories.at("c1").back().content, "回:甲\n乙");
  }
  EXPECT_EQ(turn.taken().size(), 6u);  // none ran again
}

// A failed turn's text goes to the relay log whole and never to the platform where it names this
// machine: a local failure is answered with the fallback, a model error as the turn gave it unless
// its error names a local path.
TEST_F(Pipeline, AFailedTurnSendsThePlatformNothingOfThisMachine) {
  const std::string fallback = "抱歉，我暂时无法处理这条消息，请稍后重试。";
  const std::string disk = "保存会话失败: 写入 " + (core::home_dir() / ".zelvik/work/sessions/s1/messages.jsonl").string() +
                           " 失败: No space left on device";
  const std::string overloaded = "HTTP 503: overloaded (https://api.example.com/v1/chat/completions)";
  const std::string no_ca = "无法读取证书 /etc/zelvik-ca.pem";
  struct Case {
    const char* what;
    std::optional<std::string> reply;  // the failed turn's own reply, when it gives one
    std::string error;
    std::string sent;
  } cases[] = {
      {"a full disk", std::nullopt, disk, fallback},
      {"a local file", std::nullopt, "读取附件失败: /var/tmp/a.png: Permission denied", fallback},
      {"a model error", "抱歉，调用模型时出现错误：" + overloaded, "调用模型时出现错误: " + overloaded,
       "抱歉，调用模型时出现错误：" + overloaded},
      {"a model error naming a file", "抱歉，调用模型时出现错误：" + no_ca, "调用模型时出现错误: " + no_ca, fallback},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto turn = use_relay_turn([&](const chat::ChatAssistantRequest&, const chat::StreamTurnOptions&) {
      chat::TurnResult r = c.reply ? answered_turn(*c.reply, "s1") : chat::TurnResult{};
      r.error = core::Error(c.error);
      return r;
    });
    auto w = worker(context());
    take_in_and_answer(*w, {msg("m" + std::to_string(++n), "c1", "问题")});
    const auto sent = connector_->sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(sent.back().text, c.sent);
    auto log = read_relay_log_file();
    ASSERT_TRUE(log);
    EXPECT_TRUE(std::ranges::any_of(*log, [&](const auto& e) { return e.preview == "本地处理失败：" + c.error; }));
  }
  EXPECT_FALSE(names_local_path("HTTP 404 at https://api.example.com/v1/models, see /v1/docs or a/b"));
}

// A model that streams a relayed turn's answer without end (200 MiB offered): the real chat turn
// stops at the answer's bound, and each platform's chat gets one message cut before the failure
// line, which goes out whole. The relay keeps that message, not the 16 MB before it: its store
// and journal stay small, and the chat's history takes no part of the failed answer.
TEST_F(Pipeline, ARelayedAnswerPastItsBoundReachesTheChatCutWithItsFailureLine) {
  const std::string failure = "抱歉，调用模型时出现错误：回答超过 16 MB，已停止接收";
  script(replies({Json::object({{"flood", Json::object({{"bytes", 200 << 20}, {"piece", 65536}, {"char", "答"}})}})}), true);
  int n = 0;
  for (const Platform platform : {Platform::Feishu, Platform::Dingtalk, Platform::Wechat}) {
    SCOPED_TRACE(key_of(platform));
    const std::string key = "r" + std::to_string(++n);
    register_run(key, platform);
    auto w = worker(context(key, platform));
    take_in_and_answer(*w, {msg("m1", "c1", "写一个很长的回答")});
    const auto sent = connector_->sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(n));
    const std::string& text = sent.back().text;
    EXPECT_TRUE(text.starts_with("答答答")) << text.substr(0, 100);
    EXPECT_TRUE(text.ends_with("…\n\n" + failure)) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
    EXPECT_EQ(core::char_count(text), 3200u);
    EXPECT_EQ(prepare_reply_text(text), text) << "the sender cuts nothing more";
    std::optional<std::string> error;
    with_registry([&](std::map<std::string, RelayEntry>& m) { error = m.at(key).last_error; });
    EXPECT_EQ(error.value_or(""), "本地处理失败：调用模型时出现错误: 回答超过 16 MB，已停止接收");
    const auto& history = worker_context(*w).histories.at("c1");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].role, "user");
    close_worker_store(*w);
    EXPECT_LT(fs::file_size(character_conversation_store_path(key, platform)), 64u << 10);
  }
  EXPECT_EQ(requests().size(), 3u) << "one model call a message";
}

// A push that meets its message while the reply is going out is taken in as owed; when its turn
// in the queue comes the reply has gone, and it counts as the duplicate it is, with no second send.
TEST_F(Pipeline, APushTakenInWhileItsReplyWentOutIsADuplicate) {
  script(replies({text_reply("答复一")}));
  register_run("r1");
  auto w = worker(context());
  connector_->fail_sends(1);
  take_in_and_answer(*w, {msg("m1", "c1", "问题")});
  std::vector<Intaken> queued;
  ASSERT_TRUE(take_in(*w, {msg("m1", "c1", "问题")}, queued));  // owed: taken in again
  ASSERT_EQ(queued.size(), 1u);
  take_in_and_answer(*w, {msg("m1", "c1", "问题")});  // meanwhile the kept reply goes out
  ASSERT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(ignored("r1"), 0u);
  answer_intake(*w, std::move(queued), core::CancelToken{});
  EXPECT_EQ(ignored("r1"), 1u);
  EXPECT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Pipeline, SendersAreCheckedBeforeAnyTurn) {
  script(replies({text_reply("好")}), true);
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::optional<std::string> others;
    std::string sender;
    std::string text;
    bool turned;
    const char* mode;  // of the turn
  };
  const Case cases[] = {
      {"empty list ignores everyone", {}, std::nullopt, "u-1", "你好", false, ""},
      {"an allowed sender gets the relay's mode", {"u-1"}, std::nullopt, "u-1", "你好", true, "agent"},
      {"others ignored by default", {"u-1"}, std::nullopt, "u-2", "你好", false, ""},
      {"others answered in chat mode, where /new is text", {"u-1"}, std::string("chat"), "u-2", "/new", true, "chat"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRunContext ctx = context("r1", Platform::Feishu, "agent");
    ctx.senders.allowed_senders = c.allowed;
    ctx.senders.other_senders = c.others;
    chat::StreamTurnOptions seen_options;
    std::string seen_mode;
    const auto turn = use_relay_turn([&](const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions& o) {
      seen_mode = req.mode;
      seen_options = o;
      return answered_turn("好", "s");
    });
    auto w = worker(ctx);
    const std::size_t before = connector_->sent().size();
    const std::string id = "s" + std::to_string(n++);
    take_in_and_answer(*w, {msg(id, "c1", c.text, c.sender)});
    EXPECT_EQ(connector_->sent().size() - before, c.turned ? 1u : 0u);
    if (c.turned) {
      EXPECT_EQ(seen_mode, c.mode);
      EXPECT_NE(seen_options.remote_limit, chat::StreamTurnOptions::RemoteLimit::None);
    }
    if (!c.turned) {
      const auto items = *read_relay_log_file();
      EXPECT_EQ(items.back().status, "ignored");
      EXPECT_EQ(items.back().sender_id, c.sender);
    }
    // An allowed "/new" resets; for a chat-only sender it is only text.
    if (c.turned && c.others) {
      EXPECT_NE(connector_->sent().back().text, "上下文已重置，请开始新对话");
    }
  }
}

TEST_F(Pipeline, AChatOnlySenderCanNeitherResetNorCompressAChat) {
  RecordingTurn turn;
  turn.install();
  for (const char* command : {"/new", "/compress"}) {
    SCOPED_TRACE(command);
    RelayRunContext ctx = context("r1", Platform::Feishu, "agent");
    ctx.senders.other_senders = "chat";
    auto w = worker(ctx);
    auto& store = worker_context(*w);
    store.histories["c1"] = {{"user", "旧问"}, {"assistant", "旧答"}};
    store.session_ids["c1"] = "sess-1";
    const std::size_t before = turn.taken().size();
    take_in_and_answer(*w, {msg(std::string("x") + command, "c1", command, "u-2")});
    // The command is only text for a chat turn: the chat keeps its history and session.
    const auto taken = turn.taken();
    ASSERT_EQ(taken.size(), before + 1);
    EXPECT_EQ(taken.back().content, command);
    EXPECT_EQ(taken.back().mode, "chat");
    ASSERT_GE(store.histories["c1"].size(), 3u);
    EXPECT_EQ(store.histories["c1"][0].content, "旧问");
    EXPECT_EQ(store.histories["c1"][1].content, "旧答");
    EXPECT_EQ(store.session_ids["c1"], "sess-1");
    EXPECT_FALSE(has_status("command_reply"));
    EXPECT_TRUE(requests().empty());  // no summary was asked of the provider
  }
}

TEST_F(Pipeline, SenderAllowedFromTheLogAndTheWechatOwnerGetThrough) {
  bind("r1");
  ASSERT_TRUE(allow_remote_sender(AllowRemoteSenderRequest{std::string("r1"), "feishu", "u-7"}));
  auto b = find_remote_binding("r1");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->allowed_senders, (std::vector<std::string>{"u-1", "u-7"}));

  auto qr = wechat_get_qrcode_for_character(WechatQrcodeForCharacterRequest{"r2", std::nullopt, std::nullopt});
  ASSERT_TRUE(qr) << qr.error().message;
  auto login = wechat_confirm_login_for_character(WechatConfirmLoginForCharacterRequest{"r2", "ticket-1", std::nullopt, std::nullopt});
  ASSERT_TRUE(login) << login.error().message;
  auto w = find_remote_binding("r2");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->allowed_senders, std::vector<std::string>{"owner-1"});
  EXPECT_TRUE(is_binding_configured(**w));
}

TEST_F(Pipeline, StaleMessagesAreAcknowledgedButNeverTurned) {
  auto clock = fix_clock("2026-01-02T03:04:05Z");
  auto ctx = context();
  ctx.started_at = clock->now();
  auto w = worker(ctx);
  auto before_start = msg("m1", "c1", "旧");
  before_start.created_at = clock->now() - std::chrono::seconds(5);
  take_in_and_answer(*w, {before_start});
  clock->advance(std::chrono::minutes(11));
  auto late = msg("m2", "c1", "晚到");
  late.created_at = clock->now() - std::chrono::minutes(10) - std::chrono::seconds(1);
  take_in_and_answer(*w, {late});
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(connector_->sent().empty());
  EXPECT_TRUE(worker_context(*w).seen_message_ids.contains("m1"));
  EXPECT_TRUE(worker_context(*w).seen_message_ids.contains("m2"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ignored", "ignored"}));

  // A stale redelivery that still owes its reply gets that reply, and no turn.
  PendingRemoteReply p;
  p.chat_id = "c1";
  p.user_text = "旧问题";
  p.assistant_reply = "欠下的回复";
  p.updated_at = now_rfc3339();
  auto owed = msg("m3", "c1", "旧问题");
  owed.created_at = clock->now() - std::chrono::hours(1);
  auto w2 = worker(ctx);
  worker_context(*w2).pending_replies["m3"] = p;
  take_in_and_answer(*w2, {owed});
  ASSERT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(connector_->sent()[0].text, "欠下的回复");
  EXPECT_TRUE(requests().empty());
}

// A run cut off (a crash, a kill) leaves the time its last completed poll began beside its
// journal; the next start takes in what came after that, as the platform never handed it over,
// within the ten minutes. A first start, and one after a run that ended (a stop), keep the rule.
TEST_F(Pipeline, AfterARunWasCutOffWhatCameAfterItsLastPollIsAnswered) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto clock = fix_clock("2026-01-02T03:04:05Z");
  script(replies({text_reply("好")}), true);
  struct Row {
    const char* name;
    std::optional<seconds> poll_began_ago;  // the last run's last completed poll, before this start
    bool last_run_ended;                    // stopped, not cut off
    seconds created_ago;                    // the message, before this start
    bool answered;
  };
  const Row rows[] = {
      {"a first start", std::nullopt, false, seconds(5), false},
      {"cut off: sent after its last poll began", seconds(60), false, seconds(30), true},
      {"cut off: sent before its last poll began", seconds(60), false, seconds(61), false},
      {"cut off long ago: older than ten minutes", minutes(15), false, minutes(11), false},
      {"stopped after its last poll", seconds(60), true, seconds(30), false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = "cut-" + std::to_string(++n);
    auto ctx = context(key, Platform::Wechat);
    ctx.started_at = clock->now();
    if (row.poll_began_ago) {
      auto last = worker(ctx);
      load_worker_store(*last);
      note_poll_completed(*last, ctx.started_at - *row.poll_began_ago);
      if (row.last_run_ended) close_worker_store(*last);
    }
    auto w = worker(ctx);
    load_worker_store(*w);
    auto m = msg("m" + key, "c1", "重启前发出的消息");
    m.created_at = ctx.started_at - row.created_ago;
    const auto asked = requests().size();
    take_in_and_answer(*w, {m});
    EXPECT_EQ(requests().size() - asked, row.answered ? 1u : 0u);
    EXPECT_TRUE(worker_context(*w).seen_message_ids.contains(m.message_id));
    EXPECT_EQ(statuses().back(), row.answered ? "replied" : "ignored");
    // Taken in once: the same message again is a duplicate, whatever the rule said.
    take_in_and_answer(*w, {m});
    EXPECT_EQ(requests().size() - asked, row.answered ? 1u : 0u);
    close_worker_store(*w);
    EXPECT_FALSE(fs::exists(conversation_poll_mark_path(key, Platform::Wechat))) << "an ended run leaves no poll time";
  }
}

TEST_F(Pipeline, PendingRepliesAreBoundedInCountAndAge) {
  auto clock = fix_clock("2026-01-02T03:04:05Z");
  RemoteConversationContext ctx;
  auto pending = [](std::string at) {
    PendingRemoteReply p;
    p.chat_id = "c";
    p.assistant_reply = "r";
    p.updated_at = std::move(at);
    return p;
  };
  ctx.pending_replies["old"] = pending("2026-01-01T03:04:04+00:00");  // just over 24 h
  for (int i = 0; i < 205; ++i) ctx.pending_replies[fmt::format("p{:03}", i)] = pending(fmt::format("2026-01-02T03:{:02}:{:02}+00:00", i / 60, i % 60));
  // Messages not answered yet are never dropped, however old or many.
  for (const OwedState s : {OwedState::Received, OwedState::Taken, OwedState::Sending}) {
    PendingRemoteReply p = pending("2025-12-01T00:00:00+00:00");
    set_owed_state(p, s);
    ctx.pending_replies[fmt::format("unanswered-{}", static_cast<int>(s))] = p;
  }
  prune_pending_replies(ctx);
  EXPECT_EQ(ctx.pending_replies.size(), kMaxPendingReplies + 3);
  EXPECT_FALSE(ctx.pending_replies.contains("old"));
  EXPECT_FALSE(ctx.pending_replies.contains("p004"));  // the oldest go first
  EXPECT_TRUE(ctx.pending_replies.contains("p005"));
  for (int s = 0; s < 3; ++s) EXPECT_TRUE(ctx.pending_replies.contains(fmt::format("unanswered-{}", s)));
}

// A message file in the test connector's inbox that a look finds half-written (its writer writes
// in place, as the browser tests' did) is taken once whole, not removed and lost.
TEST_F(Pipeline, AnInboxMessageLookedAtHalfWrittenIsTakenOnceWhole) {
  drive_clock();
  RecordingTurn turn;
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_platform_feishu_relay());
  const fs::path inbox = settings() / "relay_test_inbox" / kLegacyKey;
  fs::create_directories(inbox);
  const std::string whole = R"({"message_id":"m1","chat_id":"c1","text":"你好","sender_id":"u-1"})";
  zv_testing::write_file(inbox / "1.json", whole.substr(0, whole.size() / 2));
  // A look takes what was pushed, then the inbox's files: once the second push is taken, the
  // first look has passed over the half-written file.
  connector_->push(kLegacyKey, msg("m0", "c0", "先到"));
  ASSERT_TRUE(connector_->wait_delivered(1, zv_testing::kWaitLimit));
  connector_->push(kLegacyKey, msg("m00", "c00", "再到"));
  ASSERT_TRUE(connector_->wait_delivered(2, zv_testing::kWaitLimit));
  EXPECT_TRUE(fs::exists(inbox / "1.json")) << "the half-written message was taken away";
  zv_testing::write_file(inbox / "1.json", whole);
  ASSERT_TRUE(connector_->wait_sent(3, zv_testing::kWaitLimit));
  stop_all_relays_and_clear();
  std::vector<std::string> asked;
  for (const auto& r : turn.taken()) asked.push_back(r.content);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"你好", "先到", "再到"}));
  EXPECT_FALSE(fs::exists(inbox / "1.json"));
}

// The platform-wide bot is stopped with the program and started again: its next turn gets the
// chat's history and session back, and a message it answered before is not answered again.
TEST_F(Pipeline, ARestartedRelayContinuesItsChats) {
  drive_clock();
  RecordingTurn turn;
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_platform_feishu_relay());
  connector_->push(kLegacyKey, msg("m1", "c1", "我喜欢苹果"));
  ASSERT_TRUE(connector_->wait_sent(1, zv_testing::kWaitLimit));
  stop_all_relays_and_clear();  // as at the program's end

  turn.session_id = "sess-2";
  ASSERT_TRUE(start_feishu_remote_relay_cmd(nullptr, StartPlatformRequest{}));
  connector_->push(kLegacyKey, msg("m1", "c1", "我喜欢苹果"));  // pushed again after the reconnect
  connector_->push(kLegacyKey, msg("m2", "c1", "我喜欢什么？"));
  ASSERT_TRUE(connector_->wait_sent(2, zv_testing::kWaitLimit));
  stop_all_relays_and_clear();

  const auto reqs = turn.taken();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].content, "我喜欢什么？");
  EXPECT_EQ(reqs[1].session_id, std::optional<std::string>("sess-1"));
  ASSERT_EQ(reqs[1].history.size(), 2u);
  EXPECT_EQ(reqs[1].history[0].content, "我喜欢苹果");
  EXPECT_EQ(reqs[1].history[1].role, "assistant");
  EXPECT_EQ(reqs[1].history[1].content, "回:我喜欢苹果");
  EXPECT_EQ(connector_->sent()[1].message_id, "m2");
  EXPECT_TRUE(has_status("context_restored"));
}

// A run whose link gives up ends by itself, on its own thread, which cannot join itself: the
// registry keeps the run, and the stop of every relay (as at the program's end) joins both its
// threads, so what they held is gone and their last log line written when it returns.
TEST_F(Pipeline, ARunThatEndsItselfIsJoinedByTheStopOfEveryRelay) {
  auto run_threads = [] { return zv_testing::threads_named("zv-relay-link") + zv_testing::threads_named("zv-relay-work"); };
  const std::size_t before = run_threads();
  connector_->set_connects(false);
  auto env = std::make_shared<RelayEnv>(*relay_env());
  const std::weak_ptr<const RelayEnv> held = env;
  const RelayRunContext ctx = context();
  RelayModeDecision mode;
  mode.requested_mode = mode.relay_mode = "chat";
  auto signal = make_cancel_signal();
  const core::CancelToken token = signal->token();
  ASSERT_TRUE(try_mark_relay_started(ctx.registry_key, mode, "auto_all", ctx.platform, std::move(signal)));
  set_relay_task_handle(ctx.registry_key, launch_relay_run(ctx, connector_, token, std::move(env)));
  ASSERT_TRUE(zv_testing::until([&] { return !is_relay_running(ctx.registry_key); }));
  stop_all_relays_and_clear();
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(has_status("stopped"));
  EXPECT_TRUE(zv_testing::until([&] { return run_threads() == before; }));
}

// A relay stopped while a turn runs and started again at once: the new run takes up the store only
// once the old one has saved its last reply, so neither loses what the other answered.
TEST_F(Pipeline, ARunStartedAgainWaitsForTheOneItReplacedToSave) {
  drive_clock();
  std::mutex mu;
  std::condition_variable cv;
  bool in_turn = false, release = false;
  RecordingTurn turn;
  turn.during = [&](const chat::ChatAssistantRequest& r) {
    if (r.content != "一") return;
    std::unique_lock lock(mu);
    in_turn = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_role_relay());
  connector_->push("r1", msg("m1", "c1", "一"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return in_turn; }));
  }
  stop_role_relay("r1");  // returns at once; the turn in hand still ends and is saved
  ASSERT_TRUE(start_remote_relay(nullptr, StartRemoteRelayRequest{"r1", std::nullopt}));
  connector_->push("r1", msg("m2", "c2", "二"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(connector_->wait_sent(2, zv_testing::kWaitLimit));
  stop_all_relays_and_clear();
  const auto back = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_TRUE(back.seen_message_ids.contains("m1"));
  EXPECT_TRUE(back.seen_message_ids.contains("m2"));
  EXPECT_TRUE(back.histories.contains("c1"));
  EXPECT_TRUE(back.histories.contains("c2"));
}

// Messages of one chat that arrive while the worker pauses after the first are one turn; one that
// arrives after the pause is a turn of its own.
TEST_F(Pipeline, MessagesInsideTheBatchingPauseMakeOneTurnALaterOneItsOwn) {
  HeldWaits pauses(std::chrono::milliseconds(300));
  auto clock = drive_clock([&](std::chrono::milliseconds d) { return pauses.hold(d); });
  RecordingTurn turn;
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_role_relay());

  connector_->push("r1", msg("m1", "c1", "一"));
  ASSERT_TRUE(pauses.began(1));
  connector_->push("r1", msg("m2", "c1", "二"));
  connector_->push("r1", msg("m3", "c1", "三"));
  ASSERT_TRUE(connector_->wait_delivered(3, zv_testing::kWaitLimit));
  EXPECT_TRUE(turn.taken().empty());  // the pause holds until the clock passes it
  clock->advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(connector_->wait_sent(1, zv_testing::kWaitLimit));

  connector_->push("r1", msg("m4", "c1", "四"));
  ASSERT_TRUE(pauses.began(2));
  clock->advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(connector_->wait_sent(2, zv_testing::kWaitLimit));

  const auto reqs = turn.taken();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].content, "一\n二\n三");
  EXPECT_EQ(reqs[1].content, "四");
  EXPECT_EQ(reqs[1].history.size(), 2u);  // the merged turn came first
  const auto sent = connector_->sent();
  EXPECT_EQ(sent[0].message_id, "m3");
  EXPECT_EQ(sent[1].message_id, "m4");
}

// A stop during the gathering pause lets the pause run out; what it gathered is then left, recorded,
// to the next start.
TEST_F(Pipeline, AStopDuringTheGatheringPauseLetsItRunOut) {
  const auto workers = [] { return zv_testing::threads_named("zv-relay-work"); };
  const std::size_t before = workers();
  HeldWaits pause(std::chrono::milliseconds(300));
  auto clock = drive_clock([&](std::chrono::milliseconds d) { return pause.hold(d); });
  RecordingTurn turn;
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_role_relay());
  connector_->push("r1", msg("m1", "c1", "一"));
  ASSERT_TRUE(pause.began(1));
  const std::size_t waits = core::pending_clock_waits();
  stop_role_relay("r1");
  // A move of the clock short of the pause's end (which returns once every wait looked at it)
  // finds the pause still waiting.
  clock->advance(std::chrono::milliseconds(299));
  EXPECT_EQ(core::pending_clock_waits(), waits) << "the stop ended the pause";
  EXPECT_GT(workers(), before);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(zv_testing::until([&] { return workers() == before; }));
  EXPECT_TRUE(turn.taken().empty());
  EXPECT_TRUE(connector_->sent().empty());
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Feishu).pending_replies.contains("m1"));
}

// A relay that dies while a later chat's turn runs still knows what it did before in the same
// intake: the platform's new push gets no second answer, and an undelivered reply is still owed.
TEST_F(Pipeline, ARelayThatDiesMidIntakeAnswersNoMessageTwice) {
  RecordingTurn turn;
  std::optional<RemoteConversationContext> on_disk;
  turn.during = [&](const chat::ChatAssistantRequest& r) {
    if (r.content == "三") on_disk = load_character_conversation_store("r1", Platform::Feishu);  // what a new process finds
  };
  turn.install();
  auto w = worker(context());
  connector_->fail_sends(1);
  take_in_and_answer(*w, {msg("m1", "c1", "一"), msg("m2", "c2", "二"), msg("m3", "c3", "三")}, core::CancelToken{});
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->pending_replies.contains("m1"));
  EXPECT_TRUE(on_disk->seen_message_ids.contains("m2"));
  ASSERT_TRUE(on_disk->histories.contains("c2"));
  EXPECT_EQ(on_disk->histories.at("c2").size(), 2u);
  EXPECT_EQ(on_disk->session_ids.at("c2"), "sess-1");

  auto again = worker(context());
  worker_context(*again) = *on_disk;
  take_in_and_answer(*again, {msg("m1", "c1", "一"), msg("m2", "c2", "二")}, core::CancelToken{});
  EXPECT_EQ(turn.taken().size(), 3u);  // no turn ran again
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].message_id, "m1");
  EXPECT_EQ(sent[2].text, "回:一");
  const auto after = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_TRUE(after.seen_message_ids.contains("m1"));
  EXPECT_TRUE(after.pending_replies.empty());
}

// A message is written down as taken before its model call; a run that dies in the turn leaves it
// so, and the next run answers it first, once, before what the platform pushes again (which is then
// a duplicate, however old); a message whose turns were cut off twice gets a notice instead.
TEST_F(Pipeline, ATakenMessageIsAnsweredOnceByTheNextRunOrGivenUpWithANotice) {
  auto clock = fix_clock("2026-01-02T03:04:05Z");
  RecordingTurn turn;
  std::vector<RemoteConversationContext> during;  // what a new process would find, per turn
  turn.during = [&](const chat::ChatAssistantRequest&) { during.push_back(load_character_conversation_store("r1", Platform::Wechat)); };
  turn.install();
  auto ctx = context("r1", Platform::Wechat);
  ctx.started_at = clock->now();
  auto m = msg("m1", "c1", "问题");
  m.reply_target = "ctx-token-1";
  m.created_at = clock->now();
  take_in_and_answer(*worker(ctx), {m});
  ASSERT_EQ(during.size(), 1u);
  const PendingRemoteReply& taken = during[0].pending_replies.at("m1");
  EXPECT_EQ(owed_state(taken), OwedState::Taken);
  EXPECT_EQ(taken.taken_runs, 1u);
  EXPECT_EQ(taken.sender_id, std::optional<std::string>("u-1"));
  EXPECT_EQ(taken.user_text, "问题");
  EXPECT_FALSE(during[0].seen_message_ids.contains("m1"));
  // The reply target is kept, but never in clear.
  EXPECT_EQ(slurp(conversation_journal_path("r1", Platform::Wechat)).find("ctx-token-1"), std::string::npos);
  const auto answered = load_character_conversation_store("r1", Platform::Wechat);
  EXPECT_TRUE(answered.pending_replies.empty());
  EXPECT_TRUE(answered.seen_message_ids.contains("m1"));

  // The process died in that turn: a new run starts from what was on the disk then.
  clock->advance(std::chrono::minutes(30));
  ctx.started_at = clock->now();
  auto again = restarted(ctx, during[0]);
  ASSERT_EQ(turn.taken().size(), 2u);
  EXPECT_EQ(turn.taken()[1].content, "问题");
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[1].pending_replies.at("m1").taken_runs, 2u);
  auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].message_id, "m1");
  EXPECT_EQ(sent[1].reply_target, "ctx-token-1");
  EXPECT_EQ(sent[1].text, "回:问题");
  EXPECT_TRUE(has_status("taken_resumed"));
  take_in_and_answer(*again, {m});  // pushed again, from before this run's start
  EXPECT_EQ(connector_->sent().size(), 2u);
  EXPECT_EQ(turn.taken().size(), 2u);
  EXPECT_FALSE(has_status("ignored"));  // not dropped as stale: answered

  // It died in the second run too: the third gives the message up and tells the chat.
  auto third = restarted(ctx, during[1]);
  EXPECT_EQ(turn.taken().size(), 2u);
  sent = connector_->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].text, "抱歉，处理这条消息时程序两次意外中断，已放弃处理，请重新发送。");
  EXPECT_EQ(sent[2].reply_target, "ctx-token-1");
  EXPECT_TRUE(has_status("taken_given_up"));
  EXPECT_TRUE(worker_context(*third).pending_replies.empty());
  take_in_and_answer(*third, {m});
  EXPECT_EQ(connector_->sent().size(), 3u);

  // A taken message keeps its sender's mode as the senders are now: a chat-only sender's message
  // is run in chat mode.
  auto fourth_ctx = context("r1", Platform::Wechat, "agent");
  fourth_ctx.started_at = clock->now();
  fourth_ctx.senders.other_senders = "chat";
  auto fourth = worker(fourth_ctx);
  worker_context(*fourth) = during[0];
  worker_context(*fourth).pending_replies.at("m1").sender_id = "u-2";
  resume_owed_messages(*fourth, core::CancelToken{});
  ASSERT_EQ(turn.taken().size(), 3u);
  EXPECT_EQ(turn.taken()[2].mode, "chat");
  EXPECT_EQ(connector_->sent().back().text, "回:问题");
}

// A WeChat relay whose small disk fills at a step of a message's way: before it is taken in, in
// its turn, once the platform took its reply, with room for only part of its first record (the
// message is long), or not at all; and a "/new" on a full disk, whose answer saves the store
// whole. The reply still goes out. Room comes back, the next message is taken in, and the program
// is killed: a new run starts from what is on the disk, resumes what it finds and meets the
// messages again as the platform pushes them to a new poll. Each message got its one turn and one
// reply (a reply sent again under the id it first went out with is the same one).
TEST_F(Pipeline, NoMessageIsAnsweredTwiceAcrossAFullDiskAndALaterKill) {
  zv_testing::SmallDisk* const small = settings_on_small_disk();
  if (!small) return;
  zv_testing::SmallDisk& disk = *small;
  enum class Full { BeforeIntake, InTurn, AfterSend, PartOfARecord, Never };
  const std::string long_text(40 << 10, 'q');
  const std::pair<Full, std::string> cases[] = {{Full::BeforeIntake, "三"}, {Full::InTurn, "三"},
                                                {Full::AfterSend, "三"},    {Full::PartOfARecord, long_text},
                                                {Full::Never, "三"},        {Full::BeforeIntake, "/new"}};
  int n = 0;
  for (const auto& [full, first] : cases) {
    SCOPED_TRACE(fmt::format("case {}", n));
    const std::string key = "r" + std::to_string(++n);
    RecordingTurn turn;
    turn.during = [&](const chat::ChatAssistantRequest& r) {
      if (full == Full::InTurn && r.content == first) disk.fill();
    };
    turn.install();
    connector_->on_sent([&](const TestConnector::Sent& s) {
      if (full == Full::AfterSend && s.message_id == "m3") disk.fill();
    });
    const RelayRunContext ctx = context(key, Platform::Wechat);
    auto w = worker(ctx);
    take_in_and_answer(*w, {msg("m1", "c1", "一")});  // the journal has its first records
    if (full == Full::BeforeIntake) disk.fill();
    if (full == Full::PartOfARecord) {
      zv_testing::write_file(disk.root() / "spare", std::string(16 << 10, 's'));
      disk.fill();
      fs::remove(disk.root() / "spare");
    }
    take_in_and_answer(*w, {msg("m3", "c1", first)});
    const auto sent = connector_->sent();
    ASSERT_TRUE(std::ranges::any_of(sent, [&](const auto& s) { return s.registry_key == key && s.message_id == "m3"; }))
        << "the reply went out on the full disk";
    disk.free_up();
    take_in_and_answer(*w, {msg("m4", "c1", "四")});

    // Killed here: the next run has what is on the disk.
    auto again = restarted(ctx, load_character_conversation_store(key, Platform::Wechat));
    take_in_and_answer(*again, {msg("m1", "c1", "一"), msg("m3", "c1", first), msg("m4", "c1", "四")});
    std::map<std::string, int> turns;
    for (const auto& r : turn.taken()) ++turns[r.content == first ? "m3" : r.content];
    std::map<std::string, int> once{{"一", 1}, {"四", 1}};
    if (first != "/new") once["m3"] = 1;
    EXPECT_EQ(turns, once);
    // By message, its replies: each id once, and each reply sent without one (a command's).
    std::map<std::string, std::multiset<std::string>> replies;
    for (const auto& s : connector_->sent())
      if (s.registry_key == key) replies[s.message_id].insert(s.send_id);
    for (const char* m : {"m1", "m3", "m4"}) {
      const auto& ids = replies[m];
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << m;
      EXPECT_LE(ids.count(""), 1u) << m;
    }
    EXPECT_TRUE(worker_context(*again).pending_replies.empty());
  }
  connector_->on_sent(nullptr);
}

// A running relay that answered a message on a full disk holds what its journal could not take,
// and with no message after it tries again every few seconds: once the disk has room, that try
// writes it, and a kill then finds the message answered.
TEST_F(Pipeline, ARunWritesWhatAFullDiskRefusedOnceThereIsRoomWithNoMessageAfter) {
  zv_testing::SmallDisk* const small = settings_on_small_disk();
  if (!small) return;
  zv_testing::SmallDisk& disk = *small;
  HeldWaits tries(kUnrecordedRetry);
  auto clock = drive_clock([&](std::chrono::milliseconds d) { return tries.hold(d); });
  RecordingTurn turn;
  turn.install();
  ASSERT_NO_FATAL_FAILURE(start_role_relay(Platform::Wechat));
  disk.fill();
  connector_->push("r1", msg("m1", "c1", "一"));
  ASSERT_TRUE(connector_->wait_sent(1, zv_testing::kWaitLimit));
  const auto answered_on_disk = [] { return load_character_conversation_store("r1", Platform::Wechat).seen_message_ids.contains("m1"); };
  ASSERT_TRUE(tries.began(1));
  EXPECT_FALSE(answered_on_disk());
  clock->advance(kUnrecordedRetry);  // still full: tried, and held on
  ASSERT_TRUE(tries.began(2));
  EXPECT_FALSE(answered_on_disk());

  disk.free_up();
  clock->advance(kUnrecordedRetry);
  ASSERT_TRUE(zv_testing::until(answered_on_disk, zv_testing::kWaitLimit));
  // Killed here: the next run has what is on the disk, and meets the message again.
  auto again = restarted(context("r1", Platform::Wechat), load_character_conversation_store("r1", Platform::Wechat));
  take_in_and_answer(*again, {msg("m1", "c1", "一")});
  EXPECT_EQ(turn.taken().size(), 1u);
  EXPECT_EQ(connector_->sent().size(), 1u);
  stop_all_relays_and_clear();
}

// A completed poll's note says that what came before it is on the disk: what the journal could not
// take is written first, and no note goes down while the disk is full.
TEST_F(Pipeline, APollsNoteComesAfterWhatTheJournalCouldNotTake) {
  zv_testing::SmallDisk* const small = settings_on_small_disk();
  if (!small) return;
  zv_testing::SmallDisk& disk = *small;
  RecordingTurn turn;
  turn.install();
  auto w = worker(context("r1", Platform::Wechat));
  disk.fill();
  take_in_and_answer(*w, {msg("m1", "c1", "一")});
  const auto began = core::clock().now();
  note_poll_completed(*w, began);
  EXPECT_FALSE(load_last_poll_began("r1", Platform::Wechat));
  disk.free_up();
  note_poll_completed(*w, began);
  EXPECT_EQ(load_last_poll_began("r1", Platform::Wechat), std::optional(began));
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Wechat).seen_message_ids.contains("m1"));
}

// A merged turn is taken under its last message, the others seen with it: a run that dies in it
// answers the batch once.
TEST_F(Pipeline, AMergedTurnIsTakenUnderItsLastMessage) {
  RecordingTurn turn;
  std::optional<RemoteConversationContext> on_disk;
  turn.during = [&](const chat::ChatAssistantRequest&) {
    if (!on_disk) on_disk = load_character_conversation_store("r1", Platform::Feishu);
  };
  turn.install();
  take_in_and_answer(*worker(context()), {msg("m1", "c1", "一"), msg("m2", "c1", "二")});
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->seen_message_ids.contains("m1"));
  ASSERT_TRUE(on_disk->pending_replies.contains("m2"));
  EXPECT_EQ(on_disk->pending_replies.at("m2").user_text, "一\n二");
  auto again = restarted(context(), *on_disk);
  take_in_and_answer(*again, {msg("m1", "c1", "一"), msg("m2", "c1", "二")});
  ASSERT_EQ(turn.taken().size(), 2u);
  EXPECT_EQ(turn.taken()[1].content, "一\n二");
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].message_id, "m2");
}

// The tools a relay turn is offered, over its modes and tool policies: never one that reads the
// desktop (the clipboard, the screen, the machine), and a call to one is refused unrun.
TEST_F(Pipeline, ARelayTurnIsNeverOfferedNorRunsADesktopReader) {
  spit(data() / "config.toml", "[general]\napproval_mode = \"auto_all\"\n");
  const std::set<std::string> desktop = {"read_clipboard", "get_system_info", "take_screenshot", "mac_get_frontmost_app",
                                         "mac_list_menu_items"};
  auto offered = [&](std::size_t i) {
    std::set<std::string> names;
    const auto all = requests();
    const core::Json* body = all.at(i).find("body");
    const core::Json* tools = body ? body->find("tools") : nullptr;
    if (tools)
      for (const auto& t : tools->items()) names.insert(t.find("function")->find("name")->as_string());
    return names;
  };
  struct Case {
    const char* mode;
    std::optional<std::string> policy;
    bool any_tools;
    bool writes;
  };
  const Case cases[] = {
      {"chat", std::nullopt, false, false},
      {"chat", std::string("approve_all"), false, false},
      {"agent", std::nullopt, true, false},
      {"agent", std::string("read_only"), true, false},
      {"agent", std::string("approve_all"), true, true},
  };
  bind("r1", Platform::Feishu, true);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.policy.value_or("-")));
    // The model asks for the clipboard first; the turn answers after the refusal.
    script(replies({chat::testing::tool_reply("call_1", "read_clipboard", "{}"), text_reply("好")}), true);
    const std::size_t first = requests().size();
    auto ctx = context("r1", Platform::Feishu, c.mode);
    ctx.senders.tool_policy = c.policy;
    take_in_and_answer(*worker(ctx), {msg("t" + std::to_string(n++), "c1", "剪贴板里有什么？")});
    ASSERT_GT(requests().size(), first);
    const auto names = offered(first);
    EXPECT_EQ(!names.empty(), c.any_tools);
    for (const auto& d : desktop) EXPECT_FALSE(names.contains(d)) << d;
    EXPECT_EQ(names.contains("write_file"), c.writes);
    if (c.any_tools) {
      EXPECT_TRUE(names.contains("read_file"));
      ASSERT_GE(requests().size(), first + 2);
      const std::string second = requests()[first + 1].dump();
      EXPECT_NE(second.find("远程会话不能读取本机桌面内容，已拒绝：read_clipboard"), std::string::npos) << second;
    }
  }
  // A pet called from a relay turn gets none either; a desktop turn's pet keeps them.
  auto names_of = [](const std::optional<std::vector<core::Json>>& d) {
    std::set<std::string> out;
    if (d)
      for (const auto& t : *d) out.insert(t.find("function")->find("name")->as_string());
    return out;
  };
  EXPECT_TRUE(names_of(chat::build_pet_tool_declarations(settings::ProviderApiKind::openai, std::nullopt, false)).contains("read_clipboard"));
  for (const auto& d : names_of(chat::build_pet_tool_declarations(settings::ProviderApiKind::openai, std::nullopt, true)))
    EXPECT_FALSE(desktop.contains(d)) << d;
}

// An intake ends with its journal synced; the store is written whole only once the journal is long.
TEST_F(Pipeline, TheStoreIsWrittenWholeOnlyOnceItsJournalIsLong) {
  RecordingTurn turn;
  turn.install();
  auto w = worker(context());
  // Each turn's four journal lines (received, taken, sending, answered) hold the text about six
  // times: one intake stays under 512 KiB, two pass it.
  const std::string big(50 * 1024, 'x');
  const fs::path store = character_conversation_store_path("r1", Platform::Feishu);
  const fs::path journal = conversation_journal_path("r1", Platform::Feishu);
  take_in_and_answer(*w, {msg("m1", "c1", big)}, core::CancelToken{});
  EXPECT_FALSE(fs::exists(store));
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Feishu).seen_message_ids.contains("m1"));

  take_in_and_answer(*w, {msg("m2", "c2", big)}, core::CancelToken{});
  EXPECT_TRUE(fs::exists(store));
  EXPECT_FALSE(fs::exists(journal));
  const auto back = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_EQ(back.histories.at("c1")[1].content, "回:" + big);
  EXPECT_TRUE(back.seen_message_ids.contains("m2"));
}

// Durable writes: one per intake batch (the record of what came in is synced before the platform
// may be told it arrived, and covers every line written before it), and one per reply, of its
// "sending" record, before the reply is handed to the platform. However many other lines the turn
// and the answer append, nothing else is synced (the whole store only once the journal is long).
TEST_F(Pipeline, EachIntakeBatchAndEachReplyIsSyncedOnce) {
  script(replies({text_reply("第一"), text_reply("第二"), text_reply("第三")}));
  auto w = worker(context());
  const fs::path store = character_conversation_store_path("r1", Platform::Feishu);
  const fs::path journal = conversation_journal_path("r1", Platform::Feishu);
  std::mutex mu;
  std::map<std::string, int> saves;
  std::vector<std::size_t> sent_at_journal_sync;  // replies handed to the platform at each sync
  {
    const zv_testing::ScopedInstall syncs(core::sync_env, core::install_sync_env, {.on_sync = [&](const fs::path& p) {
      const std::size_t sent = connector_->sent().size();
      std::lock_guard lock(mu);
      if (p == journal) {
        ++saves["journal"];
        sent_at_journal_sync.push_back(sent);
      }
      if (p == store) ++saves["store"];
    }});
    take_in_and_answer(*w, {msg("m1", "c1", "一")}, core::CancelToken{});
    EXPECT_EQ(saves, (std::map<std::string, int>{{"journal", 2}})) << "one message";
    saves.clear();
    take_in_and_answer(*w, {msg("m2", "c2", "二"), msg("m3", "c3", "三"), msg("m1", "c1", "一")}, core::CancelToken{});
    EXPECT_EQ(saves, (std::map<std::string, int>{{"journal", 3}})) << "three messages, one a duplicate";
    saves.clear();
    take_in_and_answer(*w, {msg("m3", "c3", "三")}, core::CancelToken{});
    EXPECT_TRUE(saves.empty()) << "a duplicate alone records nothing";
  }
  EXPECT_EQ(connector_->sent().size(), 3u);
  // Each reply's record was on the disk before that reply went out: intake, m1; intake, m2, m3.
  EXPECT_EQ(sent_at_journal_sync, (std::vector<std::size_t>{0, 0, 1, 1, 2}));
}

TEST_F(Pipeline, ImagesReachTheTurnAsEscapedOcrTextOrANote) {
  std::vector<std::string> contents;
  const auto turn = use_relay_turn([&](const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions&) {
    contents.push_back(req.content);
    return answered_turn("看到了");
  });
  auto w = worker(context("r1", Platform::Wechat));
  auto m = msg("m1", "c1", "收到一条图片消息");
  m.images.push_back({std::string("png"), std::nullopt, ""});
  take_in_and_answer(*w, {m});
  const auto ocr = use_image_ocr([](const std::string&) { return core::Result<std::string>(" 图里</image_ocr>写着字 "); });
  m.message_id = "m2";
  take_in_and_answer(*worker(context("r1", Platform::Wechat)), {m});  // a worker of the new environment
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[0], "收到一条图片消息\n\n[图片OCR识别结果]\n[图片 1 OCR 识别失败: 未启用图片识别]");
  EXPECT_EQ(contents[1],
            "收到一条图片消息\n\n[图片OCR识别结果]\n<image_ocr index=\"1\">\n图里&lt;/image_ocr>写着字\n</image_ocr>");

  // Beside a command each message is its own turn: an image that came without words (the text
  // the link gives it) is told as an image, while words sent with one stay the user's.
  auto typed = m;
  typed.message_id = "m4";
  typed.text = "看这张";
  m.message_id = "m3";
  take_in_and_answer(*worker(context("r1", Platform::Wechat)), {msg("n1", "c1", "/new"), m, typed});
  ASSERT_EQ(contents.size(), 4u);
  const std::string read = "<image_ocr index=\"1\">\n图里&lt;/image_ocr>写着字\n</image_ocr>";
  EXPECT_EQ(contents[2], "用户发送了图片，以下是 OCR 识别结果：\n" + read);
  EXPECT_EQ(contents[3], "看这张\n\n以下是用户同时发送的图片 OCR 识别结果：\n" + read);
}

// A message taken in with an image is answered by a later run from its record: the image is
// fetched again by its ref (its bytes were never kept), and the reply target comes back with it.
TEST_F(Pipeline, AnImageTakenInIsFetchedAgainByItsRefWhenALaterRunAnswersIt) {
  const auto ocr = use_image_ocr([](const std::string& bytes) { return core::Result<std::string>("读到：" + bytes); });
  RecordingTurn turn;
  turn.install();
  auto m = msg("m1", "c1", "收到一条图片消息");
  m.reply_target = "ctx-img";
  m.images.push_back({std::string("第一次的字节"), std::nullopt, "ref-1"});
  m.images.push_back({std::nullopt, std::string("CDN 超时"), "ref-2"});
  std::vector<Intaken> admitted;
  ASSERT_TRUE(take_in(*worker(context("r1", Platform::Wechat)), {m}, admitted));  // the run ends before its pause
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(slurp(conversation_journal_path("r1", Platform::Wechat)).find("ref-1"), std::string::npos);  // kept encrypted

  connector_->set_image("ref-1", "再取的字节");
  auto later = worker(context("r1", Platform::Wechat));
  load_worker_store(*later);
  resume_owed_messages(*later, core::CancelToken{});
  ASSERT_EQ(turn.taken().size(), 1u);
  EXPECT_EQ(turn.taken()[0].content,
            "收到一条图片消息\n\n[图片OCR识别结果]\n<image_ocr index=\"1\">\n读到：再取的字节\n</image_ocr>\n[图片 2 下载失败: CDN 超时]");
  const auto sent = connector_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_target, "ctx-img");
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Wechat).pending_replies.empty());
}

// An agent relay turn that asks to run a command gets no command run, whatever it asks.
TEST_F(Pipeline, AnAgentRelayTurnNeverRunsACommandUnasked) {
  spit(data() / "config.toml", "[general]\napproval_mode = \"auto_all\"\nauto_allow_all_commands = true\n");
  // The line writes outside (which a sandbox would refuse), then leaves a mark in its own working
  // folder and on its output (which a sandbox would let through): only a line that never ran
  // leaves neither.
  const fs::path marker = home_ / "ran.txt";
  // (The shell works out the printed mark, so the line's own text does not hold it.)
  const std::string line = "echo ran-mark-$((3+4)); touch inside-7f3.txt; touch " + core::path_display_string(marker);
  const std::string args = core::Json::object({{"command", line}}).dump();
  script(replies({chat::testing::tool_reply("call_1", "run_command", args), text_reply("没有运行")}), true);
  bind("r1", Platform::Feishu, true);
  const RelayModeDecision d = apply_approval_mode_fallback(std::string("agent"), true);
  ASSERT_EQ(d.relay_mode, "agent");
  auto ctx = context("r1", Platform::Feishu, d.relay_mode);
  auto w = worker(ctx);
  take_in_and_answer(*w, {msg("m1", "c1", "请运行命令")});
  EXPECT_FALSE(fs::exists(marker));
  for (const auto& e : fs::recursive_directory_iterator(home_, fs::directory_options::skip_permission_denied))
    EXPECT_NE(e.path().filename(), "inside-7f3.txt") << "the line ran in " << e.path().parent_path();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string answer = user_text(1);  // the tool's answer, the last message of the second request
  EXPECT_EQ(answer.find("ran-mark-7"), std::string::npos) << answer;
  EXPECT_FALSE(answer.empty());
  ASSERT_FALSE(connector_->sent().empty());
  // Without the role's opt-in the relay does not even run agent turns.
  EXPECT_EQ(apply_approval_mode_fallback(std::string("agent"), false).relay_mode, "chat");
}

}  // namespace
}  // namespace relay::testing
