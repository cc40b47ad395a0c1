/*
 * Shrinks a conversation history in place once it holds too many messages or tokens, trying the
 * cheap steps first. summarize_conversation clears old tool results, then truncates large ones
 * outside the newest messages, and stops as soon as the history fits. Otherwise the model
 * summarises the older part, and the history is rebuilt as the system messages, one user message
 * with the summary, and the recent part. The system messages and the split are worked on as
 * copies, so a failed or cancelled call leaves the messages in place, though edits by the cheap
 * steps remain.
 */
#include "memory/summarize.hpp"
#include "memory/text.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <map>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"
#include "llm/stream.hpp"
#include "settings/config.hpp"

namespace memory {

namespace {

constexpr std::size_t kKeptToolResults = 6;
constexpr std::size_t kUntouchedTail = 12;
constexpr std::size_t kLargeToolResultBytes = 10000;
constexpr std::size_t kTranscriptMessageChars = 2000;
constexpr std::size_t kTranscriptArgumentChars = 200;
constexpr std::size_t kTranscriptChars = 16000;

constexpr std::array<std::string_view, 7> kCompactableTools = {
    "read_file", "run_command", "search_files", "list_directory", "web_search", "web_fetch", "load_skill"};

// Matches by substring, so a tool whose name merely contains an entry, such as "my_read_file",
// counts too.
bool is_compactable_tool(std::string_view name) {
  for (std::string_view t : kCompactableTools)
    if (name.find(t) != std::string_view::npos) return true;
  return false;
}

std::uint64_t count_non_system(const std::vector<llm::LlmMessage>& h) {
  std::uint64_t n = 0;
  for (const auto& m : h)
    if (m.role != "system") ++n;
  return n;
}

// Estimates the tokens afresh instead of using request.prompt_tokens, because that figure
// describes the history before the cheap steps changed it.
bool fits(const std::vector<llm::LlmMessage>& h, const CompactionSettings& s) {
  return count_non_system(h) <= s.max_messages && llm::estimate_history_tokens(h) < kSummaryTokenLimit;
}

// Asks whether tool_calls is present, not whether it holds anything.
bool is_call_or_result(const llm::LlmMessage& m) { return m.role == "tool" || (m.role == "assistant" && m.tool_calls); }

// An unknown role is returned as it came, so the view may point into the argument and must not
// outlive it.
std::string_view role_label(std::string_view role) {
  if (role == "user") return "用户";
  if (role == "assistant") return "助手";
  if (role == "tool") return "工具结果";
  return role;
}

std::string transcript_of(const std::vector<llm::LlmMessage>& older) {
  std::string t;
  for (const auto& m : older) {
    if (!m.content.empty())
      t += fmt::format("[{}]: {}\n", role_label(m.role), core::utf8_prefix(m.content, kTranscriptMessageChars));
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls)
        t += fmt::format("[助手调用工具]: {}({})\n", c.name, core::utf8_prefix(c.arguments, kTranscriptArgumentChars));
  }
  // The prefix is measured first and the string then shrunk to that size in place. The start of
  // the transcript is what stays.
  t.resize(core::utf8_prefix(t, kTranscriptChars).size());
  return t;
}

// The tagged summary when the reply has a non-blank one, else the whole reply.
std::string summary_of(const std::string& reply) {
  // Text before the tag, such as the analysis the prompt asks for, is dropped. If the closing tag
  // is missing, everything after the opening one counts as the summary.
  const auto open = reply.find("<summary>");
  if (open == std::string::npos) return reply;
  const std::size_t from = open + std::string_view("<summary>").size();
  const auto close = reply.find("</summary>", from);
  const std::string_view inner = core::trim(std::string_view(reply).substr(
      from, close == std::string::npos ? std::string::npos : close - from));
  return inner.empty() ? reply : std::string(inner);
}

// Where the kept part of `rest` begins. A call and its results stay on one side; when everything
// before the plain split is calls and results, the results at the split go to the summarised
// side, so the kept part never opens with results whose call was summarised.
std::size_t split_point(const std::vector<llm::LlmMessage>& rest, std::size_t keep_recent) {
  // Needs keep_recent to be no larger than rest.size(), or the unsigned subtraction wraps; the
  // caller returns early in that case.
  const std::size_t first = rest.size() - keep_recent;
  // Example: user, call, result, result, user with keep_recent 2 starts at 3 and steps back over
  // the result and the call to 1, so the call is kept with both results.
  std::size_t split = first;
  while (split > 0 && is_call_or_result(rest[split - 1])) --split;
  // Example: call, result, result, user with keep_recent 2 steps back to 0, which would leave
  // nothing to summarise. It returns to 2 and then moves past the result there to 3, so just the
  // user message is kept.
  if (split == 0) split = first;
  while (split < rest.size() && rest[split].role == "tool") ++split;
  return split;
}

core::Error cancelled() { return core::Error(llm::kStreamCancelled, core::ErrorKind::cancelled); }

core::Result<std::string> run_summary_call(const std::string& transcript, const SummarizeRequest& request) {
  llm::LlmStreamRequest call{
      .endpoint = request.endpoint,
      .messages = {llm::new_system_message(summary_system_prompt()),
                   llm::new_user_message(fmt::format("请摘要以下对话历史：\n\n{}", transcript))},
      .proxy = request.proxy,
      .cancel = request.cancel,
  };
  call.endpoint.proxy_scope = settings::ProxyScope::llm_chat;
  auto reply = llm::stream_llm_turn(call);
  if (!reply) {
    // A cancel can surface as an ordinary stream error, so the token is asked as well; otherwise
    // the caller would see a failed summary instead of a cancelled turn.
    if (reply.error().is_cancelled() || request.cancel.cancelled()) return std::unexpected(cancelled());
    return core::with_context(reply.error(), "生成摘要失败: {}");
  }
  // A cancel that came while the answer was arriving still wins: the turn is over.
  if (request.cancel.cancelled()) return std::unexpected(cancelled());
  return std::move(reply->content);
}

}  // namespace

