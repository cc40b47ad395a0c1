/*
 * Drives the skill, memory and history tools through agent::execute_tool, so that dispatch by
 * name, argument parsing and the exact wording of results are checked together. Each fixture test
 * writes its own skills, memory files or sessions, calls the tools by name and compares the
 * results. Because skills and sessions are cached, the caches are dropped around each test, and
 * the skill cache again whenever a test rewrites the plugin store. The excerpt and keyword
 * functions are called directly, without the fixture.
 */
#include "agent/skill_tools.hpp"

#include <gtest/gtest.h>

#include "agent/home_test_support.hpp"
#include "character/memory_files.hpp"
#include "core/paths.hpp"
#include "session/session.hpp"
#include "skills/catalog.hpp"
#include "skills/installed.hpp"
#include "skills/plugins.hpp"

namespace {

namespace fs = std::filesystem;
using agent::tool_result_failure;
using agent::tool_text_result;

class SkillAndHistoryTools : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    // Cached entries can outlive a fixture object; left in place, those of an earlier test could
    // answer for this one.
    session::drop_all_session_caches();
    skills::invalidate_installed_skills_cache();
    character::clear_text_cache();
  }
  void TearDown() override {
    session::drop_all_session_caches();
    skills::invalidate_installed_skills_cache();
  }
  // Arguments travel as JSON text and are parsed again, so a tool sees number types as the parser
  // assigns them, not as the test built them.
  agent::ToolResult call(std::string_view name, const core::Json& args) { return agent::execute_tool(name, args.dump(), ctx); }
  // A session of the default role with its messages, listed newest first by `updated`.
  void seed(const std::string& id, std::optional<std::string> title, const std::vector<std::string>& messages,
            const std::string& updated, std::optional<std::string> summary = std::nullopt) {
    session::SessionInfo s;
    s.id = id;
    s.title = std::move(title);
    // `updated` has to be a single digit, as it completes a two-digit day: "4" is the fourth of
    // the month. Creation and update times are the same.
    s.created_at = "2026-01-0" + updated + "T00:00:00+00:00";
    s.updated_at = s.created_at;
    // Kept in step with the lines appended below, because recall relies on this count when it
    // decides whether an untitled session is skipped.
    s.message_count = static_cast<std::uint32_t>(messages.size());
    if (summary) s.context_compression = session::ContextCompression{*summary, 0, "t", std::nullopt, std::nullopt};
    // A failed ASSERT in a helper leaves only the helper; the calling test runs on, though it is
    // marked as failed.
    ASSERT_TRUE(session::write_session_state(s));
    // Roles alternate by index, beginning with the user; recall searches both.
    for (std::size_t i = 0; i < messages.size(); ++i)
      ASSERT_TRUE(session::append_message_line(session::messages_path(id), i % 2 ? "assistant" : "user", messages[i], "t"));
  }
  agent::ToolResult recall(core::Json args) { return call("recall_chat_history", args); }
  // Passed with every call, so setting character_id switches the role for the calls that follow.
  // Each test gets a new fixture object and with it a new context.
  agent::ToolExecutionContext ctx;
};

