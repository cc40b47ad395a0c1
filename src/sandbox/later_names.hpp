#pragma once
// The names of the rule of code that runs later outside every sandbox (runs_later.hpp says the
// rule): those in a git directory, the project files that count wherever they lie, and the shell
// start-up files. The walk for repositories (git_dirs.hpp) notes the project files by them and a
// failure's note (notes.hpp) tells by them what reads a name a line made.
//
// Not for other modules: they go through sandbox.hpp.

#include <algorithm>
#include <iterator>
#include <string_view>

namespace sandbox {

// The names in a git directory that run code later, or say where it is read from.
inline constexpr std::string_view kGitCodeNames[] = {"config", "config.worktree", "commondir", "hooks", "info"};
// Project files an editor, direnv or git runs or reads wherever they lie.
inline constexpr std::string_view kProjectCodeNames[] = {".gitmodules", ".envrc", ".vscode", ".idea", ".devcontainer"};
// Shell start-up files: code where a shell starts in their folder's owner's name.
inline constexpr std::string_view kShellStartupNames[] = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".zshrc", ".zshenv",
    ".zprofile", ".zlogin", ".zlogout", ".kshrc", ".cshrc", ".tcshrc", ".inputrc"};

inline bool is_git_code_name(std::string_view name) {
  return std::find(std::begin(kGitCodeNames), std::end(kGitCodeNames), name) != std::end(kGitCodeNames);
}
inline bool is_project_code_name(std::string_view name) {
  return std::find(std::begin(kProjectCodeNames), std::end(kProjectCodeNames), name) != std::end(kProjectCodeNames);
}
inline bool is_shell_startup_name(std::string_view name) {
  return std::find(std::begin(kShellStartupNames), std::end(kShellStartupNames), name) != std::end(kShellStartupNames);
}

}  // namespace sandbox
