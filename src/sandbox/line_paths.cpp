/*
 * Turns a command line into candidate paths by cutting it into words and joining each relative
 * word to every base folder. Bases are gathered from all words before any joining, so a folder
 * named late also serves earlier words. The file listing then checks those candidates on disk and
 * keeps existing non-folders.
 */
#include "sandbox/line_paths.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "core/paths.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Once this many bases are held, relative words are no longer looked up as folders; absolute and
// `~/` words still add theirs.
constexpr std::size_t kMaxBases = 256;

std::vector<std::string> path_words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : line) {
    // Only the quote character goes, so `a"b"c` gives `abc`, while a space inside quotes still
    // cuts.
    if (c == '"' || c == '\'') continue;
    if (std::string_view(" \t\n;&|()<>=`").find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::vector<fs::path> paths_a_line_names(std::string_view line, const std::optional<fs::path>& start) {
  const fs::path home = core::home_dir().lexically_normal();
  const std::vector<std::string> words = path_words(line);
  std::vector<fs::path> bases;
  // Without a start, relative words join only to absolute or `~/` bases, and give nothing if there
  // are none.
  if (start) bases.push_back(*start);
  for (const auto& w : words) {
    if (w.starts_with("/")) bases.emplace_back(w);
    else if (w.starts_with("~/")) bases.push_back(home / w.substr(2));
    else if (start && !w.starts_with("-") && bases.size() < kMaxBases) {
      // A folder the line may go to first (`cd sub && …`): only one that is there.
      std::error_code ec;
      if (fs::is_directory(*start / w, ec)) bases.push_back(*start / w);
    }
  }
  std::vector<fs::path> out;
  for (const auto& w : words) {
    std::string_view word = w;
    while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
    if (word.starts_with("/")) out.push_back(fs::path(word).lexically_normal());
    else if (word == "~" || word.starts_with("~/")) out.push_back((home / word.substr(std::min<std::size_t>(word.size(), 2))).lexically_normal());
    else
      for (const auto& b : bases) out.push_back((b / word).lexically_normal());
  }
  return out;
}

std::vector<fs::path> files_a_line_names(std::string_view line, const std::optional<fs::path>& start) {
  std::vector<fs::path> out;
  for (const auto& p : paths_a_line_names(line, start)) {
    std::error_code ec;
    if (!fs::exists(p, ec) || fs::is_directory(p, ec)) continue;
    const fs::path canon = fs::canonical(p, ec);
    // Comparing canonical paths makes a link and its target one entry, kept where first met.
    if (!ec && std::find(out.begin(), out.end(), canon) == out.end()) out.push_back(canon);
  }
  return out;
}

}  // namespace sandbox
