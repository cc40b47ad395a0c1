#pragma once
// The system message every turn sends first: built-in templates filled with the role's persona,
// its long-term memory and soul files, the structured-memory block, the custom prompt file, the
// time, the session and, in agent mode, the working folder and the skills the role may load.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/store.hpp"
#include "chat/request.hpp"

namespace chat {

inline constexpr const char* kPersonaPlaceholder = "__ZELVIK_PERSONA_PLACEHOLDER__";

struct SystemPromptInput {
  std::string mode;  // "chat" or "agent"
  std::string session_id;
  std::string working_dir;
  std::string query;  // recent_user_intent of the turn
  std::optional<character::CharacterConfig> character;
};

// Never fails: every source that cannot be read gives its fixed fallback text.
std::string build_system_prompt(const SystemPromptInput& input);

// Replaces the n-th "{}" with the n-th value; extra "{}" stay, a lone "{" is kept.
std::string fill_prompt_template(std::string_view tmpl, const std::vector<std::string>& values);
// The last two user messages of the history and this turn's content, white space collapsed,
// at most 280 characters: the query of the structured-memory hook.
std::string recent_user_intent(std::string_view content, const std::vector<HistoryMessage>& history);
// Six lower-case hex digits: the low 24 bits of SipHash-1-3 (zero keys) over the session id,
// 0xFF and the seconds as u64 little-endian.
std::string context_tag(std::string_view session_id, std::uint64_t unix_secs);
std::uint64_t siphash13(std::string_view bytes);
// The text when it is not blank, else the fallback.
std::string text_or_fallback(std::string_view text, std::string_view fallback);
// The skills section of an agent prompt for the role's bound skills.
std::string skills_block(const std::optional<character::CharacterConfig>& role);
// The custom prompt section from config.toml's agent.custom_prompt_file.
std::string custom_prompt_section(std::string_view working_dir);

}  // namespace chat
