#pragma once
// Small shared pieces of the structured memory: the similarity of two memory texts, the cleaning
// of an entry's tags, the bounded strategy settings and a few character-level text helpers.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace memory {

// The module's log targets: the memory store and hooks, and the maintenance passes.
inline constexpr const char* kTarget = "zelvik_work_lib::memory";
inline constexpr const char* kMaintenanceTarget = "zelvik_work_lib::commands::memory_maintenance";

// Jaccard index of the two texts' sets of adjacent character pairs, each text lower-cased (full
// Unicode mapping) with white space dropped (a single remaining character is a set of that one
// character, nothing an empty set); 0 when either set is empty.
double memory_text_similarity(std::string_view a, std::string_view b);
// The same sets as sorted keys (two characters packed in 64 bits), for callers that compare one
// text with many: the similarity is then one merge of two sorted lists.
using BigramKeys = std::vector<std::uint64_t>;
BigramKeys bigram_keys(std::string_view text);
double bigram_similarity(const BigramKeys& a, const BigramKeys& b);
// Lower-cased (full Unicode mapping) with every white-space character removed, as characters.
std::u32string fold_memory_text(std::string_view text);

// A salience or confidence held to [0, 1] (NaN stays NaN, for the caller to replace).
inline double clamp01(double v) { return v < 0 ? 0.0 : v > 1 ? 1.0 : v; }

// Each tag trimmed and cut to 24 characters; empties and exact repeats dropped; at most 12 kept.
std::vector<std::string> normalize_memory_tags(const std::vector<std::string>& tags);
inline constexpr std::size_t kMaxTagChars = 24;
inline constexpr std::size_t kMaxTags = 12;

// The retrieval and iteration settings of memory_strategy, each within its bounds (the defaults
// are the settings record's).
struct MemoryStrategyLimits {
  double relevance_threshold;
  std::uint32_t max_prompt_entries;
  std::uint32_t max_prompt_chars;
  std::uint32_t procedural_quota;
  std::uint32_t semantic_quota;
  std::uint32_t episodic_quota;
  double iteration_similarity_threshold;
  double iteration_conflict_overlap_threshold;
};
// The memory_strategy settings of config.toml, read anew on each call, bounded.
MemoryStrategyLimits effective_memory_strategy();

// ---- character helpers (characters are Unicode scalar values) -----------------------------

// Absent and blank give absent; else the first n characters of the trimmed text.
std::optional<std::string> truncate_chars(const std::optional<std::string>& text, std::size_t n);
// Pieces between runs of Unicode white space, joined by one space.
std::string collapse_white_space(std::string_view s);
// Lower-cased in full Unicode, then every white-space character removed.
std::string memory_content_key(std::string_view text);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

}  // namespace memory
