/*
 * Builds, measures and cleans up conversation messages. The functions share no state: the clone
 * functions, the estimate and the truncation leave their input alone, while
 * settle_orphaned_tool_results rebuilds the list it is given. That one walks the messages once,
 * run by run, and relies on answers_call to tell whether the message before a run really asked for
 * a result.
 */
#include "llm/messages.hpp"
#include "llm/types.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "core/strings.hpp"

namespace llm {

namespace {

constexpr std::size_t kOversizedChars = 50000;
constexpr std::size_t kPreviewChars = 2000;
constexpr std::size_t kPreferLineBreakAfter = 1000;
// A cleared result carries nothing worth keeping once its call is gone.
constexpr std::string_view kClearedToolResult = "[旧工具结果已清理，如需参考请重新调用工具]";

bool answers_call(const LlmMessage& assistant, const std::string& id) {
  // An assistant message without a call list, or with an empty one, answers for no id.
  if (assistant.role != "assistant" || !assistant.tool_calls) return false;
  for (const auto& c : *assistant.tool_calls)
    if (c.id == id) return true;
  return false;
}

}  // namespace

LlmMessage new_user_message(std::string content) {
  LlmMessage m;
  m.role = "user";
  m.content = std::move(content);
  return m;
}

LlmMessage new_system_message(std::string content) {
  LlmMessage m;
  m.role = "system";
  m.content = std::move(content);
  return m;
}

std::uint64_t estimate_history_tokens(const std::vector<LlmMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    bytes += m.content.size();
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) bytes += c.name.size() + c.arguments.size();
  }
  // The cut happens before the multiplication, so 10 bytes give 3, then 12, then 4.
  const double thirds = std::floor(static_cast<double>(bytes) / 3.0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // As a double, kMax rounds up to 2^64, so >= catches every value whose conversion back would be
  // undefined.
  const std::uint64_t t = thirds >= static_cast<double>(kMax) ? kMax : static_cast<std::uint64_t>(thirds);
  // Stays at the maximum instead of wrapping round.
  const std::uint64_t times4 = t > kMax / 4 ? kMax : t * 4;
  return times4 / 3;
}

bool keep_non_blank_message(const LlmMessage& message) {
  if (message.role == "assistant" && !message.tool_calls && core::is_blank(message.content)) {
    core::log::debug(kTarget, "过滤空白 assistant 消息");
    return false;
  }
  return true;
}

std::string truncate_oversized_text(std::string_view text) {
  // The limit counts characters, while the sizes in the note are bytes / 1024.
  if (core::char_count(text) <= kOversizedChars) return std::string(text);
  std::string_view kept = core::utf8_prefix(text, kPreviewChars);
  // nl is a byte offset. A break at 1500 ends the preview there, without the break itself; one at
  // 800 is ignored and the full 2,000 characters stay.
  if (const auto nl = kept.rfind('\n'); nl != std::string_view::npos && nl > kPreferLineBreakAfter)
    kept = kept.substr(0, nl);
  return fmt::format("[输出过大（{:.1f} KB），仅展示前 {:.1f} KB 预览]\n{}\n...", static_cast<double>(text.size()) / 1024.0,
                     static_cast<double>(kept.size()) / 1024.0, kept);
}

std::vector<LlmMessage> clone_system_messages(const std::vector<LlmMessage>& messages) {
  std::vector<LlmMessage> out;
  for (const auto& m : messages)
    if (m.role == "system") out.push_back(m);
  return out;
}

std::vector<LlmMessage> clone_non_system_messages(const std::vector<LlmMessage>& messages) {
  std::vector<LlmMessage> out;
  for (const auto& m : messages)
    if (m.role != "system") out.push_back(m);
  return out;
}

std::size_t settle_orphaned_tool_results(std::vector<LlmMessage>& messages) {
  std::size_t changed = 0;
  std::vector<LlmMessage> out;
  out.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].role != "tool") {
      out.push_back(std::move(messages[i++]));
      continue;
    }
    // A run of tool results: those answering the message before the run stay in place; the
    // others follow the run as text, so the answered ones still sit right after their call.
    const bool has_owner = !out.empty();
    // An index rather than the last element, because answered results are appended to out during
    // the run and the owner must stay the message before it.
    const std::size_t owner = out.size() - 1;  // used only when has_owner
    std::vector<LlmMessage> as_text;
    for (; i < messages.size() && messages[i].role == "tool"; ++i) {
      LlmMessage& m = messages[i];
      if (has_owner && m.tool_call_id && answers_call(out[owner], *m.tool_call_id)) {
        out.push_back(std::move(m));
        continue;
      }
      // Counts the results dropped on the next line as well as those turned into text.
      ++changed;
      if (core::is_blank(m.content) || m.content == kClearedToolResult) continue;
      as_text.push_back(new_user_message(fmt::format("[工具结果]: {}", m.content)));
    }
    for (auto& t : as_text) out.push_back(std::move(t));
  }
  // The elements have been moved out one by one, so the old list is of no use until it is replaced
  // here.
  messages = std::move(out);
  return changed;
}

}  // namespace llm
