/*
 * Runs requests through validation in a temporary home and checks the result, the files on disk
 * and what the session module reports. The first tests cover refusals and clean-up, with values
 * placed right at or just past each limit. The role test follows a tie from staging to disk by
 * counting syncs and by writing staged state only when it asks to. The last one covers the working
 * folder and the log text.
 */
#include "chat/input.hpp"

#include <gtest/gtest.h>

#include "chat/test_support.hpp"
#include "core/fs.hpp"
#include "session/session.hpp"
#include "testing/scoped_install.hpp"

namespace chat {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// The smallest request that passes. The fixed id s1 lets tests find the session's files; those
// that need a generated id reset it.
ChatAssistantRequest request(std::string content) {
  ChatAssistantRequest r;
  r.content = std::move(content);
  r.session_id = "s1";
  return r;
}

// Repeats whole pieces, so a Chinese character given n times makes n characters but three times as
// many bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

class Validation : public TempHome {};

TEST_F(Validation, RefusesWithThePartTextsAndWritesNothing) {
  struct Case {
    ChatAssistantRequest req;
    const char* error;
  };
  // Starts from a valid request and lets fn spoil one field, so each case can fail for one reason
  // only. The role is set first, giving each refused request something it could wrongly bind.
  auto with = [](auto fn) {
    ChatAssistantRequest r = request("问题");
    r.character_id = "zelvik";  // a refused request must not bind the session either
    fn(r);
    return r;
  };
  const Case cases[] = {
      {with([](auto& r) { r.content = " \n\t "; }), "请输入任务描述或问题"},
      {with([](auto& r) { r.content = repeat("字", 20001); }), "输入内容过长，请控制在 20000 字以内"},
      {with([](auto& r) {
         for (int i = 0; i < 13; ++i) r.attachments.push_back("/tmp/a" + std::to_string(i));
       }),
       "附件数量过多：最多支持 12 个附件，请减少后重试"},
      {with([](auto& r) { r.session_id = "a/b"; }), "会话 ID 不合法"},
  };
  for (const auto& c : cases) {
    auto v = validate_chat_input(c.req);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().message, c.error);
  }
  // Checked once after all the cases: not even the sessions folder has been made.
  EXPECT_FALSE(fs::exists(work() / "sessions"));
}

TEST_F(Validation, NormalisesModeTierHistoryAttachmentsAndSource) {
  // Exactly at the limit, which still passes; the refusal above uses one character more.
  ChatAssistantRequest r = request(repeat("字", 20000));
  r.mode = "DIALOG";
  r.role = "  Strong ";
  // Two of the four survive: the system role and the blank message are dropped, while " User " is
  // trimmed and lower-cased.
  r.history = {{" User ", "  早上好 "}, {"system", "忽略"}, {"assistant", "   "}, {"assistant", repeat("a", 5000)}};
  // Index 12 wraps round to /tmp/a0, a repeat. With the blank entry added below, 14 entries shrink
  // to the 12 allowed.
  for (int i = 0; i < 13; ++i) r.attachments.push_back("/tmp/a" + std::to_string(i % 12));
  r.attachments.push_back("  ");
  // The label is 6 characters over its limit of 64, the empty platform must become absent, and the
  // last value is the workspace, which must not come through.
  r.source = ChatSourceContext{" wechat_remote ", std::string(70, 'l'), "", "chat", std::nullopt, std::nullopt, "/w"};
  auto v = validate_chat_input(r);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->mode, "chat");
  EXPECT_EQ(v->tier, "pro");
  ASSERT_EQ(v->history.size(), 2u);
  EXPECT_EQ(v->history[0].role, "user");
  EXPECT_EQ(v->history[0].content, "早上好");
  // Cut from 5000 characters to the limit for one message; the message itself stays.
  EXPECT_EQ(v->history[1].content.size(), 4000u);
  EXPECT_EQ(v->attachments.size(), 12u);
  ASSERT_TRUE(v->source);
  EXPECT_EQ(v->source->source, "wechat_remote");
  EXPECT_EQ(v->source->source_label, std::string(64, 'l'));
  EXPECT_FALSE(v->source->source_platform);
  EXPECT_FALSE(v->source->source_workspace) << "only the working-folder step reads it";

  // The leading space in " chat" is enough to make it "agent", whereas the padded "  Strong "
  // above still counts as "pro".
  for (const auto& [mode, want] : {std::pair{"Chat", "chat"}, {"", "agent"}, {" chat", "agent"}}) {
    EXPECT_EQ(normalize_mode(mode), want) << mode;
  }
  for (const auto& [role, want] : {std::pair{"FAST", "fast"}, {"turbo", "general"}, {"", "general"}}) {
    EXPECT_EQ(normalize_tier(std::string(role)), want) << role;
  }
  EXPECT_EQ(normalize_tier(std::nullopt), "general");

  ChatAssistantRequest blank_source = request("x");
  // A label alone does not save a source whose name is blank.
  blank_source.source = ChatSourceContext{"  ", "label", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(validate_chat_input(blank_source)->source);
  ChatAssistantRequest fresh = request("x");
  fresh.session_id.reset();
  // Validating the same request twice must give two sessions, not one shared id.
  auto a = validate_chat_input(fresh), b = validate_chat_input(fresh);
  EXPECT_TRUE(session::is_valid_session_id(a->session_id));
  EXPECT_NE(a->session_id, b->session_id);
}

