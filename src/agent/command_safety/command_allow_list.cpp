// Command safety's allow-list: whether one of the user's allowed-command patterns covers a line.
// The patterns are shown, never obeyed: the settings preview lists the matches of a line.

#include "agent/command_safety/command_lexer.hpp"
#include "agent/command_safety/command_safety.hpp"

namespace agent {

namespace {

using command_text::Reading;
using command_text::white_space_at;

// Wildcard match over the whole text: `?` one character, `*` any run (backtracking to the last
// star).
bool wildcard_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++t;
      while (t < text.size() && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80) ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool command_matches_pattern(std::string_view line, std::string_view pattern) {
  // A match grants nothing (the approval decision never reads the patterns), so the line is only
  // cut on its separators regardless of quotes, as the settings page explains it.
  Reading blind;
  command_text::read_quote_blind(line, blind);
  if (blind.segments.size() != 1) return false;
  if (pattern.find_first_of("*?") != std::string_view::npos) return wildcard_match(line, pattern);
  if (!line.starts_with(pattern)) return false;
  if (line.size() == pattern.size()) return true;
  const std::string_view rest = line.substr(pattern.size());
  return white_space_at(rest, 0) > 0 || rest[0] == '&' || rest[0] == '|' || rest[0] == ';';
}

std::optional<std::string> find_matching_allowed_command(std::span<const std::string> patterns, std::size_t& cursor,
                                                         std::string_view line) {
  while (cursor < patterns.size()) {
    const std::string& p = patterns[cursor++];
    if (command_matches_pattern(line, p)) return p;
  }
  return std::nullopt;
}

}  // namespace agent
