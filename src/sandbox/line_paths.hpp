#pragma once
// The paths a command line may name, read from its words as a user would: the line is not parsed
// as the shell would, so a reader that must not miss one (which repositories a line uses, which
// script it runs) takes every form a word could stand for. Stateless but for the look at which
// folders exist; any thread. The files of those that are there are sandbox.hpp's
// files_a_line_names.
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace sandbox {

// Every path a word of `line` may name, lexically normal: a word that is an absolute path, one
// from the home (`~/…`), and every other word from the folder the line starts in and from each
// folder another word names (a `cd` or `git -C` elsewhere first: an absolute word, a `~/` word,
// or a folder there is under the start). Words are cut at white space, the shell's separators
// and `=` (`--git-dir=PATH`), quotes taken away.
std::vector<std::filesystem::path> paths_a_line_names(std::string_view line, const std::optional<std::filesystem::path>& start);

}  // namespace sandbox
