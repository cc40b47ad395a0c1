/*
 * Normalises memory text, measures how alike two texts are, and clamps the configured memory
 * limits. Text is decoded one character at a time, with bad bytes taken as characters instead of
 * failing, and fold_memory_text removes white space and case on top of that. The folded text feeds
 * both the exact key of memory_content_key and the sorted character pairs that bigram_similarity
 * compares, so a change to the folding alters both.
 */
#include "memory/text.hpp"

#include <algorithm>
#include <cmath>

#include "core/strings.hpp"
#include "settings/config.hpp"

namespace memory {

namespace {

// Decodes one UTF-8 character at s[i] (a broken byte counts as one character of its own).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: E4 B8 AD starts with 1110, takes three bytes and yields
  // U+4E2D. The caller must keep i below s.size().
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True for a character that no case mapping changes: CJK ideographs, kana, Hangul and the
// fullwidth and CJK punctuation that Chinese text is made of.
bool caseless(char32_t c) {
  // The gaps at FF21 to FF3A and FF41 to FF5A are the fullwidth letters, which do have case. A
  // character missing here just costs the slower path; a cased one listed by mistake would stay
  // unfolded.
  return (c >= 0x2000 && c <= 0x206F) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <class T>
T bounded_count(T value, T fallback, T lo, T hi) {
  // Zero means not set and gives the fallback, which isn't clamped. With a range of 1 to 24, 100
  // becomes 24.
  if (value == 0) return fallback;
  return std::clamp(value, lo, hi);
}

double bounded_float(double value, double fallback, double lo, double hi) {
  // std::clamp would let NaN through, since each comparison with it is false. Zero is an ordinary
  // value here, unlike in bounded_count.
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, lo, hi);
}

}  // namespace

std::u32string fold_memory_text(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool simple = true;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_at(text, i);
    if (is_white_space(c)) continue;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    } else if (!caseless(c)) {
      simple = false;
      break;
    }
    out.push_back(c);
  }
  if (simple) return out;
  // Some character may change case: the whole text through ICU's full mapping.
  out.clear();
  // Starts again from the original text, because a full mapping can depend on neighbouring letters
  // and change the length.
  const std::string lower = core::unicode_lower(text);
  for (std::size_t i = 0; i < lower.size();)
    if (char32_t c = decode_at(lower, i); !is_white_space(c)) out.push_back(c);
  return out;
}

BigramKeys bigram_keys(std::string_view text) {
  const std::u32string chars = fold_memory_text(text);
  BigramKeys keys;
  // A lone character has no pair, so its low half is a value that is no code point and can't match
  // a real pair.
  if (chars.size() == 1) keys.push_back((static_cast<std::uint64_t>(chars[0]) << 32) | 0xFFFFFFFFu);
  keys.reserve(chars.size());
  for (std::size_t i = 0; i + 1 < chars.size(); ++i)
    keys.push_back((static_cast<std::uint64_t>(chars[i]) << 32) | chars[i + 1]);
  // bigram_similarity walks both lists in step and needs them sorted without repeats: abab gives
  // ab, ba, ab and keeps two keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

double bigram_similarity(const BigramKeys& a, const BigramKeys& b) {
  // Two blank texts therefore score 0, not 1, and the division below can't be by zero.
  if (a.empty() || b.empty()) return 0.0;
  std::size_t both = 0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i] < b[j]) ++i;
    else if (b[j] < a[i]) ++j;
    else ++both, ++i, ++j;
  }
  // Shared keys over distinct keys: abcd and abce share ab and bc, so the result is 2 / (3 + 3 -
  // 2) = 0.5.
  return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
}

double memory_text_similarity(std::string_view a, std::string_view b) {
  return bigram_similarity(bigram_keys(a), bigram_keys(b));
}

std::vector<std::string> normalize_memory_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) {
    std::string tag = std::string(core::utf8_prefix(core::trim(t), kMaxTagChars));
    // Duplicates are looked for after the cut, so two long tags that differ past kMaxTagChars
    // become one. Skipped tags use up no place.
    if (tag.empty() || std::find(out.begin(), out.end(), tag) != out.end()) continue;
    out.push_back(std::move(tag));
    if (out.size() == kMaxTags) break;
  }
  return out;
}

MemoryStrategyLimits effective_memory_strategy() {
  const settings::MemoryStrategyConfig m = settings::global_config()->general.memory_strategy;
  const settings::MemoryStrategyConfig d;
  MemoryStrategyLimits l;
  l.relevance_threshold = bounded_float(m.relevance_threshold, d.relevance_threshold, 0.0, 4.0);
  l.max_prompt_entries = bounded_count<std::uint32_t>(m.max_prompt_entries, d.max_prompt_entries, 1, 24);
  l.max_prompt_chars = bounded_count<std::uint32_t>(m.max_prompt_chars, d.max_prompt_chars, 200, 8000);
  l.procedural_quota = bounded_count<std::uint32_t>(m.procedural_quota, d.procedural_quota, 1, 12);
  l.semantic_quota = bounded_count<std::uint32_t>(m.semantic_quota, d.semantic_quota, 1, 12);
  l.episodic_quota = bounded_count<std::uint32_t>(m.episodic_quota, d.episodic_quota, 1, 12);
  l.iteration_similarity_threshold = bounded_float(m.iteration_similarity_threshold, d.iteration_similarity_threshold, 0.3, 0.95);
  l.iteration_conflict_overlap_threshold =
      bounded_float(m.iteration_conflict_overlap_threshold, d.iteration_conflict_overlap_threshold, 0.1, 0.9);
  return l;
}

std::optional<std::string> truncate_chars(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  const std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(core::utf8_prefix(t, n));
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (is_white_space(decode_at(s, i))) {
      gap = true;
      continue;
    }
    // A gap is written when the next character arrives, so white space at either end vanishes and
    // a run inside becomes one space.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string memory_content_key(std::string_view text) {
  std::string out;
  for (char32_t c : fold_memory_text(text)) append_utf8(out, c);
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  // The search is by bytes and case-sensitive; an empty list gives false.
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

}  // namespace memory
