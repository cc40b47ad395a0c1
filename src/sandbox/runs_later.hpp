#pragma once
// Which paths hold code or settings that something outside every sandbox runs later: the user's
// next `git status`, `git commit` or `git checkout`, the next shell, direnv, an editor opening a
// folder. One rule, two readers: the command sandbox holds these paths read-only (or watches for
// them) in its writable roots (mounts.hpp), and the file tools ask before they write, replace,
// move or delete one, in every approval mode (tool_gate.hpp).
//
// The rule:
//  - in every git directory (a `.git` folder, a bare repository, and a submodule's or worktree's
//    git directory under `modules/` and `worktrees/`): `config`, `config.worktree`, `commondir`,
//    `hooks/` and `info/`; the git directory itself, and a `.git` file (it says where git reads);
//  - the hooks folder a repository's `core.hooksPath` names and, where that lies inside the work
//    tree below its top folder, the folder holding it (husky's `.husky/`, whose `_` stubs run the
//    scripts beside them); every file the repository's configuration includes; a relative
//    `core.hooksPath` of the user's or the system's configuration, in every repository; the
//    configuration a hook runner whose stub is in a hooks folder reads at hook time
//    (`.pre-commit-config.yaml`, `lefthook.yml` and its kin, husky 4's `.huskyrc`);
//  - anywhere: `.gitmodules`, `.envrc`, `.vscode/`, `.idea/` and `.devcontainer/`;
//  - the shell start-up files in the home and in a writable root's own folder;
//  - the user's own git and shell configuration wherever it really lies: `~/.gitconfig`,
//    `~/.config/git/`, every file they `include` or `includeIf` (at any depth), the global hooks
//    folder, `init.templateDir` and `GIT_TEMPLATE_DIR`, the home's shell start-up files and what
//    they `source`: a plain path, the folder in front of a glob, or (a word that cannot be read, a
//    variable) the folder that holds the start-up file; each as named in the home and where a
//    link from the home leads (a link into a writable root makes its target protected there);
//  - where every link among the home's own entries, and those of `~/.ssh`, leads: file or whole
//    folder (a dotfiles repository's `vimrc`); those at any depth below `~/.config` and `~/.local`
//    are user_places.hpp's, which holds this rule's user part with the rest of the user's list.
// A folder that holds any of these counts too when it is removed, moved or made. In a sandbox,
// a project file or a root's start-up file that does not exist yet is watched for in every work
// tree's top and every root, as the git names are in a git directory.
//
// This header is the rule and the sandbox's holds by it; it asks nothing of the user's picture.
// The questions the approval gate asks of one call's paths (sandbox.hpp's later_code_scope and
// later_code_at, later_code_in_tree, later_code_made_at) ask this rule and the picture
// (user_places.hpp) both, and stand above them (later_code_judge.cpp).
//
// Stateless: every answer reads the disk as it is at the call; any thread may call.
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox/git_dirs.hpp"
#include "sandbox/later_names.hpp"

namespace sandbox {

// The user's own configuration that programs outside read later (above), as named in `home` and
// where it really lies; lexically normal absolute paths, some of which may not exist.
std::vector<std::filesystem::path> user_later_code(const std::filesystem::path& home);
// The relative `core.hooksPath` values of the user's and the system's git configuration (and the
// files they include): each is a hooks folder in every repository, from its work tree's top.
std::vector<std::string> user_relative_hooks_paths(const std::filesystem::path& home);

// Where `path` really lies: every link on its way followed, a dangling last one too (its target is
// where a write through it lands); lexically normal.
std::filesystem::path real_place_of(std::filesystem::path path);
// The forms a path is judged in: as written (lexically normal), and where its links lead.
std::vector<std::filesystem::path> forms_of(const std::filesystem::path& path);
// Adds both forms of `path` to `out`, each once.
void push_both(std::vector<std::filesystem::path>& out, const std::filesystem::path& path);

// What a repository's configuration names that runs later: its hooks folders (with the folder
// holding one inside the work tree `top`, below it: husky's `.husky/`; `top` empty for a bare
// repository), every included file, and the configuration the hook runners whose stubs are there
// read, with the files that configuration runs. `user_hooks` are the relative `core.hooksPath`
// values of the user's and the system's configuration: a path in every repository.
std::vector<std::filesystem::path> git_config_holds(const std::filesystem::path& git_dir, const std::filesystem::path& top,
                                                    const std::filesystem::path& home,
                                                    const std::vector<std::string>& user_hooks);
// The same of every repository whose work tree (or bare folder) holds `path`.
std::vector<std::filesystem::path> enclosing_repository_holds(const std::filesystem::path& path,
                                                              const std::filesystem::path& home,
                                                              const std::vector<std::string>& user_hooks);

// A watch the sandbox's init keeps: names that must not appear in `dir`.
struct NameWatch {
  std::filesystem::path dir;
  std::vector<std::string> names;
};

// How a sandbox holds the protected paths of its writable roots.
struct LaterCodeHolds {
  // Mount points in the order bubblewrap must make them (a folder before what is inside it).
  struct Mount {
    std::filesystem::path path;
    bool read_only = false;  // false: bound onto itself, so it cannot be renamed or replaced
  };
  std::vector<Mount> mounts;
  std::vector<NameWatch> watches;
  std::vector<std::filesystem::path> read_only;  // what is held read-only, for the notes
};

// The holds for the repositories of `scan` and the rest of the rule in `roots` (the writable
// roots; folders between a root and a held path are bound onto themselves, so nothing on the
// way can be moved aside and made again; a root itself is a mount already). `user` is
// user_later_code of the home.
LaterCodeHolds hold_later_code(const RepositoryScan& scan, const std::vector<std::filesystem::path>& roots,
                               const std::vector<std::filesystem::path>& user);

}  // namespace sandbox
