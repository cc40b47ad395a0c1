#pragma once
// Helpers that the TTS and ASR halves share: text maps, the endpoint check, credential maps,
// hashes and signatures, and the waits between tries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace speech {

using TextMap = std::map<std::string, std::string>;

// The text trimmed of Unicode white space, or nothing when that leaves it empty.
std::optional<std::string> trimmed_non_empty(std::string_view text);
// Keys and values trimmed; entries whose trimmed key is empty are dropped.
TextMap trim_text_map(const TextMap& in);

// The one check of endpoint texts. Errors, in this order: "Endpoint 不能为空" (empty, no trim),
// "Endpoint 格式无效" (no absolute URL), "Endpoint 必须以 http(s):// 或 ws(s):// 开头" (other
// scheme), kPlainEndpointRefused (http or ws to a host that is not this machine), and
// kEndpointUserinfoRefused (a user name or password in the address).
core::Status validate_endpoint_url(std::string_view text);
inline constexpr std::string_view kPlainEndpointRefused = "Endpoint 必须使用 https:// 或 wss://（http/ws 仅限本机地址）";
inline constexpr std::string_view kEndpointUserinfoRefused = "Endpoint 不能包含用户名或密码";
// The same rule for an address about to be connected (after templates and rewriting): https or
// wss anywhere, http or ws only to loopback, no user information.
core::Status check_outbound_url(std::string_view url);
bool is_loopback_host(std::string_view host);

// A credential map as stored: the compact JSON object of texts, encrypted. Empty text: empty map.
core::Result<std::string> encrypt_text_map(const TextMap& map);

// UTC time in a strftime form with English day and month names whatever the locale.
std::string utc_format(std::chrono::system_clock::time_point t, const char* format);

// Rounds half away from zero and saturates to the 32-bit range; NaN gives 0.
std::int32_t round_i32(double v);
std::int32_t clamp_i32(std::int32_t v, std::int32_t lo, std::int32_t hi);
// The 32-bit value in its shortest decimal form as a JSON number (0.1, not 0.10000000149011612).
core::Json float_json(float v);
// The texts as a JSON array of strings.
core::Json text_list(const std::vector<std::string>& texts);
// Compact JSON with the members of every object in ascending byte order of their names.
std::string sorted_json(const core::Json& v);

// Secret values of a credential map in every form an outside text may carry them.
std::vector<std::string> secret_forms(const TextMap& credentials);
// An outside or transport text as a reply or log may show it: secrets redacted, then cut to
// 1 KiB at a character boundary.
std::string safe_detail(std::string_view text, const std::vector<std::string>& secrets);

// The wait between two tries reads core::clock(), so tests move a fixed clock past it, and tells
// the installed speech environment (env.hpp) as it starts. It ends early when cancel fires; true then.
bool wait_on_clock(std::chrono::milliseconds length, const core::CancelToken& cancel);

}  // namespace speech
