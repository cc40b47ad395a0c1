#include "memory/hooks.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/strings.hpp"
#include "memory/test_support.hpp"
#include "memory/text.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"

namespace memory {
namespace {

using zv_testing::write_file;

class FixedHook final : public MemoryHook {
 public:
  FixedHook(std::string name, core::Result<std::optional<MemoryInjection>> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string_view name() const override { return name_; }
  core::Result<std::optional<MemoryInjection>> inject(const MemoryInjectContext&) const override { return answer_; }
  core::Status capture(const MemoryCaptureContext&) const override { return {}; }

 private:
  std::string name_;
  core::Result<std::optional<MemoryInjection>> answer_;
};

class Hooks : public testing::MemoryHome {
 protected:
  // Ids of the injected entries, in block order; empty when nothing was injected.
  std::vector<std::string> injected(const MemoryInjectContext& ctx, std::string* block = nullptr) {
    auto r = inject_structured_memory(ctx);
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> ids;
    if (!r || !*r) return ids;
    if (block) *block = (*r)->content;
    for (const auto& line : core::split((*r)->content, "\n"))
      if (line.starts_with("- (")) ids.push_back(line.substr(3, line.find(')') - 3));
    return ids;
  }
  std::vector<MemoryEntry> all() { return *list_memory_entries(true, std::nullopt, std::nullopt, std::nullopt); }
  void capture(std::string_view user, std::optional<std::string_view> role = std::nullopt,
               std::optional<std::string_view> workspace = std::nullopt) {
    MemoryCaptureContext ctx{.mode = "chat", .session_id = "s1", .workspace_id = workspace, .user_content = user,
                             .assistant_reply = "好的", .character_id = role};
    auto r = capture_structured_memory(ctx);
    ASSERT_TRUE(r) << r.error().message;
  }
};

TEST(MemoryHookBlock, JoinsEveryInjectionAndSkipsFailures) {
  zv_testing::LogCapture logs;
  std::vector<std::unique_ptr<MemoryHook>> hooks;
  hooks.push_back(std::make_unique<FixedHook>("a", std::optional(MemoryInjection{"a", "甲", "- one"})));
  hooks.push_back(std::make_unique<FixedHook>("broken", core::fail("数据库连接未就绪")));
  hooks.push_back(std::make_unique<FixedHook>("quiet", std::optional<MemoryInjection>()));
  hooks.push_back(std::make_unique<FixedHook>("c", std::optional(MemoryInjection{"c", "丙", "line 1\nline 2"})));
  const MemoryInjectContext ctx{.mode = "chat", .session_id = "s9"};
  EXPECT_EQ(build_memory_hook_block(hooks, ctx), "[a] 甲\n- one\n\n[c] 丙\nline 1\nline 2\n");
  ASSERT_EQ(logs.count(core::log::Level::Warn, "记忆外挂注入失败: 数据库连接未就绪"), 1u);
  EXPECT_EQ(logs.records().back().fields, R"({"addon":"broken"})");
  hooks.erase(hooks.begin());
  hooks.pop_back();
  EXPECT_EQ(build_memory_hook_block(hooks, ctx), "（当前无额外结构化记忆）");
  ASSERT_EQ(memory_hook_registry().size(), 1u);
  EXPECT_EQ(memory_hook_registry()[0]->name(), "structured-memory");
}

TEST_F(Hooks, InjectRanksWithinQuotasAndCountsUse) {
  // The clock stands at 2026-03-10 12:00 local (UTC).
  auto add = [&](std::string id, std::string kind, std::string updated, double salience) {
    auto e = entry(std::move(id), "内容", std::move(updated));
    e.memory_type = std::move(kind);
    e.salience = salience;
    save(e);
  };
  for (int i = 0; i < 5; ++i) add("p" + std::to_string(i), "procedural", "2026-03-0" + std::to_string(i + 1) + " 00:00:00", 0.6);
  add("s-old", "semantic", "2025-01-01 00:00:00", 0.6);
  add("s-new", "semantic", "2026-03-10 00:00:00", 0.6);
  add("e-top", "episodic", "2026-03-10 00:00:00", 1.0);
  auto other_role = entry("r2", "别的角色", "2026-03-10 11:00:00");
  other_role.character_id = "r2";
  auto mine = entry("r1", "我的", "2026-03-10 11:00:00");
  mine.character_id = "r1";
  auto disabled = entry("off", "停用", "2026-03-10 11:00:00");
  disabled.enabled = false;
  auto invalid = entry("inv", "作废", "2026-03-10 11:00:00");
  invalid.invalidated_at = "2026-03-10 11:00:00";
  auto this_session = entry("ses", "会话", "2026-03-10 11:00:00");
  this_session.scope = "session";
  this_session.source_session_id = "s1";
  auto other_session = this_session;
  other_session.id = "ses-2";
  other_session.source_session_id = "s2";
  auto ws = entry("ws", "项目", "2026-03-10 11:00:00");
  ws.scope = "workspace";
  ws.workspace_id = "/proj";
  for (const auto& e : {other_role, mine, disabled, invalid, this_session, other_session, ws}) save(e);

  std::string block;
  const MemoryInjectContext ctx{.mode = "agent", .session_id = "s1", .character_id = std::string_view("r1")};
  const auto ids = injected(ctx, &block);
  // Eight at most: procedural p4..p1 (quota 4), then semantic, episodic and the role's own.
  ASSERT_EQ(ids.size(), 8u) << block;
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](const std::string& i) { return i[0] == 'p'; }), 4);
  for (const char* absent : {"r2", "off", "inv", "ses-2", "ws", "p0"})
    EXPECT_EQ(std::find(ids.begin(), ids.end(), absent), ids.end()) << absent << "\n" << block;
  for (const char* present : {"r1", "ses", "e-top", "s-new"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), present), ids.end()) << present << "\n" << block;
  EXPECT_TRUE(block.starts_with("以下为结构化记忆（跨会话共享，当前会话 s1）：\n当前模式：agent\n"
                                "这些记忆已自动注入，请优先遵循；若用户要求明显变化，应及时更新相关记忆。\n\n- ("))
      << block;
  EXPECT_NE(block.find("- (ses) [semantic|global] ses：会话"), std::string::npos) << block;

  // Use is counted on exactly the injected entries.
  for (const auto& e : all()) {
    const bool in = std::find(ids.begin(), ids.end(), e.id) != ids.end();
    EXPECT_EQ(e.hit_count, in ? 1u : 0u) << e.id;
    EXPECT_EQ(e.last_used_at, in ? std::optional<std::string>("2026-03-10 12:00:00") : std::nullopt) << e.id;
  }

  // A workspace entry shows only in its workspace; its label says so.
  const MemoryInjectContext in_ws{.mode = "chat", .session_id = "s1", .workspace_id = std::string_view("/proj")};
  injected(in_ws, &block);
  EXPECT_NE(block.find("- (ws) [semantic|workspace] ws：项目"), std::string::npos) << block;
}