// Built once, on the first call, and the reference stays valid for later ones. The <summary> tag
// named in the text is the one summary_of looks for, so the two must change together.
const std::string& summary_system_prompt() {
  static const std::string prompt = [] {
    struct Section {
      const char* heading;
      const char* instruction;
    };
    constexpr Section sections[] = {
        {"## 1. 用户意图与请求", "捕获所有用户的显式请求和意图，保留完整细节。"},
        {"## 2. 关键技术概念", "列出讨论过的技术、框架、架构决策和概念。"},
        {"## 3. 文件与代码", "列出涉及的文件路径和关键代码变更，尽量保留完整的代码片段。"},
        {"## 4. 错误与修复", "记录遇到的错误和修复方法，特别注意用户的反馈。"},
        {"## 5. 问题解决过程", "记录已解决的问题和正在进行的排查。"},
        {"## 6. 用户消息摘要", "列出所有非工具结果的用户消息要点。"},
        {"## 7. 待完成任务", "仅列出被用户显式要求但尚未完成的任务。"},
        {"## 8. 当前工作状态", "详细描述摘要前正在进行的工作。"},
        {"## 9. 建议的下一步", "仅当下一步与用户最近的显式请求直接相关时才给出。"},
    };
    std::string p =
        "你是对话摘要助手。请将对话历史压缩为结构化摘要，让后续对话能够无缝继续。\n"
        "严格用纯文本回复，不要调用任何工具。\n\n"
        "请先在 <analysis> 标签内按时间顺序梳理对话要点，然后在 <summary> 标签内输出最终摘要。\n\n"
        "摘要必须包含以下段落（按顺序）：\n\n";
    for (std::size_t i = 0; i < std::size(sections); ++i) {
      // The introduction already ends in a blank line, so the separator goes before every section
      // but the first.
      if (i > 0) p += "\n\n";
      p += sections[i].heading;
      p += '\n';
      p += sections[i].instruction;
    }
    return p;
  }();
  return prompt;
}

CompactionSettings load_compaction_settings() {
  // Reads the configuration on each call. The values below are matched to the fields by position,
  // so their order must follow that of CompactionSettings.
  const auto general = settings::load_global_config().general;
  return CompactionSettings{general.summarization_max_messages, general.summarization_keep_recent,
                            general.summarization_enabled};
}

// Replaces just the content of old results. The messages and their call ids stay, so calls keep
// their answers.
std::size_t clear_old_tool_results(std::vector<llm::LlmMessage>& history) {
  // For each call id, the name of its first call in the newest assistant message that has it.
  std::map<std::string, std::string, std::less<>> call_names;
  // Walks from the newest message back, and try_emplace keeps the first name it meets, so an id
  // used again later resolves to the later call.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "assistant" || !it->tool_calls) continue;
    for (const auto& c : *it->tool_calls) call_names.try_emplace(c.id, c.name);
  }
  std::vector<std::size_t> compactable;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const auto& m = history[i];
    // Results already cleared are left out, so they neither take up one of the kept places nor get
    // counted again on the next run.
    if (m.role != "tool" || m.content == kClearedToolResult || !m.tool_call_id) continue;
    const auto name = call_names.find(*m.tool_call_id);
    if (name != call_names.end() && is_compactable_tool(name->second)) compactable.push_back(i);
  }
  if (compactable.size() <= kKeptToolResults) return 0;
  // The indices are in history order, so the oldest go first: with 9 eligible results, 3 are
  // cleared and the newest 6 stay.
  const std::size_t cleared = compactable.size() - kKeptToolResults;
  for (std::size_t k = 0; k < cleared; ++k) history[compactable[k]].content = kClearedToolResult;
  return cleared;
}

