#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "relay/test_support.hpp"
#include "testing/files.hpp"
#include "testing/require_tool.hpp"
#include "testing/small_disk.hpp"
#include "core/strings.hpp"
#include "relay/service.hpp"
#include "relay/text.hpp"

namespace relay::testing {
namespace {

class Stores : public RelayTest {};

TEST_F(Stores, MissingFileIsEmptyButOtherReadErrorsAreReported) {
  auto empty = load_remote_chat_config();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->feishu_websocket);
  EXPECT_FALSE(fs::exists(remote_chat_config_path()));

  fs::create_directories(remote_chat_config_path());  // a folder where the file belongs
  auto unreadable = load_remote_chat_config();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("读取 remote_chat.toml 失败: ")) << unreadable.error().message;
  fs::remove(remote_chat_config_path());

  spit(remote_chat_config_path(), "[feishu_websocket]\napp_id = \"a\"\n");
  auto broken = load_remote_chat_config();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "解析 remote_chat.toml 失败");
  // An update says which step failed, in the store's words or the caller's, and changes nothing.
  const std::string before = slurp(remote_chat_config_path());
  auto update = update_remote_chat_config([](RemoteChatStore&) -> core::Status { return {}; });
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "读取远程接入配置失败: 解析 remote_chat.toml 失败");
  update = update_remote_chat_config([](RemoteChatStore&) -> core::Status { return {}; }, {.read = "读取配置失败"});
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().message, "读取配置失败: 解析 remote_chat.toml 失败");
  auto role = set_remote_channel_character({.channel = "feishu", .character_id = ""});
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error().message, "读取配置失败: 解析 remote_chat.toml 失败");
  EXPECT_EQ(slurp(remote_chat_config_path()), before);

  // A bindings file broken by hand: updates refuse and the file stays as it was.
  spit(remote_binding_store_path(), "[bindings.r1\nplatform = 1\n");
  RemoteCharacterBinding b;
  b.character_id = "r1";
  auto up = upsert_remote_binding(b);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message, "读取绑定配置失败: 解析 remote_chat_bindings.toml 失败");
  EXPECT_EQ(slurp(remote_binding_store_path()), "[bindings.r1\nplatform = 1\n");
}

TEST_F(Stores, FirstLoadMigratesThePlatformSections) {
  spit(remote_chat_config_path(),
       "[feishu_websocket]\napp_id = \"f\"\nencrypted_app_secret = \"s\"\nrelay_mode = \"chat\"\n"
       "[dingtalk_stream]\napp_id = \"d\"\nencrypted_app_secret = \"s2\"\ncharacter_id = \"r2\"\n"
       "[wechat_ilink]\nencrypted_bot_token = \"t\"\nuser_id = \"owner\"\nallowed_senders = [\"owner\"]\n");
  const std::string before = slurp(remote_chat_config_path());
  auto map = load_remote_bindings();
  ASSERT_TRUE(map) << map.error().message;
  ASSERT_EQ(map->size(), 2u);  // WeChat names no role, and zelvik is taken by Feishu
  EXPECT_EQ(map->at("zelvik").platform, "feishu");
  EXPECT_EQ(map->at("zelvik").relay_mode, "chat");
  EXPECT_EQ(map->at("r2").platform, "dingtalk");
  EXPECT_TRUE(fs::exists(remote_binding_store_path()));
  EXPECT_EQ(slurp(remote_chat_config_path()), before);

  // From now on the bindings file alone counts.
  spit(remote_binding_store_path(), "[bindings]\n");
  auto again = load_remote_bindings();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(Stores, ConcurrentTouchAndUpsertLoseNothing) {
  bind("r0");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        RemoteCharacterBinding b;
        b.character_id = "r" + std::to_string(t + 1) + "-" + std::to_string(i);
        b.platform = "feishu";
        ASSERT_TRUE(upsert_remote_binding(b));
        ASSERT_TRUE(touch_binding_connected("r0", "2026-01-0" + std::to_string(t + 1) + "T00:00:00+00:00"));
      }
    });
  for (auto& t : threads) t.join();
  auto map = load_remote_bindings();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 41u);
  ASSERT_TRUE(map->at("r0").last_connected_at);
  EXPECT_TRUE(map->at("r0").encrypted_app_secret);  // the touch kept the credentials
}

