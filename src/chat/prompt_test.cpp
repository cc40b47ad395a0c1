/*
 * Checks the system prompt from its parts up to the whole text: template filling, the
 * recent-intent query, the hash tag, then prompts built in a temporary home. The fixture cases
 * write soul, config and prompt files first and build afterwards, since the builders read them
 * from disk. Whole prompts are searched for fragments rather than compared in full.
 */
#include "chat/prompt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/test_support.hpp"

namespace chat {
namespace {

using testing::spit;
using testing::TempHome;

TEST(PromptTemplate, FillsInOrderAndKeepsWhatItCannotFill) {
  EXPECT_EQ(fill_prompt_template("a{}b{}c{}", {"1", "2"}), "a1b2c{}");
  EXPECT_EQ(fill_prompt_template("{x} { {", {"1"}), "{x} { {");
  // An inserted value is not scanned again, so a "{}" inside a value cannot swallow the next one.
  EXPECT_EQ(fill_prompt_template("{}", {"{}"}), "{}");
}

TEST(PromptQuery, TakesTheLastTwoUserMessagesAndTheContent) {
  // Blank user messages do not count towards the two, and the role matches in any case: "USER" b
  // and c\nd are taken, a is too old, and the newline becomes a space.
  const std::vector<HistoryMessage> h{{"user", "a"}, {"assistant", "x"}, {"USER", "b"}, {"user", "  "}, {"user", "c\nd"}};
  EXPECT_EQ(recent_user_intent(" e ", h), "b c d e");
  std::string long_text(400, 'z');
  EXPECT_EQ(recent_user_intent(long_text, {}).size(), 280u);
}

TEST(PromptTag, IsSipHash13OfSessionAndSeconds) {
  // Reference values from CPython's siphash13 under zero keys (PYTHONHASHSEED=0).
  EXPECT_EQ(siphash13("abc"), 13851880170939887858ULL);
  // The length 18 is spelled out because the literal holds zero bytes: 9 for session-1, 1 for 0xFF
  // and 8 for the seconds.
  EXPECT_EQ(siphash13(std::string("session-1\xff\x01\0\0\0\0\0\0\0", 18)), 13883165446127717008ULL);
  EXPECT_EQ(context_tag("session-1", 1), fmt::format("{:06x}", 13883165446127717008ULL & 0xFFFFFF));
  EXPECT_EQ(context_tag("s", 100), context_tag("s", 100));
  EXPECT_NE(context_tag("s", 100), context_tag("s", 101));
}

class SystemPrompt : public TempHome {
 protected:
  std::string build(std::string mode, std::optional<character::CharacterConfig> role = std::nullopt) {
    return build_system_prompt({std::move(mode), "s1", (home_ / "wd").string(), "q", std::move(role)});
  }
  void set_custom_prompt_file(const std::string& value) {
    spit(data() / "config.toml", "[agent]\ncustom_prompt_file = \"" + value + "\"\n");
  }
};

TEST_F(SystemPrompt, ChatModeFillsPersonaMemoryAndFooter) {
  fix_clock("2026-01-02T03:04:05Z");
  character::CharacterConfig role;
  role.id = "cat";
  role.name = "小猫";
  // Braces in the persona must come through unchanged and take none of the values that follow it.
  role.system_prompt = "我喜欢 {} 和花括号";
  spit(data() / "characters" / "cat" / "soul.md", "   \n");
  const std::string p = build("chat", role);
  EXPECT_NE(p.find("我喜欢 {} 和花括号"), std::string::npos);
  EXPECT_EQ(p.find(kPersonaPlaceholder), std::string::npos);
  EXPECT_NE(p.find("（暂无长期记忆）"), std::string::npos);
  EXPECT_NE(p.find("（暂无灵魂人格设定）"), std::string::npos) << "a soul file of blanks counts as empty";
  EXPECT_NE(p.find("（当前无额外结构化记忆）"), std::string::npos);
  EXPECT_NE(p.find("（未配置）"), std::string::npos);
  const std::uint64_t secs = 1767323045;  // 2026-01-02T03:04:05Z
  EXPECT_NE(p.find("\n\n[ctx:" + context_tag("s1", secs) + "] "), std::string::npos);
  EXPECT_EQ(p.find("可用技能"), std::string::npos) << "no skills in chat mode";
}

TEST_F(SystemPrompt, AgentModeShowsWorkingFolderAndUnboundSkills) {
  const std::string p = build("agent");
  EXPECT_NE(p.find((home_ / "wd").string()), std::string::npos);
  EXPECT_NE(p.find("可用技能（Agent Skills 标准）:\n（该聊天对象未绑定已安装的技能）"), std::string::npos);
  character::CharacterConfig role;
  role.id = "cat";
  // A bound id with no installed skill reads the same as no binding.
  role.skill_ids = {"not-installed"};
  EXPECT_NE(build("agent", role).find("（该聊天对象未绑定已安装的技能）"), std::string::npos);
}

TEST_F(SystemPrompt, CustomPromptFileIsReadCutOrReported) {
  // 8000 characters sit exactly at the limit and pass uncut; the 8001 below lose one and gain the
  // cut notice.
  spit(home_ / "p.md", std::string(8000, 'x'));
  set_custom_prompt_file("~/p.md");
  std::string s = custom_prompt_section("/nowhere");
  EXPECT_EQ(s, "来源文件：" + (home_ / "p.md").string() + "\n" + std::string(8000, 'x'));

  spit(home_ / "wd" / "long.md", std::string(8001, 'y'));
  // A bare name resolves against the working folder passed in, unlike the ~ path above.
  set_custom_prompt_file("long.md");
  character::clear_text_cache();
  s = custom_prompt_section((home_ / "wd").string());
  EXPECT_EQ(s, "来源文件：" + (home_ / "wd" / "long.md").string() + "\n" + std::string(8000, 'y') + "\n...[内容已截断]");

  set_custom_prompt_file("missing.md");
  s = custom_prompt_section((home_ / "wd").string());
  EXPECT_EQ(s, "来源文件：" + (home_ / "wd" / "missing.md").string() + "\n（加载失败：文件不存在）");
}

}  // namespace
}  // namespace chat