// Every turn runs the same query on the one connection, kept prepared: each run binds its own
// values and sees the rows stored since the last.
TEST_F(Hooks, InjectRunsAgainWithItsOwnValuesAndNewRows) {
  for (const char* role : {"r1", "r2"}) {
    auto e = entry(std::string("own-") + role, role, "2026-03-10 11:00:00");
    e.character_id = role;
    save(e);
  }
  auto role_ctx = [](std::string_view role) {
    return MemoryInjectContext{.mode = "chat", .session_id = "s1", .character_id = role};
  };
  EXPECT_EQ(injected(role_ctx("r1")), std::vector<std::string>{"own-r1"});
  EXPECT_EQ(injected(role_ctx("r2")), std::vector<std::string>{"own-r2"});
  save(entry("shared", "共有", "2026-03-10 11:30:00"));
  EXPECT_EQ(injected(role_ctx("r1")), (std::vector<std::string>{"own-r1", "shared"}));
  auto off = entry("shared", "共有", "2026-03-10 11:30:00");
  off.enabled = false;
  save(off);
  EXPECT_EQ(injected(role_ctx("r2")), std::vector<std::string>{"own-r2"});
}

TEST_F(Hooks, InjectBudgetAndThreshold) {
  auto big = entry("big", std::string(3000, 'x'), "2026-03-10 00:00:00");
  big.salience = 1;
  save(big);
  save(entry("small", "小", "2026-03-01 00:00:00"));
  // Without a query the top entry is taken even over the character budget; the next does not fit.
  EXPECT_EQ(injected({.mode = "chat", .session_id = "s"}), std::vector<std::string>{"big"});

  // A query that matches nothing keeps every score below the threshold: nothing, no use counted.
  write_file(config_path(), "[general.memory_strategy]\nrelevance_threshold = 4.0\n");
  EXPECT_TRUE(injected({.mode = "chat", .session_id = "s", .query = std::string_view("完全无关的问题")}).empty());
  EXPECT_EQ(find_memory_entry("big")->value().hit_count, 1u);  // only the first call counted
  EXPECT_EQ(find_memory_entry("small")->value().hit_count, 0u);
}

