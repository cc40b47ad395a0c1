/*
 * Judges from path names whether writing a file, or placing a tree, would put something where
 * another program later runs it as code. The tree walk lists folders under the source but hands
 * each entry to the single-path check at its future place under the destination, so one set of
 * name rules serves both. No file content is read.
 */
#include "agent/opens_code.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace agent {

namespace fs = std::filesystem;

namespace {

// Past this many entries a tree counts as holding such a file (it cannot be looked at whole).
constexpr std::size_t kMaxOpenedTreeEntries = 20000;

constexpr std::string_view kOpenedFileNames[] = {
    ".eslintrc", ".nvim.lua", ".nvimrc", ".exrc", ".vimrc", ".gvimrc", ".dir-locals.el", ".pre-commit-config.yaml"};
constexpr std::string_view kPythonSiteFolders[] = {"site-packages", "dist-packages"};

bool opened_file_name(std::string_view name) {
  if (std::find(std::begin(kOpenedFileNames), std::end(kOpenedFileNames), name) != std::end(kOpenedFileNames)) return true;
  if (name.starts_with("eslint.config.") || name.starts_with(".eslintrc.")) return true;
  if (name.ends_with(".code-workspace")) return true;
  // One leading dot is dropped first, so `.lefthook-local.yml` and `lefthook-local.yml` meet the
  // same test.
  const std::string_view hook = name.starts_with('.') ? name.substr(1) : name;
  return hook.starts_with("lefthook") && (hook.ends_with(".yml") || hook.ends_with(".yaml"));
}

}  // namespace

std::optional<fs::path> code_run_on_open(const fs::path& path) {
  fs::path at;
  bool in_site = false;
  std::string last;
  for (const auto& part : path) {
    at /= part;
    last = part.string();
    if (last == ".devcontainer") return at;
    // The flag holds for the rest of the path: `lib/site-packages/a/b.pth` sets it at the second
    // part and matches at the end.
    if (std::find(std::begin(kPythonSiteFolders), std::end(kPythonSiteFolders), last) != std::end(kPythonSiteFolders)) in_site = true;
  }
  if (opened_file_name(last)) return path;
  // Python runs an environment's `.pth` lines, and imports `sitecustomize` and `usercustomize`,
  // at every start.
  if (in_site && (last.ends_with(".pth") || last == "sitecustomize.py" || last == "usercustomize.py")) return path;
  return std::nullopt;
}

std::optional<fs::path> code_run_on_open_in_tree(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) return std::nullopt;
  std::vector<fs::path> stack{fs::path()};
  std::size_t entries = 0;
  while (!stack.empty()) {
    // Relative to the root, so it can be joined to `source` for reading and to `dest` for judging.
    const fs::path rel = stack.back();
    stack.pop_back();
    for (fs::directory_iterator it(source / rel, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries > kMaxOpenedTreeEntries) return dest;
      const fs::path inner = rel / it->path().filename();
      // A plain `x.pth` counts once it would land below `site-packages`.
      if (auto hit = code_run_on_open(dest / inner)) return hit;
      std::error_code kind;
      if (it->is_directory(kind) && !it->is_symlink(kind)) stack.push_back(inner);
    }
  }
  return std::nullopt;
}

}  // namespace agent