TEST_F(Stores, CondensingKeepsTheNewestSixteenAndFoldsIntoAnExistingSummary) {
  auto history = [](std::size_t n) {
    std::vector<HistoryEntry> h;
    for (std::size_t i = 0; i < n; ++i) h.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
    return h;
  };
  struct Case {
    std::size_t n;
    std::size_t size;
    std::string summary;
  };
  for (const Case& c : {Case{16, 16, ""}, Case{17, 17, "[上下文摘要] U:m0"}, Case{18, 17, "[上下文摘要] U:m0 | A:m1"}}) {
    auto h = history(c.n);
    compact_conversation_history(h);
    ASSERT_EQ(h.size(), c.size) << c.n;
    if (!c.summary.empty()) {
      EXPECT_EQ(h.front().content, c.summary) << c.n;
    }
    EXPECT_EQ(h.back().content, "m" + std::to_string(c.n - 1));
  }
  // A summary in front (the compress command keeps it as a user message, older stores as an
  // assistant one) is extended, not lost, and stays the one summary.
  for (const char* role : {"user", "assistant"}) {
    SCOPED_TRACE(role);
    std::vector<HistoryEntry> h{{role, "[上下文摘要] 早先的要点"}};
    for (int i = 0; i < 17; ++i) h.push_back({"user", std::string(61, 'x')});
    compact_conversation_history(h);
    ASSERT_EQ(h.size(), 17u);
    EXPECT_EQ(h.front().role, "user");
    EXPECT_EQ(h.front().content, "[上下文摘要] 早先的要点 | U:" + std::string(60, 'x') + "…");
    EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const HistoryEntry& e) { return e.content.starts_with("[上下文摘要]"); }), 1);
  }
}

TEST_F(Stores, ConversationStoreRestoresSeenIdsLegacyAndSetsBrokenFilesAside) {
  RemoteConversationContext ctx;
  for (int i = 0; i < 4001; ++i) ctx.seen_message_order.push_back("m" + std::to_string(i));
  ctx.seen_message_ids.insert(ctx.seen_message_order.begin(), ctx.seen_message_order.end());
  ctx.histories["c1"] = {{"user", "你好"}};
  ctx.session_ids["c1"] = "s-1";
  ASSERT_TRUE(save_conversation_store(ctx, "chat", kLegacyKey, Platform::Wechat));

  // A relay without a role restores from where it saves.
  auto back = load_character_conversation_store(kLegacyKey, Platform::Wechat);
  EXPECT_EQ(back.seen_message_order.size(), 4000u);
  EXPECT_EQ(back.seen_message_order.front(), "m1");
  EXPECT_FALSE(back.seen_message_ids.contains("m0"));
  EXPECT_EQ(back.session_ids.at("c1"), "s-1");

  const fs::path p = character_conversation_store_path("r1", Platform::Feishu);
  spit(p, "[chats.c1]\nhistory = [{ role = \"user\" }]\n");
  auto empty = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_TRUE(empty.histories.empty());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(settings()))
    if (e.path().filename().string().starts_with(p.filename().string() + ".broken-")) aside = true;
  EXPECT_TRUE(aside);
}

TEST_F(Stores, ConversationStoreKeepsAnyTextThroughAFileRoundTrip) {
  const std::string tricky = "引号\" 反斜杠\\ 换行\n制表\t DEL\x7f 控制\x01 [表] = # 结束";
  RemoteConversationContext ctx;
  ctx.histories[tricky] = {{"user", tricky}, {"assistant", ""}};
  ctx.session_ids[tricky] = "s 1";
  remember_seen_message_id(ctx, tricky);
  PendingRemoteReply p;
  p.chat_id = "c.1";
  p.user_text = tricky;
  p.assistant_reply = tricky;
  p.local_failed = true;
  ctx.pending_replies["m.\"1\""] = p;
  ASSERT_TRUE(save_conversation_store(ctx, "agent", "r1", Platform::Dingtalk));
  auto back = load_character_conversation_store("r1", Platform::Dingtalk);
  ASSERT_EQ(back.histories.count(tricky), 1u) << slurp(character_conversation_store_path("r1", Platform::Dingtalk));
  EXPECT_EQ(back.histories.at(tricky)[0].content, tricky);
  EXPECT_EQ(back.session_ids.at(tricky), "s 1");
  EXPECT_TRUE(back.seen_message_ids.contains(std::string(core::trim(tricky))));
  ASSERT_EQ(back.pending_replies.count("m.\"1\""), 1u);
  EXPECT_TRUE(back.pending_replies.at("m.\"1\"").local_failed);
  EXPECT_EQ(back.pending_replies.at("m.\"1\"").user_text, std::string(core::trim(tricky)));
}

