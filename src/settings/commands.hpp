#pragma once
// The page's commands of settings, providers, tiers and the proxy self-test.

#include <string>
#include <vector>

#include "core/commands.hpp"

namespace settings {

// What get_global_config shows for a stored service key; an update carrying it keeps the key.
inline constexpr const char* kSecretMask = "********";

void register_commands(core::CommandTable& table);

// The allow-list rule: trimmed, blank and over-512-character entries dropped, repeats dropped,
// at most 200 kept.
std::vector<std::string> normalize_command_list(const std::vector<std::string>& commands);

// "Base URL 不能为空", "Base URL 格式无效", "Base URL 必须以 http:// 或 https:// 开头".
core::Status validate_base_url(std::string_view cleaned);
// Trimmed, trailing slashes removed.
std::string clean_base_url(std::string_view raw);

// The self-test's target address: http(s) kept, ws(s) mapped to http(s), query and fragment gone.
core::Result<std::string> to_http_check_url(std::string_view target);

}  // namespace settings
