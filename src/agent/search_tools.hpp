#pragma once
// Finding files: grep_files searches contents through ripgrep (`rg`), or GNU grep when rg cannot
// be started; glob_files matches names with shell glob rules, newest first.
//
// Both judge their start folder on its canonical path and search only there. Folder links met
// while walking are not entered, a `..` after a wildcard is refused, and a match the directory
// policy does not allow is never listed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace agent {

ToolResult grep_files_tool(const core::Json& args, const ToolExecutionContext& ctx);

// One parsed glob. Components are split at "/"; "**" must be a whole component.
// Syntax errors: "Pattern syntax error near position {}: {}".
class GlobPattern {
 public:
  static core::Result<GlobPattern> parse(std::string_view pattern);
  // The literal leading part (no wildcard, no "..") as written, and the components after it.
  const std::string& literal_prefix() const { return prefix_; }
  bool absolute() const { return absolute_; }
  // Whether one name matches wildcard component i ("*" and "?" match a leading dot too).
  bool component_matches(std::size_t i, std::string_view name) const;
  std::size_t size() const { return comps_.size(); }
  bool is_recursive(std::size_t i) const { return comps_[i].recursive; }
  bool is_literal(std::size_t i) const { return comps_[i].literal; }
  const std::string& text(std::size_t i) const { return comps_[i].text; }

  struct Token {
    enum Kind { Char, Any, Star, Class } kind = Char;
    char32_t c = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  struct Component {
    std::string text;
    bool recursive = false;
    bool literal = true;
    std::vector<Token> tokens;
  };

 private:
  std::string prefix_;
  bool absolute_ = false;
  std::vector<Component> comps_;
};

struct GlobMatch {
  std::string path;  // the literal prefix as written, then the matched names
  std::chrono::system_clock::time_point modified;
};

// Walks from `start` (the canonical folder the literal prefix names), in name order within each
// folder, without entering folder links; stops after `limit` matches, or when `cancel` is set
// (with what it has). A large tree is walked on several threads; the matches and their order are
// those of the walk on one. A match lies below the checked start by its own names, so only one
// that is a link is judged, by `keep_link` (on its path, which the policy follows to its target);
// the `closed` folders (canonical paths) are not entered, nor listed.
std::vector<GlobMatch> glob_walk(const GlobPattern& pattern, const std::filesystem::path& start, std::size_t limit,
                                 const std::function<bool(const std::filesystem::path&)>& keep_link,
                                 const CancelFlag& cancel = {}, const std::vector<std::filesystem::path>& closed = {});

ToolResult glob_files_tool(const core::Json& args, const ToolExecutionContext& ctx);

}  // namespace agent
