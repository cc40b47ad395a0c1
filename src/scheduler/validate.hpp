#pragma once
// Checks of what the user types for a scheduled task (cron expression, message, title), and the
// one-line schedule command ("/cron 0 9 * * 1 | 写周报"). Pure functions; none touches the store.
// Lengths count characters of the trimmed text, never bytes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace scheduler {

inline constexpr std::size_t kMaxCronChars = 120;
inline constexpr std::size_t kMaxPromptChars = 8000;
inline constexpr std::size_t kMaxTitleChars = 64;

// Splits on runs of Unicode white space (the ideographic space too), dropping empty pieces.
std::vector<std::string> split_words(std::string_view text);

// The trimmed expression as typed, once its fields read as a schedule.
core::Result<std::string> validate_cron_expression(std::string_view text);
// 5 fields gain a seconds field "0" in front; 6 stay; the fields joined by single blanks.
core::Result<std::string> normalize_cron_fields(std::string_view text);
core::Result<std::string> validate_task_prompt(std::string_view text);
core::Result<std::string> validate_task_title(const std::optional<std::string>& title, std::string_view prompt);
std::string default_task_title(std::string_view prompt);
std::string strip_key_prefix(std::string_view text, const std::vector<std::string_view>& prefixes);
// (cron expression, message), both validated.
core::Result<std::pair<std::string, std::string>> parse_schedule_command_text(std::string_view text);

}  // namespace scheduler
