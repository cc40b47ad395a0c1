/*
 * Cleans, cuts and classifies the strings that pass between a chat and the relay, working on
 * trimmed views and building a new string only for the result. The WeChat login passes its role
 * id, mode and update time through here before saving them. Apart from now_rfc3339, which reads
 * the clock, and names_local_path, which looks at the file system, results depend on the arguments
 * alone.
 */
#include "relay/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

namespace {

constexpr std::size_t kReplyChars = 3200;

}  // namespace

std::string prepare_reply_text(std::string_view reply) {
  const std::string_view t = core::trim(reply);
  if (t.empty()) return "(空回复)";
  return core::cut_chars(t, kReplyChars, "…");
}

// A reply within the limit, or one that does not end with `ending`, comes back trimmed but uncut.
std::string reply_keeping_ending(std::string_view reply, std::string_view ending) {
  const std::string_view t = core::trim(reply);
  const std::string_view end = core::trim(ending);
  if (core::char_count(t) <= kReplyChars || !t.ends_with(end)) return std::string(t);
  const std::string_view head = core::trim_end(t.substr(0, t.size() - end.size()));
  // The head, its "…" and the blank line before the ending fill what the message takes.
  const std::size_t room = kReplyChars - std::min(kReplyChars, core::char_count(end) + 3);
  // An ending of 100 characters leaves a room of 3097, and 3097 + 1 + 2 + 100 = 3200. Without
  // std::min the unsigned subtraction would wrap for an ending over 3197 characters; room is 0
  // instead.
  return core::cut_chars(head, room, "…") + "\n\n" + std::string(end);
}

std::string message_preview_text(std::string_view text, std::string_view message_type) {
  if (message_type == "text") return std::string(text);
  return fmt::format("[{}] {}", message_type, text);
}

std::string now_rfc3339() { return core::rfc3339_utc_exact(core::clock().now()); }

RelayCommand classify_relay_command(std::string_view text) {
  const std::string_view t = core::trim(text);
  // A command stands alone or is followed by a space: "/new idea" resets, "/newer" and "/New" are
  // ordinary text.
  if (t == "/new" || t.starts_with("/new ")) return RelayCommand::Reset;
  if (t == "/compress" || t.starts_with("/compress ")) return RelayCommand::Compress;
  return RelayCommand::None;
}

core::Result<std::string> check_role_id(std::string_view raw) {
  const std::string_view id = core::trim(raw);
  if (id.empty()) return core::fail("character_id 不能为空");
  // Bytes, not characters: 43 Chinese characters of three bytes each make 129 and are refused.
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
    // Walks back over the scheme, never into text already copied, then forward to its first
    // letter, since a scheme cannot start with a digit or sign.
    std::size_t s = p;
    while (s > last && scheme_char(in[s - 1])) --s;
    while (s < p && !alpha(in[s])) ++s;
    // No scheme before this "://", so it is plain text; `last` stays put and a later append copies
    // it.
    if (s == p) {
      from = p + 1;
      continue;
    }
    out.append(in.substr(last, p + 3 - last));
    std::size_t i = p + 3;
    std::size_t u = i;
    while (u < in.size() && !space(in[u]) && in[u] != '/' && in[u] != '?' && in[u] != '#' && in[u] != '@') ++u;
    // Only an "@" met before the first "/", "?", "#" or blank ends a userinfo; one further on
    // belongs to the path.
    if (u < in.size() && in[u] == '@') {
      out += "***@";
      i = u + 1;
    }
    std::size_t h = i;
    while (h < in.size() && !space(in[h]) && in[h] != '?' && in[h] != '#') ++h;
    out.append(in.substr(i, h - i));
    if (h < in.size() && in[h] == '?')  // the query (tickets) is dropped
      while (h < in.size() && !space(in[h]) && in[h] != '#') ++h;
    // h is at least p + 3, so every round moves forward and the loop ends.
    last = from = h;
  }
  out.append(in.substr(last));
  return out;
}

core::Error redact_urls(core::Error error) {
  error.message = redact_urls(error.message);
  error.cause = redact_urls(error.cause);
  return error;
}

bool names_local_path(std::string_view text) {
  for (const auto& folder : {core::home_dir(), core::data_dir()}) {
    const std::string f = folder.lexically_normal().string();
    // A home folder of "/" or "." would match nearly every text, so such short values are passed
    // over.
    if (f.size() > 1 && f != "." && text.find(f) != std::string_view::npos) return true;
  }
  // An absolute path begins where a word may: at the start, after blank space, punctuation or a
  // non-ASCII character (a Chinese colon), never inside a URL ("https://host/v1", "a/b").
  auto word_char = [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == ':' || c == '-' || c == '_' || c == '~' || c == '%';
  };
  auto name_char = [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; };
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at > 0 && word_char(static_cast<unsigned char>(text[at - 1]))) continue;
    std::size_t end = at + 1;
    while (end < text.size() && name_char(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + 1) continue;
    // Only the first component is looked up: "/var/log/x" asks for "/var", so a missing file in an
    // existing folder still counts.
    const std::string top(text.substr(at, end - at));
    // These two exist on every machine and would prove nothing.
    if (top == "/." || top == "/..") continue;
    struct stat st{};
    // lstat does not follow links, so a top-level link counts even when its target is gone.
    if (::lstat(top.c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace relay
