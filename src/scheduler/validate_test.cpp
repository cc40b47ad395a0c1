// The message and title checks and the one-line schedule command.

#include "scheduler/validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace scheduler {
namespace {

// Appends whole strings, so a multi-byte character is multiplied without being split: repeat("周",
// 8000) is 8000 characters in 24000 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TaskTexts, CountCharactersNotBytes) {
  // The limit is inclusive: 8000 characters pass and one more is refused. Three-byte characters
  // make a check that counted bytes fail here.
  EXPECT_EQ(*validate_task_prompt(repeat("周", 8000)), repeat("周", 8000));  // 24000 bytes
  EXPECT_EQ(validate_task_prompt(repeat("周", 8001)).error().message, "任务消息过长，请控制在 8000 字以内");
  // The ideographic space U+3000 is trimmed like an ASCII space, so this message counts as empty.
  EXPECT_EQ(validate_task_prompt(" \u3000\n").error().message, "任务消息不能为空");
  EXPECT_EQ(*validate_task_prompt("  写周报 \n"), "写周报");

  EXPECT_EQ(*validate_task_title(repeat("标", 64), "m"), repeat("标", 64));
  EXPECT_EQ(validate_task_title(repeat("标", 65), "m").error().message, "任务标题过长，请控制在 64 字以内");
  // A title of spaces is treated as a missing one: the title then comes from the message in the
  // second argument.
  EXPECT_EQ(*validate_task_title(std::string("   "), "写 周报"), "写 周报");
  EXPECT_EQ(*validate_task_title(std::nullopt, "  每周一\n\n整理   项目 周报 "), "每周一 整理 项目 周报");
  // A title derived from the message is cut at 24 characters with no ellipsis, while a title that
  // was given may have 64.
  EXPECT_EQ(*validate_task_title(std::nullopt, repeat("字", 30)), repeat("字", 24));
  EXPECT_EQ(default_task_title(" \n "), "未命名定时任务");
}

// Without a bar, the leading words that can be cron fields form the expression and the rest is the
// message. "0 9 * * 1 2 周报" gives six fields and 周报, while "0 9 * * 1 整理 周报" stops at five and
// keeps the space in its message.
TEST(ScheduleCommand, ReadsTheBarAndTheWordForms) {
  struct Case {
    std::string text;
    std::string cron;     // empty: an error is expected
    std::string message;  // or the error text
  } cases[] = {
      {"/cron 0 9 * * 1 | 每周一 9 点输出项目周报", "0 9 * * 1", "每周一 9 点输出项目周报"},
      {"/schedule：cron: 0 9 * * 1 ｜ msg：hello", "0 9 * * 1", "hello"},
      {"/cron:: 表达式：*/5 * * * * | 消息: 看看", "*/5 * * * *", "看看"},
      {"新建定时任务 0 30 8 * * * 早报", "0 30 8 * * *", "早报"},
      {"/cron 0 9 * * 1 周报", "0 9 * * 1", "周报"},
      {"/cron 0 9 * * 1 整理 周报", "0 9 * * 1", "整理 周报"},
      {"/cron 0 9 * * 1 2 周报", "0 9 * * 1 2", "周报"},
      {"/cron cron：0 9 * * 1 周报", "0 9 * * 1", "周报"},
      {"/cron 0 9 * * 1", "", "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>"},
      {"/cron 0 9 * 周报", "", "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>"},
      {"/cron", "", "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）"},
      {"  /cron:：: ", "", "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）"},
      {"/CRON 0 9 * * 1 | x", "", "不是定时任务命令"},
      {"每天提醒我 | x", "", "不是定时任务命令"},
      {"/cron | 周报", "", "Cron 表达式不能为空"},
      {"/cron 0 9 * * 1 |  ", "", "任务消息不能为空"},
      {"/cron 0 9 * * 1 ｜", "", "任务消息不能为空"},
      {"/cron 61 9 * * 1 | x", "", "Cron 表达式无效: Minutes must be less than 60. ('61' specified.)"},
      {"/cron 0 9 * * | x", "", "Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）"},
      {"/cron 0 9 * * 1 | " + repeat("长", 8001), "", "任务消息过长，请控制在 8000 字以内"},
  };
  for (const auto& c : cases) {
    auto r = parse_schedule_command_text(c.text);
    if (c.cron.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.message) << c.text;
    } else {
      // The streamed error is evaluated only when the assertion fails, so r.error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->first, c.cron) << c.text;
      EXPECT_EQ(r->second, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace scheduler
