#pragma once
// One usage row per chat turn, priced by the user's rules or, for OpenRouter routes, by the
// cached OpenRouter list price. Recording never fails the turn: problems become warnings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/sqlite.hpp"

namespace zv_stat {

inline constexpr const char* kTarget = "zelvik_work_lib::stat";

// Trimmed of Unicode white space; none when nothing is left; else its first max_chars characters.
std::optional<std::string> clean_optional_text(std::optional<std::string_view> text, std::size_t max_chars);
// A lookup key: cleaned to max_chars with ASCII letters lower-cased; absent or blank gives "".
std::string normalize_price_key(std::optional<std::string_view> text, std::size_t max_chars);

struct PricingRule {
  std::optional<std::string> provider_name;  // a stored "" reads as none
  std::optional<std::string> protocol;       // the same
  std::string model_id;
  double prompt_price_per_million = 0;
  double completion_price_per_million = 0;
  std::string currency;
  std::optional<std::string> note;
  std::string created_at;
  std::string updated_at;
  static const core::RecordDesc& record();
};

// Reads the nine columns of a PricingRule by name from the current row.
core::Result<PricingRule> pricing_rule_from_row(const core::Stmt& stmt);
// Binds the three texts to a statement with exactly three parameters, steps once and reads the
// row; none when there is no row.
core::Result<std::optional<PricingRule>> find_pricing_rule(core::Stmt& stmt, std::string_view p1,
                                                           std::string_view p2, std::string_view p3);

// The model route of a turn, as far as usage rows need it.
struct UsageRoute {
  std::string requested_role;
  std::string effective_role;
  std::string provider_name;
  std::string base_url;
  std::string model_id;
  std::string protocol;  // "anthropic", "openai", "openai_response" or "gemini"
};

// Where a relayed or scheduled turn came from.
struct UsageSource {
  std::optional<std::string> source;
  std::optional<std::string> label;
  std::optional<std::string> platform;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_id;
  std::optional<std::string> event_id;
};

struct UsageEventInput {
  std::string source;          // entry point, e.g. "chat_assistant_stream"
  std::string status;          // how the turn ended, e.g. "success", "llm_error"
  std::string requested_role;  // tier word the request named; used without a route
  std::string mode;            // "chat" or "agent"
  std::string session_id;
  std::optional<std::string> request_id;
  std::optional<UsageRoute> route;
  std::optional<UsageSource> source_context;
  std::string_view user_text;   // only its length is kept
  std::string_view reply_text;  // only its length is kept
  std::uint64_t attachments_count = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<std::string> error_message;
  std::optional<std::string> character_id;
};

// Records the row; failures are logged at warning level as "写入 token 统计失败: {}".
void record_usage_event(const UsageEventInput& input);
// The same, reporting the failure instead of logging it (the chat engine uses the one above).
core::Status try_record_usage_event(const UsageEventInput& input);

// True when the provider name or base URL marks a route through OpenRouter.
bool is_openrouter_route(std::string_view provider_name, std::string_view base_url);

}  // namespace zv_stat
