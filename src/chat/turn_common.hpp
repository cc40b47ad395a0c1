#pragma once
// What both chat turns share: the end of a turn that failed before its model call, the usage
// row, and the makers of the model messages.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/input.hpp"
#include "chat/request.hpp"
#include "llm/types.hpp"
#include "settings/providers.hpp"

namespace chat {

inline constexpr std::string_view kLogTarget = "zelvik_work_lib::chat";

struct UsageRecord {
  std::string source_word;  // "chat_assistant" or "chat_assistant_stream"
  std::string status;       // outcome or failure code
  const ValidatedChatInput* input = nullptr;
  std::optional<std::string> request_id;
  const settings::ResolvedModelRoute* route = nullptr;
  std::string_view reply_text;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::string> error;
};
// Failures are logged inside; the turn is never told.
void record_turn_usage(const UsageRecord& u);

struct EarlyFailure {
  std::string source_word;
  std::string code;
  std::optional<std::string> request_id;
  const ValidatedChatInput* input = nullptr;
  std::optional<std::filesystem::path> working_dir;
  core::Error error;  // its message is the reply's, the task's and the usage row's
  std::optional<std::string> model_label;
  const settings::ResolvedModelRoute* route = nullptr;  // written into the usage row when known
  bool task_not_started = true;
};
// Agent mode: the task is started (when not yet) and marked failed; the exchange is logged; a
// usage row records the code; the turn ends with the error, its response the error's message.
// A log that cannot be written gives "保存会话失败: {}" (of the log's error) and no usage row.
TurnResult early_turn_failure(const EarlyFailure& f);

llm::LlmMessage make_system_message(std::string text);
llm::LlmMessage make_plain_user_message(std::string text);
llm::LlmMessage make_user_message_with_images(std::string text, std::vector<std::string> images);
llm::LlmMessage make_assistant_message(std::string text);

std::string_view protocol_trace_name(settings::ProviderApiKind k);  // "OpenAI", "Anthropic", ...

}  // namespace chat
