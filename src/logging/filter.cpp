/*
 * Decides which log records are let through, from a comma-separated text such as "info,net=debug".
 * Filter::parse turns each part into a directive of target prefix and minimum level, and orders
 * them so that enabled can stop at the first match. from_env_value and verbose_from_env_value read
 * raw environment values and fall back to a default when these are null or not valid UTF-8.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "logging/logging.hpp"

namespace logging {

namespace {

using core::log::Level;

struct LevelWord {
  std::string_view name;
  // Empty for "off", which matches a target but lets nothing through.
  std::optional<Level> min_level;
};

constexpr LevelWord kLevelWords[] = {
    {"off", std::nullopt},       {"error", Level::Error}, {"warn", Level::Warn},
    {"info", Level::Info},       {"debug", Level::Debug}, {"trace", Level::Trace},
};

// nullptr when the word is no level name.
const LevelWord* find_level(std::string_view word) {
  for (const auto& w : kLevelWords)
    if (core::ascii_iequals(word, w.name)) return &w;
  return nullptr;
}

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    // Span and field selectors ("[", "{") are not supported; reject rather than misread them.
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

// Trims Unicode white space (the White_Space property) from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  // ICU's macros work on byte offsets in int32_t and give a negative c for a malformed sequence,
  // which ends the trimming. U+3000 takes three bytes, so skipping one moves begin from 0 to 3.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  // Going backwards stops at begin, so text of white space alone gives an empty view.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

bool verbose_from_env_value(const char* value) {
  if (!value || !core::is_valid_utf8(value)) return false;
  const std::string_view word = trim_unicode(value);
  // Case-sensitive, unlike the level names: "True" does not count.
  return word == "true" || word == "yes" || word == "1";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> given;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = trim_ascii(text.substr(0, comma));
    // Empty parts are skipped, so "info," is accepted.
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      const std::string_view target = eq == std::string_view::npos ? std::string_view{} : trim_ascii(part.substr(0, eq));
      const std::string_view level = eq == std::string_view::npos ? part : trim_ascii(part.substr(eq + 1));
      const LevelWord* word = find_level(level);
      // One bad part rejects the whole text. That covers "net" alone, which is read as a level,
      // and "=info", whose target is empty.
      if (!word || (eq != std::string_view::npos && !valid_target(target))) return std::nullopt;
      given.push_back({std::string(target), word->min_level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (given.empty()) return std::nullopt;
  Filter f;
  // Later directives first, then a stable sort by prefix length: the first match is the most
  // specific directive, and the later one among equally specific ones.
  f.directives_.assign(given.rbegin(), given.rend());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// The literal parses, so the dereference cannot meet an empty optional.
Filter Filter::info() { return *parse("info"); }

Filter Filter::from_env_value(const char* value) {
  if (!value || !core::is_valid_utf8(value)) return info();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : info();
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // For "info,net=debug,net::tls=off" the order is net::tls, net, then the empty target.
    // "net::tls::x" is refused, "net::http" passes from debug up, and "core" falls to info. The
    // match is a plain prefix, so net also covers "network".
    if (target.starts_with(d.target)) return d.min_level && level >= *d.min_level;
  }
  // With "net=debug" alone, other targets log nothing, not even errors.
  return false;
}

}  // namespace logging
