#pragma once
// grep_files's own search, for the searches it can answer exactly as ripgrep in its sandbox
// would. Not for other modules.
//
// ripgrep costs a process and a sandbox per search, more than the search itself on most trees.
// So a search whose pattern, file filter and tree lie within what this file reproduces runs here,
// on the tool's ordered walk (tree_walk.hpp): the same lines rg prints, in walk order. Anything
// else is declined, and rg runs as before:
//  - a pattern outside the part of ripgrep's syntax where RE2 means the same (word boundaries,
//    \A and \z, escapes beyond the metacharacters, \d \s \w and their classes in Unicode
//    spelled out, nested classes and class set operations, flags other than i, m, s and U);
//  - a glob with a "/" (it names a path, not a file name), "**", or a character outside ASCII;
//  - a tree whose walk meets an ignore file (.gitignore, .ignore, .rgignore) or a repository
//    (.git), or a file that begins with a byte-order mark (rg reads it in another encoding).
// What is reproduced: hidden names skipped unless the glob names them, links never followed,
// files over 1 MiB skipped, lines matched one by one (never across a newline, ^ and $ at line
// ends), five lines a file and the 200-byte preview with include_content, and ripgrep's binary
// rule: a file is read in its buffer's steps and searched up to the step that meets a NUL byte,
// after a match there a warning line, before any match nothing at all. (rg's buffer grows for a
// line longer than its 64 KiB and each of its threads keeps the grown buffer for the files it
// reads next, so rg itself answers differently from run to run on such trees; here every file
// starts with the 64 KiB buffer, as each does in rg on a thread that has met no such line.)
//
// Threads: each call is on its own; the walk's helpers come from the `zv-search` pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/error.hpp"

namespace agent {

// The RE2 form of a ripgrep pattern, or nothing when RE2 could read it otherwise than rg.
std::optional<std::string> rg_pattern_for_re2(std::string_view pattern);

// A --glob filter on file names (gitignore glob syntax, "!" to exclude).
class NameGlob {
 public:
  static std::optional<NameGlob> parse(std::string_view glob);
  bool negated() const { return negated_; }
  bool matches(std::string_view name) const;

 private:
  bool negated_ = false;
  std::vector<std::string> alternatives_;  // the glob with its braces expanded
};

struct LocalGrepRequest {
  std::string pattern;
  std::optional<std::string> glob;
  bool include_content = false;
  bool case_insensitive = false;
  std::filesystem::path root;  // the canonical folder, checked
  std::vector<std::filesystem::path> closed;  // protected folders below it: never entered
  CancelFlag cancel;
  std::chrono::milliseconds limit{15000};
  std::size_t output_max = 32u << 20;  // the capture limit of the rg run it stands in for
};

struct LocalGrepOutput {
  std::string text;  // what rg would print, whole lines
  bool cut = false;  // the output limit was reached
};

// Nothing when the search is declined (rg runs instead). Errors: the time limit and a cancel,
// with the command runner's texts.
core::Result<std::optional<LocalGrepOutput>> local_grep(const LocalGrepRequest& request);

// The part of a file's bytes rg searches: up to the buffer step that brings its first NUL byte
// (all of it when there is none), and that byte's offset.
struct SearchedSpan {
  std::size_t end = 0;
  std::optional<std::size_t> nul;
};
SearchedSpan rg_searched_span(std::string_view data);

}  // namespace agent
