#pragma once
// Project files that an editor, a linter or a hook runner runs as code when it opens the folder
// (or at the next commit), beside the names of the rule of code that runs later (runs_later.hpp).
// The file tools ask before they write, make, copy or move one, in every approval mode, `auto_all`
// included (tool_gate.hpp). The command sandbox leaves them writable: package managers and build
// tools write them, and the sandbox does not hold project code (a `Makefile`, `package.json`
// scripts, build files) either.
//
// The names:
//  - `*.pth`, `sitecustomize.py` and `usercustomize.py` below a `site-packages` (or Debian's
//    `dist-packages`) folder: Python runs the `.pth` files' `import` lines and imports the two
//    modules at every start of that environment;
//  - `eslint.config.*`, `.eslintrc` and `.eslintrc.*`: ESLint loads them, and the parsers and
//    plugins they name, as code;
//  - `*.code-workspace`: VS Code runs a workspace's tasks on folder open;
//  - `.devcontainer/`: its `initializeCommand` runs on this machine;
//  - `.nvim.lua`, `.nvimrc`, `.exrc`, `.vimrc`, `.gvimrc`: Neovim's and Vim's `exrc` files;
//  - `.dir-locals.el`: Emacs's folder variables (`eval`);
//  - `.pre-commit-config.yaml`, and `lefthook*.yml` (`.yaml` too, with or without a leading dot):
//    what pre-commit's and lefthook's hooks run.
//
// Stateless; the tree walk reads the disk as it is at the call; any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace agent {

// The path of that kind `path` is or lies in (the file itself, or the `.devcontainer` folder it
// is in); none when it is neither. By names alone: nothing is read.
std::optional<std::filesystem::path> code_run_on_open(const std::filesystem::path& path);

// For a tree copied or moved from `source` to `dest`: the first entry of the tree (links not
// followed) that is such a file at its place under `dest`; `dest` itself when the tree is too
// large to look at whole.
std::optional<std::filesystem::path> code_run_on_open_in_tree(const std::filesystem::path& source,
                                                              const std::filesystem::path& dest);

}  // namespace agent