// A relayed chat's conversation written where the disk has no room: the store's sentence with the
// system's words, and the kind disk_full, from the store's save and the journal's append alike.
TEST_F(Stores, AConversationWrittenOnAFullDiskFailsAsDiskFull) {
  zv_testing::SmallDisk* const small = settings_on_small_disk();
  if (!small) return;
  zv_testing::SmallDisk& disk = *small;
  RemoteConversationContext ctx;
  remember_seen_message_id(ctx, "m1");
  ctx.histories["c1"] = {{"user", std::string(4096, 'x')}, {"assistant", "答"}};
  ASSERT_TRUE(save_conversation_store(ctx, "chat", "r1", Platform::Feishu));
  disk.fill();

  auto saved = save_conversation_store(ctx, "chat", "r1", Platform::Feishu);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "保存远程会话上下文失败: No space left on device");
  EXPECT_TRUE(saved.error().is_disk_full());
  auto appended = append_conversation_journal(ctx, {{"m1"}, {"c1"}, {}}, "r1", Platform::Feishu);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "保存远程会话上下文失败: No space left on device");
  EXPECT_TRUE(appended.error().is_disk_full());
  // The store written before is still whole.
  EXPECT_EQ(load_character_conversation_store("r1", Platform::Feishu).histories.at("c1")[1].content, "答");
}

// A record the disk takes only part of is cut off again: the journal ends with its last whole
// record, and the next one, once there is room, is read back whole beside the ones before. Left
// torn, the next record went on its line and both were lost to the reader.
TEST_F(Stores, ARecordAFullDiskTookPartOfIsCutOffAgain) {
  zv_testing::SmallDisk* const small = settings_on_small_disk();
  if (!small) return;
  zv_testing::SmallDisk& disk = *small;
  const fs::path journal = conversation_journal_path("r1", Platform::Wechat);
  RemoteConversationContext ctx;
  remember_seen_message_id(ctx, "m1");
  ASSERT_TRUE(append_conversation_journal(ctx, {{"m1"}, {}, {}}, "r1", Platform::Wechat));
  // 16 KiB of room; a record of 40 KB: the disk takes the first part of it.
  zv_testing::write_file(disk.root() / "spare", std::string(16 << 10, 's'));
  disk.fill();
  fs::remove(disk.root() / "spare");
  ::sync();
  const std::string before = slurp(journal);
  PendingRemoteReply big;
  big.chat_id = "c1";
  big.user_text = std::string(40 << 10, 'q');
  ctx.pending_replies["m3"] = big;
  auto torn = append_conversation_journal(ctx, {{}, {}, {"m3"}}, "r1", Platform::Wechat);
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().is_disk_full());
  EXPECT_EQ(slurp(journal), before);

  disk.free_up();
  remember_seen_message_id(ctx, "m4");
  ASSERT_TRUE(append_conversation_journal(ctx, {{"m4"}, {}, {"m3"}}, "r1", Platform::Wechat));
  auto back = load_character_conversation_store("r1", Platform::Wechat);
  EXPECT_EQ(back.seen_message_order, (std::deque<std::string>{"m1", "m4"}));
  ASSERT_TRUE(back.pending_replies.contains("m3"));
  EXPECT_EQ(back.pending_replies.at("m3").user_text.size(), 40u << 10);

  // A record a process died in the middle of (no line end) is skipped alone: the next starts on
  // a line of its own.
  {
    std::ofstream cut(journal, std::ios::app);
    cut << R"({"seen":["m5"],"pend)";
  }
  remember_seen_message_id(ctx, "m6");
  ASSERT_TRUE(append_conversation_journal(ctx, {{"m6"}, {}, {}}, "r1", Platform::Wechat));
  EXPECT_EQ(load_character_conversation_store("r1", Platform::Wechat).seen_message_order,
            (std::deque<std::string>{"m1", "m4", "m6"}));
}

