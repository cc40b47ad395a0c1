/*
 * Runs the relay's commands by name through a command table, with a test connector in place of the
 * chat platforms. The fixture registers the commands on top of RelayTest's setup, and its helpers
 * wrap a request and unpack the reply's data or error text. Tests typically bind a role, start its
 * relay and push messages, then check the replies, the stored files and which relays still run.
 * Relay threads are met with condition variables, bounded waits and a clock moved by the test, so
 * the order of events does not rest on fixed sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "relay/commands.hpp"
#include "relay/connector.hpp"
#include "session/data.hpp"
#include "session/session.hpp"
#include "relay/service.hpp"
#include "relay/test_support.hpp"
#include "testing/commands.hpp"
#include "testing/wait.hpp"

namespace relay::testing {
namespace {

// The table is a member, so each test registers the commands into a fresh one. The base SetUp has
// to run first, as it prepares the environment the handlers work in.
class Commands : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    register_commands(table_);
  }
  // For calls expected to succeed. The empty default suits commands that take no request.
  core::Json call_ok(std::string_view name, core::Json args = core::Json::object()) {
    return zv_testing::reply_data(zv_testing::run_command_with(table_, name, std::move(args)));
  }
  // Falls back to the whole body when there is no error text, so a call that wrongly succeeds
  // shows its reply in the failed comparison.
  std::string call_error(std::string_view name, core::Json args) {
    auto out = zv_testing::run_command_with(table_, name, std::move(args));
    auto j = core::parse_json(out.body);
    const core::Json* e = j ? j->find("error") : nullptr;
    return e && e->is_string() ? e->as_string() : out.body;
  }
  // Handlers with a request read it from the "req" argument, so the object is wrapped under that
  // key.
  static core::Json req(core::Json r) { return core::Json::object({{"req", std::move(r)}}); }
  core::CommandTable table_;
};

TEST_F(Commands, EveryRelayCommandAnswersThroughTheDispatcher) {
  const char* names[] = {
      "get_feishu_websocket_config", "onboard_feishu_websocket_cmd", "get_feishu_remote_relay_status",
      "list_feishu_remote_logs", "cleanup_feishu_remote_logs", "start_feishu_remote_relay_cmd",
      "stop_feishu_remote_relay_cmd", "get_dingtalk_stream_config", "onboard_dingtalk_stream_cmd",
      "get_dingtalk_remote_relay_status", "list_dingtalk_remote_logs", "cleanup_dingtalk_remote_logs",
      "start_dingtalk_remote_relay_cmd", "stop_dingtalk_remote_relay_cmd", "get_wechat_ilink_config",
      "wechat_ilink_get_qrcode", "wechat_ilink_confirm_login", "get_wechat_remote_relay_status",
      "list_wechat_remote_logs", "cleanup_wechat_remote_logs", "start_wechat_remote_relay_cmd",
      "stop_wechat_remote_relay_cmd", "set_remote_channel_character", "get_remote_binding", "save_remote_binding",
      "set_remote_workspace_dir", "get_remote_relay_status", "start_remote_relay", "stop_remote_relay",
      "list_remote_relay_statuses", "onboard_remote_for_character", "wechat_get_qrcode_for_character",
      "wechat_confirm_login_for_character", "remove_remote_binding"};
  // Pins the length of the list, so a name lost in an edit fails here instead of quietly going
  // untested.
  ASSERT_EQ(std::size(names), 34u);
  for (const char* n : names) {
    // Looked up first, so a name missing from the table is reported by name and the null row is
    // not dereferenced.
    const core::CommandRow* row = table_.find(n);
    ASSERT_TRUE(row) << n;
    // Each answers an envelope (ok or a refusal) to an empty request: none crashes or hangs.
    core::Call c;
    c.name = n;
    c.args = core::Json::object({{"req", core::Json::object()}});
    // Passes with an unresolved outcome, or with a body that opens with the "ok" key, whether that
    // is true or false.
    const core::Outcome out = core::run_row(*row, c);
    EXPECT_TRUE(!out.resolved || out.body.starts_with("{\"ok\":")) << n << ": " << out.body;
  }
  // A single space counts as an empty id.
  EXPECT_EQ(call_error("get_remote_binding", req(core::Json::object({{"character_id", " "}}))), "character_id 不能为空");
  // The request names no limit, so the reply shows the default of 40.
  EXPECT_EQ(call_ok("list_feishu_remote_logs", req(core::Json::object())).find("limit")->as_uint(), 40u);
}

// Relays are kept by role: a second start of r1 answers already_running, while r2 on the same
// platform starts on its own. The platform's stop then takes both Feishu relays down.
TEST_F(Commands, StartTwiceStopPerPlatformAndAChannelRoleConnects) {
  bind("r1", Platform::Feishu);
  bind("r2", Platform::Feishu);
  bind("w1", Platform::Wechat);
  const auto start = [&](const char* id) {
    return call_ok("start_remote_relay", req(core::Json::object({{"character_id", id}})));
  };
  EXPECT_EQ(start("r1").find("start_result")->as_string(), "started");
  EXPECT_EQ(start("r1").find("start_result")->as_string(), "already_running");
  EXPECT_EQ(start("r2").find("start_result")->as_string(), "started");
  EXPECT_EQ(start("w1").find("start_result")->as_string(), "started");

  const core::Json stopped = call_ok("stop_feishu_remote_relay_cmd");
  EXPECT_FALSE(stopped.find("running")->as_bool());
  EXPECT_FALSE(is_relay_running("r1"));
  EXPECT_FALSE(is_relay_running("r2"));
  EXPECT_TRUE(is_relay_running("w1"));  // another platform's relay is spared
  call_ok("stop_remote_relay", req(core::Json::object({{"character_id", "w1"}})));
  EXPECT_FALSE(is_relay_running("w1"));

  // A platform-wide relay whose channel answers as a role still connects under its own key.
  RemoteChatStore store;
  // Written straight to the store instead of through onboarding, with the secret encrypted as a
  // stored one must be. The section names r1 as its role, which is also a role with a binding of
  // its own.
  AppSectionConfig sec;
  sec.app_id = "app";
  sec.encrypted_app_secret = *settings::encrypt_secret_v2("s");
  sec.character_id = "r1";
  store.feishu_websocket = sec;
  ASSERT_TRUE(save_remote_chat_config(store));
  const core::Json st = call_ok("start_feishu_remote_relay_cmd", req(core::Json::object()));
  EXPECT_EQ(st.find("start_result")->as_string(), "started");
  EXPECT_TRUE(st.find("connected")->as_bool());
  EXPECT_TRUE(is_relay_running(kLegacyKey));
  // r1 only answers for the channel; the run is not registered under its id.
  EXPECT_FALSE(is_relay_running("r1"));
  // The binding of w1 does not help here: a platform-wide start needs a login of the platform's
  // own section, and none was stored.
  EXPECT_EQ(call_error("start_wechat_remote_relay_cmd", req(core::Json::object())), "尚未完成微信登录，请先扫码登录");
}

// Follows one message all the way round: the pushed text reaches the turn as r.content, and the
// turn's answer leaves through the connector with "回:" in front.
TEST_F(Commands, ARelayedMessageComesBackThroughTheRunningRelay) {
  bind("r1", Platform::Feishu);
  const auto turn = use_relay_turn([](const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
    return answered_turn("回:" + r.content, "s1");
  });
  call_ok("start_remote_relay", req(core::Json::object({{"character_id", "r1"}})));
  connector_->push("r1", msg("m1", "c1", "你好"));
  // The reply is sent from the relay's side, so the test waits for it before reading sent().
  ASSERT_TRUE(connector_->wait_sent(1, zv_testing::kWaitLimit));
  EXPECT_EQ(connector_->sent()[0].text, "回:你好");
  const core::Json st = call_ok("get_remote_relay_status", req(core::Json::object({{"character_id", "r1"}})));
  EXPECT_EQ(st.find("processed_messages")->as_uint(), 1u);
  // A running relay's binding cannot change.
  EXPECT_EQ(call_error("save_remote_binding", req(core::Json::object({{"character_id", "r1"}, {"platform", "feishu"}}))),
            "该角色远程处理运行中，请先停止后再修改配置");
}

TEST_F(Commands, AFloodPastTheQueueIsHeldBackNotDropped) {
  bind("r1", Platform::Feishu);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Replaces the model's turn with one that blocks. The predicate is checked again on each
  // wake-up, and a turn that begins after the release does not wait at all.
  const auto turn = use_relay_turn([&](const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });  // the first turn holds the worker while the flood arrives
    return answered_turn(r.content);
  });
  call_ok("start_remote_relay", req(core::Json::object({{"character_id", "r1"}})));
  // Message id, chat id and text all differ by i, from m0 in chat c0 to m299 in chat c299.
  for (int i = 0; i < 300; ++i) connector_->push("r1", msg(fmt::format("m{}", i), fmt::format("c{}", i), fmt::format("t{}", i)));
  {
    std::lock_guard lock(mu);
    // Set under the mutex: a turn that has just seen false but is not yet waiting would otherwise
    // miss the notification and hang.
    release = true;
  }
  cv.notify_all();
  // Every message is a chat of its own, so none can be merged into another's batch: each gets its own reply.
  ASSERT_TRUE(connector_->wait_sent(300, std::chrono::seconds(60))) << connector_->sent().size();
  // Counts distinct ids, not sends. If one message were answered twice and another lost, there
  // would still be 300 sends but only 299 ids.
  std::set<std::string> answered;
  for (const auto& s : connector_->sent()) answered.insert(s.message_id);
  EXPECT_EQ(answered.size(), 300u);
}

// A relay stops counting as running as soon as its stop is asked for, while its turn may still be
// working. The test makes use of that gap to show that stopping waits for the turn and for its
// save.
TEST_F(Commands, StoppingEveryRelayWaitsForTheTurnInHandAndItsSave) {
  bind("r1", Platform::Feishu);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Atomic, because the turn sets it on the relay's thread and the test reads it on its own.
  std::atomic<bool> returned{false};
  const auto turn = use_relay_turn([&](const chat::ChatAssistantRequest& r, const chat::StreamTurnOptions&) {
    {
      // The inner block frees the mutex before the long wait below. The test's thread needs that
      // mutex to see started, and only then asks for the stop the turn is waiting for.
      std::lock_guard lock(mu);
      started = true;
    }
    cv.notify_all();
    // A turn still streaming when the stop comes: it ends only once the stop was asked for.
    zv_testing::until([] { return !is_relay_running("r1"); });
    returned = true;
    return answered_turn(r.content);
  });
  call_ok("start_remote_relay", req(core::Json::object({{"character_id", "r1"}})));
  connector_->push("r1", msg("m-last", "c1", "晚安"));
  {
    std::unique_lock lock(mu);
    // The stop must arrive in the middle of a turn. Without this wait it could come before the
    // message was picked up, and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, zv_testing::kWaitLimit, [&] { return started; }));
  }
  // The data reset and shutdown: once this returns nothing of the run may still write.
  stop_all_relays_and_clear();
  // The turn sets this just before it returns, so true here means the stop did not come back ahead
  // of it.
  EXPECT_TRUE(returned);
  // Read at once, with no further waiting: the message id has to be in the role's conversation
  // file by the time the stop returns.
  const auto text = slurp(character_conversation_store_path("r1", Platform::Feishu));
  EXPECT_NE(text.find("m-last"), std::string::npos) << text;
}

// A platform-wide bot runs agent turns only once its own switch is on; the switch is refused while
// the bot runs, and turning it off leaves no key behind.
TEST_F(Commands, APlatformBotsAgentSwitchIsItsOptIn) {
  drive_clock();
  // Approval stays at auto_all for the whole test, so between the starts below only the bot's own
  // switch changes.
  spit(data() / "config.toml", "[general]\napproval_mode = \"auto_all\"\n");
  const auto set = [&](const char* channel, bool on) {
    return core::Json::object({{"req", core::Json::object({{"channel", channel}, {"remote_agent", on}})}});
  };
  // An unknown channel and a channel without a login are both refused, and neither refusal creates
  // the config file.
  EXPECT_EQ(call_error("set_remote_channel_agent", set("qq", true)), "未知渠道");
  EXPECT_EQ(call_error("set_remote_channel_agent", set("wechat", true)), "尚未完成微信登录，请先扫码登录");
  EXPECT_FALSE(fs::exists(remote_chat_config_path()));

  // Gives Feishu a stored login, without which the switch would be refused as it was for WeChat.
  call_ok("onboard_feishu_websocket_cmd", req(core::Json::object({{"app_id", "A"}, {"app_secret", "s-1"}})));
  const auto start = [&] {
    return call_ok("start_feishu_remote_relay_cmd", req(core::Json::object({{"mode", "agent"}})));
  };
  core::Json st = start();
  // Agent mode was asked for. With the switch off the start still succeeds, but runs as chat and
  // gives the reason.
  EXPECT_EQ(st.find("relay_mode")->as_string(), "chat");
  EXPECT_EQ(st.find("relay_mode_reason")->as_string(), "该机器人未开启远程 agent 模式，已使用 chat 模式。");
  EXPECT_EQ(call_error("set_remote_channel_agent", set("feishu", true)), "飞书远程处理运行中，请先停止后再修改配置");
  call_ok("stop_feishu_remote_relay_cmd");
  // Waits until the stopped run has really ended, so the next start is a new run that reads the
  // changed switch.
  stop_all_relays_and_clear();

  const core::Json view = call_ok("set_remote_channel_agent", set("feishu", true));
  // The switch is checked in three places: the reply, a fresh read of the config and the text of
  // the file.
  EXPECT_TRUE(view.find("remote_agent")->as_bool());
  EXPECT_TRUE(call_ok("get_feishu_websocket_config").find("remote_agent")->as_bool());
  EXPECT_NE(slurp(remote_chat_config_path()).find("remote_agent = true"), std::string::npos);
  EXPECT_EQ(start().find("relay_mode")->as_string(), "agent");
  call_ok("stop_feishu_remote_relay_cmd");
  stop_all_relays_and_clear();
  // Another platform's bot is not switched with it.
  EXPECT_FALSE(call_ok("get_dingtalk_stream_config").find("remote_agent")->as_bool());

  EXPECT_FALSE(call_ok("set_remote_channel_agent", set("feishu", false)).find("remote_agent")->as_bool());
  // Looks for the bare key, not for "= false": off is stored by leaving the key out.
  EXPECT_EQ(slurp(remote_chat_config_path()).find("remote_agent"), std::string::npos);
  EXPECT_EQ(start().find("relay_mode")->as_string(), "chat");
}

// The stored secret is reused only when both the App ID and the host match the ones it was proven
// with. Otherwise the caller has to type it again, so it can't be sent to a host it was not meant
// for.
TEST_F(Commands, OnboardingReusesASecretOnlyForTheSameAppAndHost) {
  auto onboard = [&](core::Json r) { return zv_testing::run_command_with(table_, "onboard_feishu_websocket_cmd", req(r)); };
  // Unlike call_error, gives an empty string when the reply has no error, so empty means success
  // here.
  auto error_of = [](const core::Outcome& o) {
    auto j = core::parse_json(o.body);
    const core::Json* e = j ? j->find("error") : nullptr;
    return e && e->is_string() ? e->as_string() : std::string();
  };
  // First onboarding needs the secret.
  EXPECT_EQ(error_of(onboard(core::Json::object({{"app_id", "A"}}))), "请输入飞书 App Secret（首次接入必须填写）");
  // The blanks around the secret are deliberate: the proof further down sees "s-1", so it was
  // trimmed before it was stored.
  auto first = onboard(core::Json::object({{"app_id", "A"}, {"app_secret", " s-1 "}}));
  ASSERT_TRUE(error_of(first).empty()) << first.body;
  EXPECT_EQ(first.body.find("ticket"), std::string::npos) << first.body;  // the endpoint's query is dropped
  const core::Json view = call_ok("get_feishu_websocket_config");
  EXPECT_TRUE(view.find("has_app_secret")->as_bool());
  EXPECT_EQ(view.dump().find("s-1"), std::string::npos);  // no view carries the secret

  // Byte-equal App ID on the same host: the stored secret is reused.
  ASSERT_TRUE(error_of(onboard(core::Json::object({{"app_id", "A"}}))).empty());
  // The request carried no secret, so the one the connector was last given must have come from the
  // store.
  EXPECT_EQ(connector_->proved_secrets().back(), "s-1");
  // Another App ID, or the same one on a new host, asks again.
  EXPECT_EQ(error_of(onboard(core::Json::object({{"app_id", "a"}}))), "请输入飞书 App Secret（首次接入必须填写）");
  EXPECT_EQ(error_of(onboard(core::Json::object({{"app_id", "A"}, {"open_base_url", "https://evil.example"}}))),
            "请输入飞书 App Secret（首次接入必须填写）");

  // A failed proof stores nothing.
  const std::string before = slurp(remote_chat_config_path());
  // The failure text carries a user, a password and a ticket. The reply below must show the URL
  // with the login masked and the query cut off.
  connector_->set_proof_error(std::string("握手失败: https://u:p@h.example/ws?ticket=x"));
  EXPECT_EQ(error_of(onboard(core::Json::object({{"app_id", "B"}, {"app_secret", "s-2"}}))), "握手失败: https://***@h.example/ws");
  // Compares the whole file, so the earlier app's login must have survived the failed attempt byte
  // for byte.
  EXPECT_EQ(slurp(remote_chat_config_path()), before);
}

// Covers both ends of a start without real waiting: a connector that stays silent until the 12
// second limit, and one that connects. Each wait moves the fixed clock by its own length.
TEST_F(Commands, AStartWaitsOnTheTestClockAndStopsARelayThatNeverConnects) {
  auto clock = fix_clock("2026-01-02T03:04:05Z");
  std::vector<std::chrono::milliseconds> waits;
  std::mutex mu;
  std::atomic<bool> await_connection = false;
  auto connected = [] {
    bool up = false;
    // Tests contains first because at() throws for a missing key, and w1 has no entry before its
    // relay is registered.
    with_registry([&](std::map<std::string, RelayEntry>& m) { up = m.contains("w1") && m.at("w1").connected; });
    return up;
  };
  const auto observe = use_wait_observer([&](std::chrono::milliseconds d) {
    // The clock moves only once the loop's thread had its chance to report.
    while (await_connection && !connected()) std::this_thread::yield();
    // Taken only after the spin, so the mutex is not held while waiting for another thread.
    std::lock_guard lock(mu);
    waits.push_back(d);
    clock->advance(d);
  });
  bind("w1", Platform::Wechat);
  connector_->set_silent(true);
  EXPECT_EQ(call_error("start_remote_relay", req(core::Json::object({{"character_id", "w1"}}))),
            "远程处理启动失败：在 12 秒内未建立微信长连接：未收到成功建连信号");
  // A start that times out must also take down the relay it launched, or the next start would find
  // it already running.
  EXPECT_FALSE(is_relay_running("w1"));
  connector_->set_silent(false);
  await_connection = true;
  // Connected: the answer comes after 800 ms of steady connection, in 200 ms polls.
  EXPECT_EQ(call_ok("start_remote_relay", req(core::Json::object({{"character_id", "w1"}}))).find("start_result")->as_string(),
            "started");
  // The relay is still running and may report more waits, so the list is read under the lock.
  std::lock_guard lock(mu);
  // 12 s in 200 ms polls makes 60 for the silent start, and 800 ms makes 4 for the good one. It is
  // a lower bound because connecting may take further polls.
  EXPECT_GE(std::count(waits.begin(), waits.end(), std::chrono::milliseconds(200)), 60 + 4);
}

TEST_F(Commands, APlatformWithoutAConnectorAnswersAClearError) {
  register_connector(Platform::Dingtalk, nullptr);  // SetUp installs the test connector again
  // The role has a complete binding, so the start gets past the configuration checks and fails on
  // the connector itself.
  bind("r1", Platform::Dingtalk);
  EXPECT_EQ(call_error("start_remote_relay", req(core::Json::object({{"character_id", "r1"}}))), "尚未支持钉钉平台连接");
  EXPECT_FALSE(is_relay_running("r1"));
  EXPECT_EQ(call_error("onboard_dingtalk_stream_cmd", req(core::Json::object({{"app_id", "k"}, {"app_secret", "s"}}))),
            "尚未支持钉钉平台连接");
  // Onboarding must fail before it saves, so credentials that were not proven leave no config
  // file.
  EXPECT_FALSE(fs::exists(remote_chat_config_path()));
}

TEST_F(Commands, BadIdsPlatformsAndBaseUrlsAreRefusedAndChangeNothing) {
  bind("r1", Platform::Feishu);
  bind("w1", Platform::Wechat);
  // Taken after both binds, as the exact text the file must still have once all the cases have
  // run.
  const std::string bindings = slurp(remote_binding_store_path());
  // One byte over the limit of 128.
  const std::string long_id(129, 'a');
  using J = core::Json;
  struct Case {
    const char* command;
    J req;
    const char* error;
  };
  // Each row has one thing wrong: an id that is too long, an unknown platform or channel, or a bad
  // base URL. The URL rows cover a wrong scheme, plain http to a public host, a query, a login
  // inside the URL and text that is no URL, and the wording depends on the platform.
  const Case cases[] = {
      {"get_remote_binding", J::object({{"character_id", long_id}}), "character_id 过长，最多 128 字节"},
      {"save_remote_binding", J::object({{"character_id", long_id}, {"platform", "feishu"}}), "character_id 过长，最多 128 字节"},
      {"start_remote_relay", J::object({{"character_id", long_id}}), "character_id 过长，最多 128 字节"},
      {"remove_remote_binding", J::object({{"character_id", long_id}}), "character_id 过长，最多 128 字节"},
      {"save_remote_binding", J::object({{"character_id", "r1"}, {"platform", "qq"}}), "未知平台"},
      {"onboard_remote_for_character",
       J::object({{"character_id", "r1"}, {"platform", "未知"}, {"app_id", "app-1"}, {"app_secret", "secret-1"}}), "未知平台"},
      {"allow_remote_sender", J::object({{"character_id", "r1"}, {"platform", "qq"}, {"sender_id", "u-9"}}), "未知平台"},
      {"set_remote_channel_character", J::object({{"character_id", "r1"}, {"channel", "qq"}}), "未知渠道"},
      // A stored base URL passes the same checks as onboarding's.
      {"save_remote_binding", J::object({{"character_id", "r1"}, {"platform", "feishu"}, {"open_base_url", "ftp://open.example"}}),
       "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
      {"save_remote_binding", J::object({{"character_id", "r1"}, {"platform", "feishu"}, {"open_base_url", "http://open.example"}}),
       "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）"},
      {"save_remote_binding", J::object({{"character_id", "r1"}, {"platform", "dingtalk"}, {"open_base_url", "https://h.example/?ticket=t"}}),
       "钉钉开放域名格式无效"},
      {"save_remote_binding", J::object({{"character_id", "w1"}, {"platform", "wechat"}, {"open_base_url", "https://u:pw@h.example"}}),
       "微信 iLink 域名格式无效"},
      {"save_remote_binding", J::object({{"character_id", "w1"}, {"platform", "wechat"}, {"open_base_url", "not a url"}}),
       "微信 iLink 域名格式无效"},
  };
  for (const Case& c : cases) {
    // Prints the request with a failure, since several rows share a command and an error text.
    SCOPED_TRACE(c.req.dump());
    EXPECT_EQ(call_error(c.command, req(c.req)), c.error);
  }
  // Checked once after the loop: a write by any of the cases would show here.
  EXPECT_EQ(slurp(remote_binding_store_path()), bindings);
  EXPECT_FALSE(fs::exists(remote_chat_config_path()));
  EXPECT_FALSE(is_relay_running("r1"));
}

// The folders a role's relay works in that the program makes are the data folder's, so 0700 (also
// one an older version made 0755); a folder of the user's own keeps its mode.
TEST_F(Commands, TheWorkspaceFoldersTheRelayMakesAre0700) {
  const fs::path all = core::work_root_dir() / "remote_workspace";
  fs::create_directories(all);
  // The folder exists beforehand with the wider mode, so the test shows that the mode is
  // corrected, not just set on creation.
  fs::permissions(all, fs::perms(0755));
  const fs::path mine = home_ / "my-work";
  fs::create_directories(mine);
  fs::permissions(mine, fs::perms(0755));
  // The mask keeps the nine permission bits, so special bits such as setgid don't disturb the
  // comparison.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; };
  const core::Json custom = call_ok("set_remote_workspace_dir",
                                    req(core::Json::object({{"character_id", "r1"}, {"custom_workspace_dir", mine.string()}})));
  // A failed call answers no data: the test stops there rather than reading through nothing.
  ASSERT_NE(custom.find("workspace_dir"), nullptr);
  EXPECT_EQ(custom.find("workspace_dir")->as_string(), mine.string());
  // The folder belongs to the user, so choosing it as a workspace must not narrow its mode.
  EXPECT_EQ(mode(mine), 0755u);
  // Leaving the folder out of this command clears it, unlike in save_remote_binding, where it
  // keeps the stored one. The role falls back to its default folder.
  const core::Json cleared = call_ok("set_remote_workspace_dir", req(core::Json::object({{"character_id", "r1"}})));
  ASSERT_NE(cleared.find("workspace_dir"), nullptr);
  EXPECT_EQ(cleared.find("workspace_dir")->as_string(), (all / "r1").string());
  EXPECT_EQ(mode(all), 0700u);
  EXPECT_EQ(mode(all / "r1"), 0700u);
  // r2 has no binding, yet just viewing it makes its default folder, which must get the narrow
  // mode too.
  call_ok("get_remote_binding", req(core::Json::object({{"character_id", "r2"}})));
  EXPECT_EQ(mode(all / "r2"), 0700u);
}

TEST_F(Commands, TheDataResetFirstStopsEveryRelay) {
  bind("r1", Platform::Feishu);
  call_ok("start_remote_relay", req(core::Json::object({{"character_id", "r1"}})));
  ASSERT_TRUE(is_relay_running("r1"));
  // The session code reaches the relays only through this hook, so the test installs one, as a
  // program using both would have to.
  session::set_relay_stop_hook([] { stop_all_relays(); });
  ASSERT_TRUE(session::reset_all_config_cmd(nullptr));
  // The hook is not part of the fixture, so it is taken out by hand and does not carry over to the
  // tests that follow.
  session::set_relay_stop_hook(nullptr);
  EXPECT_FALSE(is_relay_running("r1"));
  // Starts as false, so the check can only pass if the callback ran and found the registry empty.
  // That asks more than r1 not running: no entry of a finished run may be left either.
  bool empty = false;
  with_registry([&](std::map<std::string, RelayEntry>& m) { empty = m.empty(); });
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace relay::testing
