#pragma once
// The repositories contained lines made in this run of the program. Their hooks and configuration
// are what such a line wrote, so a line that runs in one, or names one, is judged dangerous: it
// asks every time, whatever the mode or the turn's grants, and no scoped approval covers it. Where
// a line's report of what it made could not be complete, every later line asks until a walk of
// those roots that is complete tells which repositories are new since.
//
// One mutex around the lists (never held during a walk); any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/git_dirs.hpp"

namespace sandbox {

// The git directories a contained line made (as repositories_made_since names them).
void remember_made_repositories(const std::vector<std::filesystem::path>& git_dirs);
// A line whose report could not be complete: the walk before it, of these roots.
void remember_unknown_made_repositories(const RepositoryScan& before, const std::vector<std::filesystem::path>& roots);

// The result's last line when a line's report of the repositories it made could not be complete.
inline constexpr std::string_view kMadeRepositoriesUnknownNote =
    "命令新建的 git 仓库可能没有全部列出：它改动的文件夹过多，无法全部查看；之后的命令需要您批准后才会运行";

}  // namespace sandbox