// Between two saves the journal carries each change; a load plays it over the store in order, a
// line the process never finished is skipped, and the next save takes it in.
TEST_F(Stores, TheJournalIsReplayedOverTheStoreAndTakenInByTheNextSave) {
  RemoteConversationContext ctx;
  remember_seen_message_id(ctx, "m0");
  ctx.histories["c1"] = {{"user", "旧"}, {"assistant", "旧答"}};
  ctx.session_ids["c1"] = "s-old";
  ASSERT_TRUE(save_conversation_store(ctx, "chat", "r1", Platform::Feishu));

  remember_seen_message_id(ctx, "m1");
  ctx.histories["c2"] = {{"user", "问\n\"引号\""}, {"assistant", "答"}};
  ctx.session_ids["c2"] = "s-2";
  PendingRemoteReply p;
  p.chat_id = "c3";
  p.user_text = "欠";
  p.assistant_reply = "欠下的回复";
  ctx.pending_replies["m3"] = p;
  ASSERT_TRUE(append_conversation_journal(ctx, {{"m1"}, {"c2"}, {"m3"}}, "r1", Platform::Feishu));
  // A reset chat and a reply delivered after all.
  ctx.histories.erase("c1");
  ctx.session_ids.erase("c1");
  ctx.pending_replies.erase("m3");
  remember_seen_message_id(ctx, "m3");
  ASSERT_TRUE(append_conversation_journal(ctx, {{"m3"}, {"c1"}, {"m3"}}, "r1", Platform::Feishu));
  {
    std::ofstream torn(conversation_journal_path("r1", Platform::Feishu), std::ios::app);
    torn << R"({"seen":["m9"],"chats":{"c1":{"hist)";
  }

  auto back = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_EQ(back.seen_message_order, (std::deque<std::string>{"m0", "m1", "m3"}));
  EXPECT_FALSE(back.histories.contains("c1"));
  EXPECT_FALSE(back.session_ids.contains("c1"));
  ASSERT_TRUE(back.histories.contains("c2"));
  EXPECT_EQ(back.histories.at("c2")[0].content, "问\n\"引号\"");
  EXPECT_EQ(back.session_ids.at("c2"), "s-2");
  EXPECT_TRUE(back.pending_replies.empty());

  ASSERT_TRUE(save_conversation_store(back, "chat", "r1", Platform::Feishu));
  EXPECT_FALSE(fs::exists(conversation_journal_path("r1", Platform::Feishu)));
  auto again = load_character_conversation_store("r1", Platform::Feishu);
  EXPECT_EQ(again.seen_message_order, back.seen_message_order);
  EXPECT_EQ(again.histories.at("c2").size(), 2u);
}

// Messages not answered yet (taken in, taken for a turn, their reply going out) are kept through
// the store file (their reply targets and image refs only encrypted there); a store write that
// fails part way leaves the store before it whole.
TEST_F(Stores, ATakenMessageIsKeptAndAFailedWriteLeavesThePreviousStoreWhole) {
  RemoteConversationContext ctx;
  remember_seen_message_id(ctx, "m0");
  PendingRemoteReply taken;
  taken.chat_id = "c1";
  taken.user_text = "问";
  taken.taken_runs = 1;
  taken.sender_id = " u-1 ";
  taken.encrypted_reply_target = *settings::encrypt_secret_v2("ctx-token");
  taken.updated_at = now_rfc3339();
  ctx.pending_replies["m1"] = taken;
  PendingRemoteReply empty = taken;
  empty.taken_runs = 0;  // no reply and not taken (an older store's entry): nothing to keep
  ctx.pending_replies["m2"] = empty;
  // One taken in and not answered yet keeps what its turn needs: its images, its place.
  PendingRemoteReply received = empty;
  set_owed_state(received, OwedState::Received);
  received.message_type = "image";
  received.order = 7;
  received.images = {{*settings::encrypt_secret_v2("ref-1"), std::nullopt}, {std::nullopt, std::string("下载失败 \"x\"")}};
  ctx.pending_replies["m3"] = received;
  PendingRemoteReply sending = taken;
  set_owed_state(sending, OwedState::Sending);
  sending.assistant_reply = "答";
  sending.send_id = "zelvik:1-abcdef01";
  ctx.pending_replies["m4"] = sending;
  ASSERT_TRUE(save_conversation_store(ctx, "chat", "r1", Platform::Wechat));
  const fs::path path = character_conversation_store_path("r1", Platform::Wechat);
  const std::string before = slurp(path);
  EXPECT_EQ(before.find("ctx-token"), std::string::npos);
  EXPECT_EQ(before.find("ref-1"), std::string::npos);
  auto back = load_character_conversation_store("r1", Platform::Wechat);
  ASSERT_EQ(back.pending_replies.size(), 3u) << before;
  const PendingRemoteReply& in = back.pending_replies.at("m3");
  EXPECT_EQ(owed_state(in), OwedState::Received);
  EXPECT_EQ(in.message_type, std::optional<std::string>("image"));
  EXPECT_EQ(in.order, 7u);
  ASSERT_EQ(in.images.size(), 2u);
  EXPECT_EQ(settings::decrypt_secret(*in.images[0].encrypted_ref).value_or(""), "ref-1");
  EXPECT_EQ(in.images[1].error, std::optional<std::string>("下载失败 \"x\""));
  EXPECT_EQ(owed_state(back.pending_replies.at("m4")), OwedState::Sending);
  EXPECT_EQ(back.pending_replies.at("m4").send_id, std::optional<std::string>("zelvik:1-abcdef01"));
  back.pending_replies.erase("m3");
  back.pending_replies.erase("m4");
  const PendingRemoteReply& p = back.pending_replies.at("m1");
  EXPECT_EQ(owed_state(p), OwedState::Taken);
  EXPECT_EQ(p.taken_runs, 1u);
  EXPECT_EQ(p.sender_id, std::optional<std::string>("u-1"));
  EXPECT_EQ(settings::decrypt_secret(*p.encrypted_reply_target).value_or(""), "ctx-token");

  // The process may write no file longer than 4 KiB: the next store, far longer, fails mid-write.
  back.histories["c1"] = {{"user", std::string(64 * 1024, 'x')}};
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto r = save_conversation_store(back, "chat", "r1", Platform::Wechat);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(path), before);
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  EXPECT_TRUE(load_character_conversation_store("r1", Platform::Wechat).pending_replies.contains("m1"));

  // A store written by an older version, with a key this one no longer writes, still loads whole.
  std::string older = before;
  const std::size_t at = older.find("message_type = \"image\"\n");
  ASSERT_NE(at, std::string::npos) << before;
  older.insert(at, "image_stand_in = true\n");
  spit(path, older);
  const auto old_back = load_character_conversation_store("r1", Platform::Wechat);
  EXPECT_EQ(old_back.pending_replies.size(), 3u);
  EXPECT_EQ(old_back.pending_replies.at("m3").order, 7u);
}