TEST_F(SkillAndHistoryTools, SkillsListAndLoad) {
  ASSERT_TRUE(skills::save_plugin_store({}));  // without a store every built-in skill counts as installed
  skills::invalidate_installed_skills_cache();
  EXPECT_EQ(call("list_skills", core::Json::object()), tool_text_result("当前没有已安装技能。请先在插件中心安装后再使用。"));
  const auto& row = skills::builtin_plugin_catalog()[0];
  zv_testing::write_file(skills::plugins_dir() / "imp1" / "plugin.toml",
                         "id = \"imp1\"\nskill_name = \"notes\"\nname = \"笔记\"\ndescription = \"d\"\nicon_key = \"puzzle\"\n"
                         "category = \"效率\"\nversion = \"1.0.0\"\nauthor = \"user\"\nsource = \"imported\"\n");
  // The blanks around the body and the front matter above it must both be gone from what
  // load_skill returns, which the ends_with check below relies on.
  zv_testing::write_file(skills::plugins_dir() / "imp1" / "SKILL.md", "---\nname: notes\n---\n  记笔记的方法  \n");
  // The imported skill is stored first, yet the expected list starts with the built-in one: the
  // order comes from list_skills, not from the store.
  ASSERT_TRUE(skills::save_plugin_store({"imp1", row.id}));
  // The call above may have cached the empty store.
  skills::invalidate_installed_skills_cache();
  EXPECT_EQ(call("list_skills", core::Json::object()),
            tool_text_result("共 2 个已安装技能:\n\n- [" + row.id + "] " + row.name + " (" + row.skill_name + ") v" + row.version +
                             " | " + row.category + " | " + row.description + "\n- [imp1] [导入] 笔记 (notes) v1.0.0 | 效率 | d"));
  // Found by id and by skill name alike.
  for (const std::string& key : {row.id, row.skill_name}) {
    const auto r = call("load_skill", core::Json::object({{"skill", " " + key + " "}}));
    ASSERT_TRUE(r.success) << key << ": " << *r.error;
    EXPECT_TRUE(r.output.starts_with("技能: " + row.name + " (" + row.skill_name + ")\n版本: " + row.version + "\n分类: " +
                                     row.category + "\n作者: " + row.author + "\n来源: 内置\n\n"))
        << r.output;
  }
  const auto imported = call("load_skill", core::Json::object({{"skill", "imp1"}}));
  ASSERT_TRUE(imported.success) << *imported.error;
  EXPECT_TRUE(imported.output.ends_with("来源: 导入\n\n记笔记的方法")) << imported.output;
  // In the catalogue but not in the store: it is found, then refused by name, unlike "no-such"
  // below, which is not found at all.
  const auto& other = skills::builtin_plugin_catalog()[1];
  EXPECT_EQ(call("load_skill", core::Json::object({{"skill", other.id}})),
            tool_result_failure("技能未安装: " + other.name + " (" + other.id + ")。请先在插件中心安装后再使用。"));
  EXPECT_EQ(call("load_skill", core::Json::object({{"skill", "  "}})), tool_result_failure("参数 skill 不能为空"));
  EXPECT_EQ(call("load_skill", core::Json::object()), tool_result_failure("缺少参数: skill"));
  EXPECT_EQ(call("load_skill", core::Json::object({{"skill", "no-such"}})), tool_result_failure("未找到技能: no-such"));
}

TEST_F(SkillAndHistoryTools, MemoryDetailOfTheTurnsRole) {
  // The same slug holds a different city for each role, so reading the wrong role's file would
  // show in the text.
  ASSERT_TRUE(character::write_character_memory_detail("zelvik", "travel", "去过杭州"));
  ASSERT_TRUE(character::write_character_memory_detail("r2", "travel", "去过成都"));
  // No role is set yet, so the default one is read. The slug matches despite its blanks and its
  // capital letter.
  EXPECT_EQ(call("read_character_memory_detail", core::Json::object({{"slug", " Travel "}})), tool_text_result("去过杭州"));
  ctx.character_id = "r2";
  EXPECT_EQ(call("read_character_memory_detail", core::Json::object({{"slug", "travel"}})), tool_text_result("去过成都"));
  for (const auto& bad : {core::Json::object(), core::Json::object({{"slug", 3}}), core::Json::object({{"slug", "  "}})})
    EXPECT_EQ(call("read_character_memory_detail", bad), tool_result_failure("参数 slug 不能为空")) << bad.dump();
  EXPECT_EQ(call("read_character_memory_detail", core::Json::object({{"slug", "food"}})), tool_result_failure("记忆条目不存在: food"));
  // "index" is turned down as a slug, with another message than an entry that does not exist.
  EXPECT_EQ(call("read_character_memory_detail", core::Json::object({{"slug", "index"}})), tool_result_failure("无效的记忆 slug"));
}

