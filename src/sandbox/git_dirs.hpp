#pragma once
// The walk for the git repositories (and the project files of runs_later.hpp) under a sandbox's
// writable roots; runs_later.hpp says what of them the sandbox holds so that an unasked line
// cannot plant code for the user's next git command outside the sandbox.
//
// Every repository is found when the sandbox starts, at any depth (a bounded walk: past it the
// line asks instead of running unasked). A walk is kept for its roots while nothing in the
// folders it looked at changes (an inotify watch on each: an entry made, removed or renamed, the
// folder itself removed or moved), so a line whose roots did not change since the last walk pays
// one read of a descriptor for it; a folder listed again that did not change since (same inode
// and change time) is not read again either. For each repository, the sandbox gets:
//  - its git directory as a mount of its own, so it cannot be renamed, replaced or removed; the
//    same for `modules/` and `worktrees/` in it and every submodule's and worktree's git
//    directory there;
//  - in each of those git directories `config`, `config.worktree`, `commondir`, `hooks/` and
//    `info/` read-only where they exist, and (with the init's watch) ended at once where one that
//    did not exist appears; also the hooks folder (and husky's folder holding it) and the files
//    its configuration includes, where they lie in a writable root, with the folders on the way;
//  - its work tree's top folder, and every folder between the writable root and it, bound onto
//    itself, so the repository cannot be moved aside and a new one put in its place;
//  - its `.git` file (a worktree's or submodule's work tree) read-only, and `.gitmodules`,
//    `.envrc`, `.vscode/` and `.idea/` read-only wherever the walk finds them.
// The walk also notes every regular file with more than one name (its link count above one):
// where not all of its names lie in the roots, writing it writes a file outside them
// (user_places.hpp). A file's link count can change with no change of its folder (a link made
// elsewhere): a kept walk keeps its folders' listings for names_of_files.
// Ordinary git work (add, commit, checkout, stash, fetch) writes objects, refs, logs, the index
// and lock files, which stay writable. A repository the line itself creates is not covered; what
// the watch saw the line change names it (repositories_made_since).
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/env.hpp"

namespace sandbox {

struct GitDir {
  enum class Kind { WorkTree, Bare, Submodule, Worktree };
  Kind kind = Kind::WorkTree;
  std::filesystem::path git_dir;  // for a work tree with a `.git` file: that file
  std::filesystem::path top;      // the work tree's top folder (WorkTree, Bare: the folder itself)
  bool git_file = false;          // WorkTree whose `.git` is a file naming a git directory elsewhere
};

// A regular file of the walk with more than one name.
struct HardLinkedFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t links = 0;
};

struct RepositoryScan {
  std::vector<GitDir> git_dirs;  // in walk order: a git directory before the ones inside it
  std::vector<std::filesystem::path> containers;  // `modules/` and `worktrees/` folders (and the
                                                  // folders of submodule names with a slash)
  // `.gitmodules`, `.envrc`, `.vscode` and `.idea` found in the folders walked (not links).
  std::vector<std::filesystem::path> project_files;
  std::vector<HardLinkedFile> hard_linked;  // in the folders walked (not in git directories)
  std::size_t folders = 0;  // folders looked at
  bool complete = true;     // false: a bound was reached before the walk ended
  // The kept walk this is (0: none) and its place in that walk's journal of changes.
  std::uint64_t walk_id = 0;
  std::uint64_t journal_seq = 0;
};

// Walks the roots (folders, not following links; a git directory's own contents are not walked
// but its submodules and worktrees are listed), or gives the kept walk of the same roots and
// bounds when nothing it looked at changed since. Any thread (one mutex around the kept walks).
RepositoryScan scan_repositories(const std::vector<std::filesystem::path>& roots, ScanBounds bounds = {});

// The names, in the folders the kept walk `scan` looked at, of these regular files (device and
// inode), as the folders are now; none where the walk was not kept (then its link counts were
// read at the walk: RepositoryScan::hard_linked). A link made elsewhere to a file in a root
// changes no folder of the roots, so a kept walk cannot see it: this looks for the files a caller
// knows to have other names.
std::vector<std::filesystem::path> names_of_files(const RepositoryScan& scan,
                                                  const std::vector<std::pair<dev_t, ino_t>>& files);

// What git itself takes for a git directory: HEAD, objects/ and refs/ (not through links).
bool looks_like_git_dir(const std::filesystem::path& dir);

// The git directories of `after` that `before` did not have, as the result names them.
std::vector<std::filesystem::path> new_git_dirs(const RepositoryScan& before, const RepositoryScan& after);

// The repositories made since the walk `before` (of `roots`, with `bounds`), as new_git_dirs names
// them: told from the changes the kept walk's watch saw in the folders it looked at (a `.git`
// made in one, and every folder made or moved into one, walked whole), so none goes missing
// however many folders a line made. Where no journal covers the time since (the walk was not
// kept, its events overflowed), the roots are walked again within `bounds`. `complete` is false
// when either could not look at everything.
struct MadeRepositories {
  std::vector<std::filesystem::path> git_dirs;
  bool complete = true;
};
MadeRepositories repositories_made_since(const RepositoryScan& before, const std::vector<std::filesystem::path>& roots,
                                         ScanBounds bounds);

}  // namespace sandbox