TEST_F(Hooks, HotnessOfTimeTexts) {
  EXPECT_DOUBLE_EQ(rank_memory_by_hotness("2026-03-10T00:00:00"), 0.5);
  EXPECT_DOUBLE_EQ(rank_memory_by_hotness("2026-03-10 00:00:00 "), 0.5);
  EXPECT_DOUBLE_EQ(rank_memory_by_hotness("2027-01-01 00:00:00"), 1.0);  // the future is age 0
  EXPECT_DOUBLE_EQ(rank_memory_by_hotness("2026-03-03 12:00:00"), 0.5);  // 7 days, decay 7
  write_file(config_path(), "[general.memory_strategy]\nhotness_decay_days = 0.5\n");
  EXPECT_DOUBLE_EQ(rank_memory_by_hotness("2026-03-08 12:00:01"), 0.5);  // 1 whole day, decay counted as 1
  EXPECT_EQ(normalize_memory_query(" a\n b\t\tc "), "a b c");
  EXPECT_EQ(core::char_count(normalize_memory_query(std::string(300, 'q'))), 280u);
}

TEST_F(Hooks, CaptureTurnsRememberIntentIntoEntries) {
  capture("以后回答都用中文");
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  const MemoryEntry& e = entries[0];
  EXPECT_EQ(e.memory_type, "procedural");
  EXPECT_EQ(e.scope, "global");
  EXPECT_EQ(e.tags, std::vector<std::string>{"语言偏好"});
  EXPECT_EQ(e.salience, 0.85);
  EXPECT_EQ(e.confidence, 0.82);
  EXPECT_EQ(e.title, "以后回答都用中文");
  EXPECT_EQ(e.source, "auto");
  EXPECT_EQ(e.source_session_id, "s1");

  for (const char* nothing : {"记住我叫小王可以吗？", "记住这个", "帮我写一个排序函数，谢谢你啊", "以后 都要 这样做?"}) capture(nothing);
  EXPECT_EQ(all().size(), 1u);

  // A project rule in a workspace is scoped to it; outside one it is global.
  capture("这个项目的提交信息请写英文", std::nullopt, std::string_view("/repo"));
  auto ws = query_memory_entries_by_scope("workspace", "/repo", std::nullopt);
  ASSERT_TRUE(ws && ws->size() == 1u);
  EXPECT_EQ((*ws)[0].tags, (std::vector<std::string>{"语言偏好", "项目约束"}));
  EXPECT_EQ((*ws)[0].memory_type, "procedural");

  // The same sentence again refreshes the first entry, even once it was disabled.
  const std::string first = e.id;
  exec("UPDATE memory_entries SET enabled = 0 WHERE tags LIKE '%语言偏好\"]'");
  fix_clock("2026-03-11T00:00:00Z");
  capture("以后回答都用中文");
  auto again = find_memory_entry(first);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->enabled);
  EXPECT_EQ((*again)->updated_at, "2026-03-11 00:00:00");
  EXPECT_EQ(all().size(), 2u);
}