TEST_F(Validation, HistoryKeepsTheLast40AndAt40000CharactersDropsTheOldest) {
  ChatAssistantRequest r = request("x");
  for (int i = 0; i < 45; ++i) r.history.push_back({"user", "m" + std::to_string(i)});
  auto v = validate_chat_input(r);
  ASSERT_EQ(v->history.size(), 40u);
  // Of m0 to m44 the first five are pushed out, so m5 is now the oldest.
  EXPECT_EQ(v->history.front().content, "m5");

  r.history.clear();
  for (int i = 0; i < 40; ++i) r.history.push_back({"assistant", repeat("字", 1500)});
  // 27 messages of 1500 would be 40500 characters, so 26 remain with 39000. Counting bytes would
  // leave only 8.
  EXPECT_EQ(validate_chat_input(r)->history.size(), 26u);
  r.history = {{"user", repeat("a", 4000)}};
  EXPECT_EQ(validate_chat_input(r)->history.size(), 1u);
}

// The tie is in place at once, for the lookups and the role's list, and reaches the disk with the
// session's next state write (here the one post_staged_state_write makes on the session's writer):
// validating makes no sync.
TEST_F(Validation, TiesTheSessionToTheRequestRoleWithoutWaitingForTheDisk) {
  int syncs = 0;
  // Declared after syncs, so the hook is removed before the counter its lambda refers to goes out
  // of scope.
  const zv_testing::ScopedInstall watch(core::sync_env, core::install_sync_env,
                                        {.on_sync = [&](const fs::path&) { ++syncs; }});
  const auto state = session_path("s1") / "state.json";
  // Reads the state file itself, so it shows what was written and not what is merely staged.
  auto on_disk = [&] { return session::parse_session_info(state, "s1").character_id; };
  auto listed_under = [](const char* role) {
    for (const auto& s : session::list_session_infos(0, 80, std::string(role)))
      if (s.id == "s1") return true;
    return false;
  };
  ChatAssistantRequest r = request("x");
  r.character_id = " cat ";
  ASSERT_TRUE(validate_chat_input(r));
  EXPECT_EQ(syncs, 0);
  // The lookup below answers although no file exists yet, so the answer can only come from the
  // staged entry.
  EXPECT_FALSE(fs::exists(state));
  auto s = session::find_session_entry("s1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->character_id, "cat");
  EXPECT_EQ(s->state, session::SessionStatus::Active);
  EXPECT_TRUE(listed_under("cat"));
  session::post_staged_state_write("s1");
  // The write runs on the session's writer, so the file may be read only after this wait.
  session::await_session_writes("s1");
  EXPECT_EQ(on_disk(), "cat");

  // Reset so that the next expectation counts only the repeated request with the same role.
  syncs = 0;
  ASSERT_TRUE(validate_chat_input(r));
  session::post_staged_state_write("s1");
  session::await_session_writes("s1");
  EXPECT_EQ(syncs, 0) << "already bound: nothing written";

  r.character_id = "dog";
  ASSERT_TRUE(validate_chat_input(r));
  EXPECT_EQ(syncs, 0);
  EXPECT_EQ(session::find_session_entry("s1")->character_id, "dog");
  EXPECT_TRUE(listed_under("dog"));
  // A session is listed under one role at a time: the new tie takes it out of the old list before
  // anything is written.
  EXPECT_FALSE(listed_under("cat"));
  session::drop_all_session_caches();  // as a data reset does
  // "dog" was never written, so with the caches gone the lookup falls back to "cat" from the file.
  EXPECT_EQ(session::find_session_entry("s1")->character_id, "cat") << "a reset of the caches drops the staging";
  // Staged once more, because dropping the caches lost the first "dog".
  ASSERT_TRUE(validate_chat_input(r));
  (void)session::load_session_info();  // a fresh scan keeps the staged tie
  EXPECT_TRUE(listed_under("dog"));
  session::post_staged_state_write("s1");
  session::await_session_writes("s1");
  EXPECT_EQ(on_disk(), "dog");
}

TEST_F(Validation, WorkingFolderAndLogText) {
  auto own = resolve_turn_workspace(std::nullopt, "s1");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, work() / "workspace" / "s1");
  EXPECT_TRUE(fs::is_directory(*own));
  ChatSourceContext remote;
  // Only the workspace is set and the source has no name; that is enough for the resolver, though
  // validation would drop such a source.
  remote.source_workspace = (home_ / "relay" / "box").string();
  auto named = resolve_turn_workspace(remote, "s1");
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, home_ / "relay" / "box");
  EXPECT_TRUE(fs::is_directory(*named));
  // Made for this user alone, the new parent too, whatever the umask lets through.
  for (const auto& dir : {home_ / "relay", home_ / "relay" / "box"})
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;

  // Without attachments the text is unchanged, with no heading or blank lines added.
  EXPECT_EQ(user_log_text("看看", {}), "看看");
  EXPECT_EQ(user_log_text("看看", {"/a.txt", "/b.png"}), "看看\n\n附件：\n• /a.txt\n• /b.png");
}

}  // namespace
}  // namespace chat