TEST_F(SkillAndHistoryTools, HistoryRanksTitlesSummariesAndMessages) {
  // Having no sessions at all is reported differently from having none that match, so this runs
  // before the first seed.
  EXPECT_EQ(recall(core::Json::object({{"query", "x"}})), tool_text_result("没有找到任何历史会话。"));
  seed("s-msg", "杂谈", {"我们聊了 Rust 的所有权", "好的"}, "1");
  seed("s-title", "Rust 学习计划", {"开始"}, "2");
  // A summary decides alone: its messages are not read.
  seed("s-sum", "周报", {"rust rust rust"}, "3", "本周完成了报表");
  // Has no messages, but its title keeps it from being skipped, and its upper-case summary must
  // match the lower-case query.
  seed("s-sum-hit", "会议", {}, "4", "讨论了 RUST 迁移");
  // The id has 17 letters, of which the title made from it shows the first 12.
  seed("abcdefghijklmnopq", std::nullopt, {"blank title but rust inside"}, "5");
  // Neither title nor messages, so it is skipped before any scoring.
  seed("empty", std::nullopt, {}, "6");
  const auto r = recall(core::Json::object({{"query", " rust "}}));
  // Scores are 3 for the title, 2 for the summary and 1 for each of the two message hits; of those
  // two the newer session comes first. "s-sum" stays at 0 and is left out.
  EXPECT_EQ(r, tool_text_result("找到 4 个相关历史会话：\n"
                                "\n---\n会话：Rust 学习计划\n时间：2026-01-02T00:00:00+00:00\n"
                                "\n---\n会话：会议\n时间：2026-01-04T00:00:00+00:00\n匹配内容：\n- 讨论了 RUST 迁移\n"
                                "\n---\n会话：会话 abcdefghijkl\n时间：2026-01-05T00:00:00+00:00\n匹配内容：\n- blank title but rust inside\n"
                                "\n---\n会话：杂谈\n时间：2026-01-01T00:00:00+00:00\n匹配内容：\n- 我们聊了 Rust 的所有权\n"
                                "---\n"));
  // A limit of 0 is raised to 1; finding the text at position 0 means the output starts with it.
  EXPECT_EQ(recall(core::Json::object({{"query", "rust"}, {"max_results", 0}})).output.find("找到 1 个相关历史会话"), 0u);
  EXPECT_EQ(recall(core::Json::object({{"query", "不存在的词"}})), tool_text_result("没有在历史会话中找到与「不存在的词」相关的内容。"));
  EXPECT_EQ(recall(core::Json::object({{"query", "  "}})), tool_result_failure("参数 query 不能为空"));
  EXPECT_EQ(recall(core::Json::object()), tool_result_failure("参数 query 不能为空"));
  // Another role sees none of these.
  ctx.character_id = "other";
  EXPECT_EQ(recall(core::Json::object({{"query", "rust"}})), tool_text_result("没有找到任何历史会话。"));
}

TEST(HistoryExcerpts, WindowAndKeywords) {
  // 806 characters with the match at 500, so the window is cut on both sides.
  const std::string text = std::string(500, 'x') + "Needle" + std::string(300, 'y');
  EXPECT_EQ(agent::make_match_excerpt(text, "needle"), "…" + std::string(120, 'x') + "Needle" + std::string(120, 'y') + "…");
  // Shorter than the window on either side: trimmed, but without an ellipsis.
  EXPECT_EQ(agent::make_match_excerpt("  short needle  ", "NEEDLE"), "short needle");
  EXPECT_EQ(agent::make_match_excerpt("abc", "z"), "");
  // Characters, not bytes, are counted around the match.
  std::string cjk;
  // The match is character 130, so the window starts at character 10 and keeps 120 before it.
  // Counted in bytes, at three each, only 40 would remain.
  for (int i = 0; i < 130; ++i) cjk += "字";
  std::string tail;
  for (int i = 0; i < 120; ++i) tail += "字";
  EXPECT_EQ(agent::make_match_excerpt(cjk + "词", "词"), "…" + tail + "词");
  // Results keep the spelling and order of the keyword list, and "go" and "GO" are reported
  // separately.
  EXPECT_EQ(agent::find_matching_keywords("Rust and GO", {"go", "rust", "java", "GO"}),
            (std::vector<std::string>{"go", "rust", "GO"}));
}

}  // namespace
