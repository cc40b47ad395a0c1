#pragma once
// The git repositories under a sandbox's writable roots, and what keeps their code from being
// planted by an unasked line for the user's next git command outside the sandbox.
//
// Every repository is found when the sandbox starts, at any depth (a bounded walk: past it the
// line asks instead of running unasked). For each, the sandbox gets:
//  - its git directory as a mount of its own, so it cannot be renamed, replaced or removed; the
//    same for `modules/` and `worktrees/` in it and every submodule's and worktree's git
//    directory there;
//  - in each of those git directories `config`, `config.worktree`, `commondir`, `hooks/` and
//    `info/` read-only where they exist, and (with the init's watch) ended at once where one that
//    did not exist appears; also the hooks folder and included files its configuration names,
//    where they lie in a writable root;
//  - its work tree's top folder, and every folder between the writable root and it, bound onto
//    itself, so the repository cannot be moved aside and a new one put in its place;
//  - its `.git` file (a worktree's or submodule's work tree) and, at the work tree's top,
//    `.gitmodules`, `.envrc`, `.vscode/` and `.idea/` read-only.
// Ordinary git work (add, commit, checkout, stash, fetch) writes objects, refs, logs, the index
// and lock files, which stay writable. A repository the line itself creates is not covered; the
// walk after the line names it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace agent {

struct GitDir {
  enum class Kind { WorkTree, Bare, Submodule, Worktree };
  Kind kind = Kind::WorkTree;
  std::filesystem::path git_dir;  // for a work tree with a `.git` file: that file
  std::filesystem::path top;      // the work tree's top folder (WorkTree, Bare: the folder itself)
  bool git_file = false;          // WorkTree whose `.git` is a file naming a git directory elsewhere
};

struct RepositoryScan {
  std::vector<GitDir> git_dirs;  // in walk order: a git directory before the ones inside it
  std::vector<std::filesystem::path> containers;  // `modules/` and `worktrees/` folders (and the
                                                  // folders of submodule names with a slash)
  std::size_t folders = 0;  // folders looked at
  bool complete = true;     // false: a bound was reached before the walk ended
};

struct ScanBounds {
  std::size_t folders = 20000;
  std::size_t git_dirs = 128;
};

// Walks the roots (folders, not following links; a git directory's own contents are not walked
// but its submodules and worktrees are listed).
RepositoryScan scan_repositories(const std::vector<std::filesystem::path>& roots, ScanBounds bounds = {});

// A watch the sandbox's init keeps: names that must not appear in `dir`.
struct NameWatch {
  std::filesystem::path dir;
  std::vector<std::string> names;
};

struct GitProtection {
  // Mount points in the order bubblewrap must make them (a folder before what is inside it).
  struct Mount {
    std::filesystem::path path;
    bool read_only = false;
  };
  std::vector<Mount> mounts;
  std::vector<NameWatch> watches;
  std::vector<std::filesystem::path> read_only;  // what is held read-only, for the notes
};

// The mounts and watches for `scan`; `roots` are the writable roots (folders between a root and
// a work tree's top are bound onto themselves; a root itself is a mount already).
GitProtection protect_repositories(const RepositoryScan& scan, const std::vector<std::filesystem::path>& roots);

// The git directories of `after` that `before` did not have, as the result names them.
std::vector<std::filesystem::path> new_git_dirs(const RepositoryScan& before, const RepositoryScan& after);

// The names in a git directory that run code later, or say where it is read from.
inline constexpr const char* kGitCodeNames[] = {"config", "config.worktree", "commondir", "hooks", "info"};

}  // namespace agent