core::Result<SummarizeOutcome> summarize_conversation(std::vector<llm::LlmMessage>& history,
                                                      const SummarizeRequest& request) {
  const CompactionSettings& s = request.settings;
  SummarizeOutcome outcome;
  if (!s.enabled) return outcome;
  // A token count given by the caller takes precedence over the estimate.
  const std::uint64_t tokens = request.prompt_tokens ? *request.prompt_tokens : llm::estimate_history_tokens(history);
  // Both limits must hold to leave the history alone: the message count may equal its maximum, but
  // the tokens must be below theirs.
  if (count_non_system(history) <= s.max_messages && tokens < kSummaryTokenLimit) return outcome;

  outcome.cleared_tool_results = clear_old_tool_results(history);
  if (outcome.cleared_tool_results > 0 && fits(history, s)) {
    core::log::info(kTarget, "微压缩释放了足够空间，跳过全量摘要",
                    {{"cleared_tool_results", static_cast<unsigned long long>(outcome.cleared_tool_results)}});
    return outcome;
  }

  // Also keeps the unsigned subtraction in the loop bound from wrapping. With 15 messages, indices
  // 0 to 2 are looked at.
  if (history.size() > kUntouchedTail) {
    std::size_t compacted = 0;
    for (std::size_t i = 0; i < history.size() - kUntouchedTail; ++i) {
      auto& m = history[i];
      if (m.role != "tool" || m.content.size() <= kLargeToolResultBytes) continue;
      std::string cut = llm::truncate_oversized_text(m.content);
      ++compacted;
      // `compacted` counts every result handed to the truncation, this one just those that came
      // back shorter.
      if (cut.size() < m.content.size()) ++outcome.truncated_tool_results;
      m.content = std::move(cut);
    }
    if (compacted > 0) {
      core::log::info(kTarget, fmt::format("渐进式微压缩：截断了 {} 个旧的大型工具结果", compacted),
                      {{"compacted_count", static_cast<unsigned long long>(compacted)}});
      if (fits(history, s)) {
        core::log::info(kTarget, "渐进式微压缩释放了足够空间，跳过全量摘要",
                        {{"progressive_compacted", static_cast<unsigned long long>(compacted)}});
        return outcome;
      }
    }
  }

  std::vector<llm::LlmMessage> system = llm::clone_system_messages(history);
  std::vector<llm::LlmMessage> rest = llm::clone_non_system_messages(history);
  // Nothing is old enough to summarise. The outcome still reports what the cheap steps did, and
  // passing this check gives split_point the range it needs.
  if (s.keep_recent >= rest.size()) return outcome;
  const std::size_t split = split_point(rest, static_cast<std::size_t>(s.keep_recent));
  // `older` is copied while the tail is moved out of `rest`, which is not used again after this.
  const std::vector<llm::LlmMessage> older(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(split));
  std::vector<llm::LlmMessage> recent(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(split)),
                                      std::make_move_iterator(rest.end()));

  // Checked before the model is called, so a turn that is already over does not start a request.
  if (request.cancel.cancelled()) return std::unexpected(cancelled());
  const auto started = core::clock().steady();
  ZV_TRY(reply, run_summary_call(transcript_of(older), request));
  // A blank reply has to fail here, before the history is replaced, or the older messages would
  // give way to an empty summary.
  if (core::is_blank(*reply)) return core::fail("摘要生成结果为空");
  const std::string summary = summary_of(*reply);

  llm::settle_orphaned_tool_results(recent);
  // From here on nothing returns an error, so the history is not left half rebuilt by a failed
  // step.
  history = std::move(system);
  history.push_back(llm::new_user_message(
      fmt::format("{}\n\n{}\n\n[摘要结束 — 后续消息是最近的对话记录]", kSummaryLead, summary)));
  for (auto& m : recent) history.push_back(std::move(m));
  outcome.summarized = true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().steady() - started);
  // kept_messages is the length of the new history, so it includes the system messages and the
  // summary itself.
  core::log::info(kTarget, "对话摘要完成",
                  {{"summarized_messages", static_cast<unsigned long long>(older.size())},
                   {"kept_messages", static_cast<unsigned long long>(history.size())},
                   {"elapsed_ms", static_cast<long long>(elapsed.count())}});
  return outcome;
}

}  // namespace memory
