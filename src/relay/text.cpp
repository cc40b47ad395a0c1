#include "relay/text.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "net/url.hpp"

namespace relay {

std::string parse_relay_mode(const std::optional<std::string>& text) {
  if (text && core::ascii_lower(core::trim(*text)) == "chat") return "chat";
  return "agent";
}

std::string truncate_preview_text(std::string_view text, std::size_t max_chars) {
  return core::cut_chars(core::trim(text), max_chars, "...");
}

std::string prepare_reply_text(std::string_view reply) {
  const std::string_view t = core::trim(reply);
  if (t.empty()) return "(空回复)";
  return core::cut_chars(t, 3200, "…");
}

std::string message_preview_text(std::string_view text, std::string_view message_type) {
  if (message_type == "text") return std::string(text);
  return fmt::format("[{}] {}", message_type, text);
}

std::string now_rfc3339() { return core::rfc3339_utc_exact(core::clock().now()); }

RelayCommand classify_relay_command(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t == "/new" || t.starts_with("/new ")) return RelayCommand::Reset;
  if (t == "/compress" || t.starts_with("/compress ")) return RelayCommand::Compress;
  return RelayCommand::None;
}

core::Result<std::string> check_role_id(std::string_view raw) {
  const std::string_view id = core::trim(raw);
  if (id.empty()) return core::fail("character_id 不能为空");
  if (id.size() > 128) return core::fail("character_id 过长，最多 128 字节");
  if (id == kLegacyKey || !core::is_plain_component(id) || !core::is_valid_utf8(id))
    return core::fail("character_id 无效");
  return std::string(id);
}

// A scan, not a regular expression: std::regex recurses per character and overflows the stack on
// a long message.
std::string redact_urls(std::string_view in) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::string out;
  out.reserve(in.size());
  std::size_t last = 0;  // copied up to here
  std::size_t from = 0;  // next "://" looked for from here
  for (;;) {
    const std::size_t p = in.find("://", from);
    if (p == std::string_view::npos) break;
    std::size_t s = p;
    while (s > last && scheme_char(in[s - 1])) --s;
    while (s < p && !alpha(in[s])) ++s;
    if (s == p) {
      from = p + 1;
      continue;
    }
    out.append(in.substr(last, p + 3 - last));
    std::size_t i = p + 3;
    std::size_t u = i;
    while (u < in.size() && !space(in[u]) && in[u] != '/' && in[u] != '?' && in[u] != '#' && in[u] != '@') ++u;
    if (u < in.size() && in[u] == '@') {
      out += "***@";
      i = u + 1;
    }
    std::size_t h = i;
    while (h < in.size() && !space(in[h]) && in[h] != '?' && in[h] != '#') ++h;
    out.append(in.substr(i, h - i));
    if (h < in.size() && in[h] == '?')  // the query (tickets) is dropped
      while (h < in.size() && !space(in[h]) && in[h] != '#') ++h;
    last = from = h;
  }
  out.append(in.substr(last));
  return out;
}

}  // namespace relay
