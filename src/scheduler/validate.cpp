/*
 * Checks the cron expression, message and title a user types, and takes the one-line schedule
 * command apart. The command parser strips the command word, then either splits at the first bar
 * or, without one, tries the leading words as a cron expression. Both ways pass their parts
 * through the same checks as a normal request. Words are split on decoded UTF-8, so that wide
 * blanks separate them as well.
 */
#include "scheduler/validate.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "scheduler/cron.hpp"

namespace scheduler {

namespace {

// The code point at s[i] and its length in bytes; an invalid byte counts as one character.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text is
  // not read past it.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  // The ideographic space shows the sum: bytes E3 80 80 give 3 << 12 with zeros below, which is
  // 0x3000 and counts as a space.
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
  }
  // A length of 1 keeps split_words moving forward. U+FFFD is no space, so the bad byte stays in
  // its word unchanged.
  len = 1;
  return 0xFFFD;
}

bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Compared byte for byte, so "/Cron" does not match. None of these is the start of another, so
// their order does not matter.
const std::vector<std::string_view> kCommandPrefixes{"/cron", "/schedule", "创建定时任务", "新增定时任务", "添加定时任务", "新建定时任务"};
const std::vector<std::string_view> kCronKeysBar{"cron:", "cron：", "表达式:", "表达式："};
const std::vector<std::string_view> kMessageKeys{"message:", "message：", "msg:", "msg：", "消息:", "消息："};
// Used when the command has no bar; the 表达式 keys are accepted only with one.
const std::vector<std::string_view> kCronKeysWords{"cron:", "cron："};

constexpr const char* kExample = "命令格式示例：/cron 0 9 * * 1 | 每周一 9 点输出项目周报（默认 chat 模式）";
constexpr const char* kWordFormError = "命令格式错误，请使用：/cron <cron表达式> | <要发送给模型的消息>";

// Joins words[from] up to but not including words[to]; to must not exceed the number of words, and
// an empty range gives an empty string.
std::string join_words(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = decode(text, i, len);
    if (is_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no certain content, so it is cleared before the next word is
      // gathered.
      cur.clear();
    } else {
      cur.append(text.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Only the number of fields is checked here; whether they make sense is left to
// parse_cron_schedule. "0 9 * * 1" becomes "0 0 9 * * 1".
core::Result<std::string> normalize_cron_fields(std::string_view text) {
  const auto fields = split_words(text);
  if (fields.size() == 5) return "0 " + join_words(fields, 0, 5);
  if (fields.size() == 6) return join_words(fields, 0, 6);
  return core::fail("Cron 表达式格式错误：请使用 5 段（分 时 日 月 周）或 6 段（秒 分 时 日 月 周）");
}

core::Result<std::string> validate_cron_expression(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return core::fail("Cron 表达式不能为空");
  if (core::char_count(t) > kMaxCronChars) return core::fail(fmt::format("Cron 表达式过长，请控制在 {} 字以内", kMaxCronChars));
  ZV_TRY(six, normalize_cron_fields(t));
  if (auto parsed = parse_cron_schedule(*six); !parsed)
    return core::with_context(parsed.error(), "Cron 表达式无效: {}");
  // The text as typed is returned and not the six-field form, so a five-field expression is stored
  // and shown with five fields.
  return std::string(t);
}

// Only the ends are trimmed; line breaks inside the message stay.
core::Result<std::string> validate_task_prompt(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return core::fail("任务消息不能为空");
  if (core::char_count(t) > kMaxPromptChars) return core::fail(fmt::format("任务消息过长，请控制在 {} 字以内", kMaxPromptChars));
  return std::string(t);
}

core::Result<std::string> validate_task_title(const std::optional<std::string>& title, std::string_view prompt) {
  if (title && !core::is_blank(*title)) {
    const std::string_view t = core::trim(*title);
    if (core::char_count(t) > kMaxTitleChars) return core::fail(fmt::format("任务标题过长，请控制在 {} 字以内", kMaxTitleChars));
    return std::string(t);
  }
  // Needs no length check, since a default title has at most 24 characters.
  return default_task_title(prompt);
}

// The fixed title is used only for a prompt with no words at all.
std::string default_task_title(std::string_view prompt) {
  const auto words = split_words(prompt);
  const std::string joined = join_words(words, 0, words.size());
  if (joined.empty()) return "未命名定时任务";
  return std::string(core::utf8_prefix(joined, 24));
}

// Removes the first matching key, once, and trims again: "cron: 0 9 * * 1" gives "0 9 * * 1". Text
// without a key comes back just trimmed.
std::string strip_key_prefix(std::string_view text, const std::vector<std::string_view>& prefixes) {
  const std::string_view t = core::trim(text);
  for (std::string_view p : prefixes)
    if (t.starts_with(p)) return std::string(core::trim(t.substr(p.size())));
  return std::string(t);
}

core::Result<std::pair<std::string, std::string>> parse_schedule_command_text(std::string_view text) {
  std::string_view rest = core::trim(text);
  bool matched = false;
  for (std::string_view p : kCommandPrefixes) {
    if (rest.starts_with(p)) {
      rest.remove_prefix(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return core::fail("不是定时任务命令");
  // Takes off any mix of ASCII and full-width colons after the command word, as in "/cron:：0 9 * *
  // 1 | x".
  for (;;) {
    if (rest.starts_with(":")) rest.remove_prefix(1);
    else if (rest.starts_with("：")) rest.remove_prefix(std::string_view("：").size());
    else break;
  }
  rest = core::trim(rest);
  if (rest.empty()) return core::fail(kExample);

  // The earlier of the two kinds of bar splits the text, and later bars stay in the message: "0 9
  // * * 1 | a｜b" has the message "a｜b".
  const std::size_t ascii_bar = rest.find('|');
  const std::size_t wide_bar = rest.find("｜");
  if (ascii_bar != std::string_view::npos || wide_bar != std::string_view::npos) {
    const bool ascii_first = ascii_bar != std::string_view::npos && (wide_bar == std::string_view::npos || ascii_bar < wide_bar);
    const std::size_t at = ascii_first ? ascii_bar : wide_bar;
    // The full-width bar takes three bytes in UTF-8, and all of them must be skipped or the
    // message would begin with a broken character.
    const std::size_t bar_len = ascii_first ? 1 : std::string_view("｜").size();
    const std::string cron_part = strip_key_prefix(rest.substr(0, at), kCronKeysBar);
    const std::string message_part = strip_key_prefix(rest.substr(at + bar_len), kMessageKeys);
    // With a bar present, a bad part returns its own error and the word form is not tried.
    ZV_TRY(cron, validate_cron_expression(cron_part));
    ZV_TRY(message, validate_task_prompt(message_part));
    return std::pair{std::move(*cron), std::move(*message)};
  }

  const auto words = split_words(strip_key_prefix(rest, kCronKeysWords));
  // Six fields go first because five could match too early: "0 0 9 * * 1 写周报" would also read as
  // "0 0 9 * *" with the message "1 写周报". A five-field command fails the try with six, as its
  // sixth word is no cron field, and passes with five.
  for (std::size_t n : {6u, 5u}) {
    // At least one word must be left for the message.
    if (words.size() <= n) continue;
    auto cron = validate_cron_expression(join_words(words, 0, n));
    if (!cron) continue;
    // Here the message is rebuilt from words, so its line breaks and runs of blanks become single
    // blanks, unlike in the form with a bar.
    ZV_TRY(message, validate_task_prompt(join_words(words, n, words.size())));
    return std::pair{std::move(*cron), std::move(*message)};
  }
  return core::fail(kWordFormError);
}

}  // namespace scheduler