TEST_F(Stores, InputChecks) {
  EXPECT_EQ(check_role_id("  ").error().message, "character_id 不能为空");
  for (const char* bad : {"../x", "a/b", "__legacy__", "."}) EXPECT_FALSE(check_role_id(bad)) << bad;
  EXPECT_EQ(*check_role_id(" r1 "), "r1");

  struct UrlCase {
    const char* in;
    const char* out;  // empty: refused
  };
  for (const UrlCase& c : {UrlCase{"", row_of(Platform::Feishu).default_base_url}, {"https://h.example//", "https://h.example"},
                           {"http://localhost:8080/", "http://localhost:8080"}, {"http://[::1]:9", "http://[::1]:9"},
                           {"http://h.example", ""}, {"ftp://h.example", ""}, {"https://u:p@h.example", ""},
                           {"https://h.example/?ticket=1", ""}}) {
    auto r = row_of(Platform::Feishu).check_base_url(std::string(c.in));
    if (*c.out) {
      EXPECT_EQ(r.value_or("refused"), c.out) << c.in;
    } else {
      EXPECT_FALSE(r) << c.in;
    }
  }
  EXPECT_EQ(row_of(Platform::Feishu).check_app_id(std::string(129, 'a')).error().message, "App ID 过长，最多 128 字符");
  const std::pair<std::string, std::string> urls[] = {
      {"失败 http://user:pw@proxy:8080/x?ticket=abc 了", "失败 http://***@proxy:8080/x 了"},
      {"socks5h://u@h:1 与 wss://a.b/c?t=1#frag", "socks5h://***@h:1 与 wss://a.b/c#frag"},
      {"1://x@y 和 ://z@w", "1://x@y 和 ://z@w"},  // no scheme, no URL
      {"x9+a.b-c://p@q/r/s://t@u?v", "x9+a.b-c://***@q/r/s://t@u"},
      {"末尾 https://", "末尾 https://"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(redact_urls(in), out) << in;
  // A long message is scanned, not matched by a recursive expression that overflows the stack.
  const std::string long_text = std::string(2 << 20, 'x') + "://u:p@h";
  EXPECT_EQ(redact_urls(long_text), std::string(2 << 20, 'x') + "://***@h");

  fs::create_directories(core::data_dir());
  const std::string home = core::path_display_string(core::home_dir());
  for (const std::string& bad : {std::string("/"), home, core::path_display_string(core::data_dir()), std::string("/etc"),
                                 std::string("relative"), home + "/missing"})
    EXPECT_FALSE(check_workspace_dir(bad)) << bad;
  fs::create_directories(home_ / "work-here");
  EXPECT_TRUE(check_workspace_dir(core::path_display_string(home_ / "work-here")));
}

}  // namespace
}  // namespace relay::testing