TEST_F(Hooks, CaptureConflictsAndMergesStayWithinOneRole) {
  // Two roles each hold "answer in detail" (tag 输出风格), and the role r1 a manual note too.
  for (const char* role : {"r1", "r2"}) capture("以后回答请详细一些", std::string_view(role));
  auto manual = entry("manual", "以后回答请尽量简洁一点吧", "2026-03-09 00:00:00");
  manual.character_id = "r1";
  manual.memory_type = "procedural";
  save(manual);

  capture("以后回答请尽量简洁一点", std::string_view("r1"));
  std::map<std::string, const MemoryEntry*> by_role_content;
  const auto entries = all();
  for (const auto& e : entries) by_role_content[e.character_id.value_or("-") + "|" + e.content] = &e;
  ASSERT_EQ(entries.size(), 4u);  // the manual one is never merged into: a new entry beside it
  const MemoryEntry* r1_old = by_role_content.at("r1|以后回答请详细一些");
  EXPECT_FALSE(r1_old->enabled);
  EXPECT_EQ(r1_old->invalidated_at, "2026-03-10 12:00:00");
  EXPECT_TRUE(by_role_content.at("r2|以后回答请详细一些")->enabled);  // the other role's entry stays
  EXPECT_TRUE(by_role_content.at("r1|以后回答请尽量简洁一点")->enabled);
  EXPECT_EQ(by_role_content.at("r1|以后回答请尽量简洁一点吧")->source, "manual");

  // A near sentence of r2 merges into r2's own auto entry (and not into r1's similar one).
  capture("以后回答请详细一些哦", std::string_view("r2"));
  EXPECT_EQ(all().size(), 4u);
  auto r2 = list_memory_entries(true, std::nullopt, std::nullopt, std::string("r2"));
  ASSERT_TRUE(r2 && r2->size() == 1u);
  EXPECT_EQ((*r2)[0].content, "以后回答请详细一些哦");
}

TEST_F(Hooks, CaptureSeesRowsStoredInLooseForm) {
  // Rows written by other tools: a kind with case and spaces, `enabled` as 2 or as text, an
  // "auto-…" source, a kind that is not text. The store reads them as enabled procedural /
  // semantic entries, so capture must merge into and invalidate them like any other.
  exec("INSERT INTO memory_entries (id, title, content, tags, enabled, source, created_at, updated_at, memory_type, scope) "
       "VALUES ('loose-merge', 't', '以后请用中文详细回答吧', '[]', 2, 'auto-import', '2026-01-01 00:00:00', "
       "'2026-03-01 00:00:00', ' Procedural ', 'global'), "
       "('loose-conflict', 't', 'answer in english please', '[\"语言偏好\"]', 'yes', 'manual', '2026-01-01 00:00:00', "
       "'2026-03-02 00:00:00', 7, 'global')");
  capture("以后请用中文详细回答");
  const auto entries = all();
  ASSERT_EQ(entries.size(), 2u);
  auto merged = find_memory_entry("loose-merge");
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->content, "以后请用中文详细回答");
  EXPECT_EQ((*merged)->memory_type, "procedural");
  auto conflicting = find_memory_entry("loose-conflict");
  ASSERT_TRUE(conflicting && *conflicting);
  EXPECT_FALSE((*conflicting)->enabled);
  EXPECT_EQ((*conflicting)->invalidated_at, "2026-03-10 12:00:00");
}

TEST_F(Hooks, ExtractorHooksFollowTheSetting) {
  write_file(config_path(), "[general.memory_strategy]\nauto_extract_enabled = false\n");
  run_memory_extractor_hooks("chat", "s1", std::nullopt, "以后回答都用中文", "好", std::nullopt);
  EXPECT_TRUE(all().empty());
  write_file(config_path(), "");
  run_memory_extractor_hooks("chat", "s1", std::nullopt, "以后回答都用中文", "好", std::nullopt);
  EXPECT_EQ(all().size(), 1u);

  write_file(config_path(),
             "[general.memory_strategy]\nmax_prompt_chars = 100\nrelevance_threshold = 5.0\nepisodic_quota = 20\n"
             "max_prompt_entries = 0\niteration_similarity_threshold = 0.2\n");
  const MemoryStrategyLimits l = effective_memory_strategy();
  EXPECT_EQ(l.max_prompt_chars, 200u);
  EXPECT_EQ(l.relevance_threshold, 4.0);
  EXPECT_EQ(l.episodic_quota, 12u);
  EXPECT_EQ(l.max_prompt_entries, 8u);
  EXPECT_EQ(l.iteration_similarity_threshold, 0.3);
}

}  // namespace
}  // namespace memory
