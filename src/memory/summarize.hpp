#pragma once
// Keeping a long conversation within the model's limits, cheapest step first:
//   1. clear the results of old read-style tool calls (the 6 newest stay);
//   2. cut very large old tool results to a preview (the 12 newest messages stay whole);
//   3. have the model summarise the older part and keep the newest messages verbatim.
// Each step is followed by a fresh measurement; the later ones run only when still needed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/types.hpp"
#include "settings/config.hpp"

namespace memory {

// At or above this many tokens (given or estimated) the history must shrink.
inline constexpr std::uint64_t kSummaryTokenLimit = 98000;
// What a cleared tool result reads.
inline constexpr const char* kClearedToolResult = "[旧工具结果已清理，如需参考请重新调用工具]";
// The user message that carries a summary starts with this.
inline constexpr const char* kSummaryLead = "[此会话从之前的对话延续而来，以下是之前对话内容的结构化摘要]";

struct CompactionSettings {
  std::uint64_t max_messages = 40;  // non-system messages allowed before shrinking
  std::uint64_t keep_recent = 10;   // newest non-system messages a summary keeps verbatim
  bool enabled = true;
};

// The summarisation settings of config.toml (general.summarization_*); defaults when absent.
CompactionSettings load_compaction_settings();

struct SummarizeRequest {
  // A token count the caller already has (the provider's prompt tokens); it replaces the
  // estimate in the first test only.
  std::optional<std::uint64_t> prompt_tokens;
  CompactionSettings settings;
  // Where the summary call goes (the turn's route), through the round's proxy settings (absent:
  // the saved ones).
  llm::LlmEndpoint endpoint;
  std::optional<settings::NetworkProxyConfig> proxy;
  // The turn's cancel token: a cancel ends the summary call at once and leaves the history as
  // the cheap steps left it.
  core::CancelToken cancel;
};

// What happened to the history.
struct SummarizeOutcome {
  std::size_t cleared_tool_results = 0;    // step 1
  std::size_t truncated_tool_results = 0;  // step 2, results actually shortened
  bool summarized = false;                 // step 3
  bool compressed() const { return cleared_tool_results > 0 || truncated_tool_results > 0 || summarized; }
};

// Shrinks `history` in place when it holds more than settings.max_messages non-system messages
// or reaches kSummaryTokenLimit tokens; nothing happens when the settings are off. Ok covers
// every outcome in which nothing failed (nothing needed, room freed by the cheap steps, summary
// done, nothing to summarise).
//
// Errors: "生成摘要失败: {}" (the call's error), "摘要生成结果为空" (a blank answer), and a cancel,
// which comes back as the model client's cancelled error (message llm::kStreamCancelled, code
// "cancelled"). On any error the history keeps what steps 1 and 2 did and is otherwise unchanged:
// a cancelled or blank summary never replaces it.
//
// A summary keeps the system messages, then one user message (kSummaryLead, the summary), then
// the newest messages; the kept part never starts with tool results, and no tool result in it
// lacks its call (see llm::settle_orphaned_tool_results).
core::Result<SummarizeOutcome> summarize_conversation(std::vector<llm::LlmMessage>& history,
                                                      const SummarizeRequest& request);

// The parts of summarize_conversation, for callers and tests that need one step alone.
// Clears all but the 6 newest results of compactable tool calls; returns how many were cleared.
std::size_t clear_old_tool_results(std::vector<llm::LlmMessage>& history);
// The system prompt of the summary call.
const std::string& summary_system_prompt();

}  // namespace memory
