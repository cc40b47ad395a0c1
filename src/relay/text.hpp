#pragma once
// The relay's small shared helpers: the mode word, role ids, preview cuts, the time text, the
// relay commands a chat can send and URLs blotted out of texts. Platforms are rows (platform.hpp).

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace relay {

inline constexpr const char* kLegacyKey = "__legacy__";
inline constexpr const char* kDefaultRoleId = "zelvik";

// "chat" only for the word chat; everything else (and none) is "agent".
std::string parse_relay_mode(const std::optional<std::string>& text);

// Trimmed, cut to max characters with "..." after.
std::string truncate_preview_text(std::string_view text, std::size_t max_chars);
// Trimmed, "(空回复)" when blank, cut after 3200 characters with "…".
std::string prepare_reply_text(std::string_view reply);
// A reply that ends with `ending` (a failed turn's failure line) as prepare_reply_text would send
// it, but cut before that line when it is too long, so the line still goes out whole.
std::string reply_keeping_ending(std::string_view reply, std::string_view ending);
std::string message_preview_text(std::string_view text, std::string_view message_type);

// UTC, offset +00:00, 0/3/6/9 fraction digits as needed.
std::string now_rfc3339();

enum class RelayCommand { None, Reset, Compress };
RelayCommand classify_relay_command(std::string_view text);

// A role id as relay keys and file names take it: trimmed, one plain name, not the reserved key,
// at most 128 bytes. "character_id 不能为空" for blank.
core::Result<std::string> check_role_id(std::string_view raw);

// Userinfo replaced by "***" and the query dropped, in every URL found in the text; for an error,
// in its message and cause, its kind kept.
std::string redact_urls(std::string_view text);
core::Error redact_urls(core::Error error);

// Whether a text names a path of this machine: the home or data folder, or an absolute path
// whose first folder exists here ("/var/…", not the path of a URL). Such a text (a local
// failure's) is for the relay log only, never for a chat platform.
bool names_local_path(std::string_view text);

}  // namespace relay
