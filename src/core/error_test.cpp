/*
 * Pins down how errors behave as values: kinds convert to words and back, and context added on the
 * way up rewrites the message while the kind and cause survive. The with_context tests build an
 * inner error, wrap it with different patterns and read the message, kind and cause of the result.
 * The last test runs the same through ZV_TRY and ZV_CHECK across nested functions.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace core {
namespace {

TEST(ErrorCode, EveryKindHasItsOwnWordBothWays) {
  const std::vector<std::pair<ErrorKind, std::string_view>> some{
      {ErrorKind::cancelled, "cancelled"},         {ErrorKind::too_large, "too_large"},
      {ErrorKind::route_unresolved, "route_unresolved"}, {ErrorKind::sqlite_constraint, "sqlite_constraint"},
      {ErrorKind::bound_reached, "bound_reached"}};
  for (const auto& [kind, word] : some) EXPECT_EQ(error_kind_word(kind), word);
  // Relies on the kinds being numbered without gaps from none at 0, and on bound_reached being the
  // last in the list: a kind added after it would not be covered until this bound moves.
  for (int i = 0; i <= static_cast<int>(ErrorKind::bound_reached); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error_kind_from_word(error_kind_word(kind)), kind) << i;
  }
  EXPECT_EQ(error_kind_word(ErrorKind::none), "");
  // Words match exactly, so a space in place of the underscore finds no kind.
  EXPECT_EQ(error_kind_from_word("too large"), std::nullopt);
}

TEST(ErrorCode, DecisionsReadTheKindWhateverTheText) {
  // A code is made from a kind only: a word from a file or a peer is converted at that border.
  static_assert(!std::is_constructible_v<ErrorCode, const char*>);
  static_assert(!std::is_constructible_v<ErrorCode, std::string>);
  static_assert(!std::is_constructible_v<ErrorCode, std::string_view>);
  const Error sent("响应体过大", ErrorKind::too_large);
  const Error read("body over the bound", error_kind_from_word("too_large").value_or(ErrorKind::none));
  for (const Error* e : {&sent, &read}) {
    EXPECT_TRUE(e->is_too_large());
    EXPECT_FALSE(e->is_cancelled());
    EXPECT_EQ(e->code, ErrorKind::too_large);
    EXPECT_EQ(std::string(e->code), "too_large");  // the stored and sent form
  }
  EXPECT_TRUE(Error("x").code.empty());
  EXPECT_EQ(fail("x", ErrorKind::give_up).error().code.word(), "give_up");
}

TEST(WithContext, MessageIsTheTextTheCallerWouldHaveWrittenAndKindAndCauseStay) {
  const Error inner("磁盘已满", ErrorKind::disk_full, "No space left on device");
  const std::string path = "/home/u/{}.toml";  // braces in an argument are text, not a field
  const std::string tmpl = "读取 {} 失败（{}）";
  struct Case {
    const char* what;
    std::unexpected<Error> got;
    std::string message;
  } cases[] = {
      {"a prefix", with_context(inner, "读取插件内容失败: {}"), "读取插件内容失败: 磁盘已满"},
      {"the inner text in the middle", with_context(inner, "保存失败（{}），请重试"), "保存失败（磁盘已满），请重试"},
      {"the inner text first", with_context(inner, "{}，已停止"), "磁盘已满，已停止"},
      {"arguments before it", with_context(inner, "写入配置失败 {}: {}", path), "写入配置失败 /home/u/{}.toml: 磁盘已满"},
      {"two arguments and a number", with_context(inner, "复制 {} -> {} ({}): {}", "a", path, 3),
       "复制 a -> /home/u/{}.toml (3): 磁盘已满"},
      {"escaped braces", with_context(inner, "{{}} 之后: {}"), "{} 之后: 磁盘已满"},
      {"a pattern chosen at run time", with_context(inner, fmt::runtime(tmpl), "soul.md"), "读取 soul.md 失败（磁盘已满）"},
      {"no prefix at all", with_context(inner, "{}"), "磁盘已满"},
  };
  // Each pattern here shows the inner text, so the inner cause must be kept. The field is found by
  // counting in the pattern, not in the finished message: with three arguments the inner text is
  // field 3, and in the escaped case `{{` is skipped, leaving the last `{}` as field 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.error().message, c.message);
    EXPECT_TRUE(c.got.error().is_disk_full());
    EXPECT_EQ(c.got.error().cause, "No space left on device");
  }
}

TEST(WithContext, AHiddenInnerTextBecomesTheCauseAndAKindGivenFirstReplacesTheInnerOne) {
  const Error inner("expected `=` at line 3", ErrorKind::syntax, "ignored by a fixed sentence");
  auto fixed = with_context(inner, "解析 ASR 配置失败");
  EXPECT_EQ(fixed.error().message, "解析 ASR 配置失败");
  // With no field to show it, the inner message takes the cause's place and the inner error's own
  // cause is dropped.
  EXPECT_EQ(fixed.error().cause, "expected `=` at line 3");
  EXPECT_TRUE(fixed.error().is_syntax());
  // An argument shown while the inner text is not: the inner text is still the cause.
  auto fixed_with_name = with_context(inner, "解析 {} 失败", "tts_providers.toml");
  EXPECT_EQ(fixed_with_name.error().message, "解析 tts_providers.toml 失败");
  // The single `{}` is field 0, taken by the file name; the inner text would be field 1.
  EXPECT_EQ(fixed_with_name.error().cause, "expected `=` at line 3");
  // A numbered field that names the inner text shows it.
  auto numbered = with_context(inner, fmt::runtime("{1}（{0}）"), "config.toml");
  EXPECT_EQ(numbered.error().message, "expected `=` at line 3（config.toml）");
  // One argument comes before the inner text, making it field 1, which `{1}` names; it counts as
  // shown even though it is printed first.
  EXPECT_EQ(numbered.error().cause, "ignored by a fixed sentence");

  auto rekinded = with_context(ErrorKind::setup_error, inner, "读取模型配置失败: {}");
  EXPECT_EQ(rekinded.error().message, "读取模型配置失败: expected `=` at line 3");
  EXPECT_TRUE(rekinded.error().is_setup_error());
  EXPECT_EQ(rekinded.error().cause, "ignored by a fixed sentence");
}

TEST(WithContext, NestedContextsReadOutwardAndKeepTheInnermostKind) {
  auto open = [] { return Result<int>(std::unexpected(Error("Permission denied", ErrorKind::open, "EACCES"))); };
  auto read = [&]() -> Result<int> {
    // ZV_TRY declares n as the whole result, hence the `*n` below; here open always fails, so the
    // macro returns first.
    ZV_TRY(n, with_context(open(), "读取文件失败 {}: {}", "plugin.toml"));
    return *n + 1;
  };
  auto install = [&]() -> Status {
    // The int result becomes a Status because only the error is passed on, as a std::unexpected
    // that fits either type.
    ZV_CHECK(with_context(read(), "读取插件内容失败: {}"));
    return ok();
  };
  auto top = install();
  // Fatal on purpose, since error() may only be read from a result that holds no value.
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message, "读取插件内容失败: 读取文件失败 plugin.toml: Permission denied");
  EXPECT_TRUE(top.error().is_open());
  EXPECT_EQ(top.error().cause, "EACCES");
  // A result that holds a value goes through untouched.
  auto fine = with_context(Result<std::string>("kept"), "never shown: {}");
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "kept");
  EXPECT_TRUE(with_context(ok(), "never shown: {}"));
}

}  // namespace
}  // namespace core
