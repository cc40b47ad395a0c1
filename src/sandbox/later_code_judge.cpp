// The rule of code that runs later (runs_later.hpp) as the approval gate and the sandbox judge one
// call's paths by it: the scope read once for the call, and the questions asked of each path.

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/git_dirs.hpp"
#include "sandbox/later_names.hpp"
#include "sandbox/runs_later.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/user_places.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// Past this many entries a tree counts as holding protected paths (it cannot be looked at whole).
constexpr std::size_t kMaxTreeEntries = 20000;

bool is_folder_not_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_root_of(const fs::path& dir, const LaterCodeScope& scope) {
  if (file_manager::paths_equal(dir, scope.home)) return true;
  return std::any_of(scope.roots.begin(), scope.roots.end(), [&](const fs::path& r) { return file_manager::paths_equal(dir, r); });
}

// The rule's names along one path: git directories, project files, shell start-up files.
std::optional<fs::path> by_names(const fs::path& q, const LaterCodeScope& scope) {
  std::vector<std::string> comps;
  for (const auto& c : q.relative_path())
    if (!c.empty()) comps.push_back(c.string());
  fs::path cur = q.root_path();
  std::optional<std::size_t> git_at;
  fs::path git_dir;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    cur /= comps[i];
    if (is_project_code_name(comps[i])) return cur;
    if (comps[i] == ".git" || looks_like_git_dir(cur)) {
      git_at = i;
      git_dir = cur;
    }
  }
  if (git_at) {
    const std::size_t first = *git_at + 1;
    if (first == comps.size()) return git_dir;  // the git directory or `.git` file itself
    if (is_git_code_name(comps[first])) return git_dir / comps[first];
    if (comps[first] == "modules" || comps[first] == "worktrees") {
      // A submodule's or worktree's git directory that is not there yet: its code names count
      // wherever they come below.
      fs::path at = git_dir / comps[first];
      for (std::size_t j = first + 1; j < comps.size(); ++j) {
        at /= comps[j];
        if (is_git_code_name(comps[j])) return at;
      }
    }
  }
  if (is_shell_startup_name(q.filename().string()) && is_root_of(q.parent_path(), scope)) return q;
  return std::nullopt;
}

std::optional<fs::path> in_list(const fs::path& q, const std::vector<fs::path>& held) {
  for (const auto& h : held)
    if (file_manager::path_within(q, h)) return h;
  return std::nullopt;
}


// A protected path that lies inside `folder` (the user's configuration, a repository's hooks).
std::optional<fs::path> held_inside(const fs::path& folder, const LaterCodeScope& scope) {
  for (const fs::path& f : forms_of(folder)) {
    if (scope.places) {
      if (auto hit = user_config_inside(f, *scope.places, scope.roots)) return hit;
    } else {
      for (const auto& h : scope.user)
        if (file_manager::path_within(h, f)) return h;
    }
    for (const auto& h : scope.repositories)
      if (file_manager::path_within(h, f)) return h;
    for (const auto& h : enclosing_repository_holds(f / "x", scope.home, scope.user_hooks))
      if (file_manager::path_within(h, f)) return h;
  }
  return std::nullopt;
}

// The first shape in the tree at `tree` that is protected wherever it lies (a `.git`, a git
// directory, a project file; a shell start-up file where the tree's folder is the home or a
// root), given as its place under `shown`; the tree itself past the bound.
std::optional<fs::path> shape_in_tree(const fs::path& tree, const fs::path& shown, const LaterCodeScope& scope,
                                      bool shell_names) {
  if (!is_folder_not_link(tree)) return std::nullopt;
  std::vector<fs::path> stack{fs::path()};
  std::size_t entries = 0;
  while (!stack.empty()) {
    const fs::path rel = stack.back();
    stack.pop_back();
    const fs::path dir = tree / rel;
    if (looks_like_git_dir(dir)) return rel.empty() ? shown : (shown / rel).lexically_normal();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++entries > kMaxTreeEntries) return shown;
      const std::string name = it->path().filename().string();
      if (name == ".git" || is_project_code_name(name)) return (shown / rel / name).lexically_normal();
      if (shell_names && is_shell_startup_name(name) && is_root_of(dir, scope)) return (shown / rel / name).lexically_normal();
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec)) stack.push_back(rel / name);
    }
  }
  return std::nullopt;
}

}  // namespace

LaterCodeScope later_code_scope(std::vector<fs::path> roots) {
  return later_code_scope(std::move(roots), user_places(core::home_dir()));
}

LaterCodeScope later_code_scope(std::vector<fs::path> roots, std::shared_ptr<const UserPlaces> places) {
  LaterCodeScope s;
  s.home = places->home;
  s.roots = std::move(roots);
  // The class of the home's configuration is judged outside the stored roots and the turn's folder:
  // a run-time root (a grant of the file tools) makes nothing of the home's configuration a root.
  const std::vector<fs::path> runtime = file_manager::runtime_allowed_roots();
  for (const auto& r : s.roots)
    if (std::none_of(runtime.begin(), runtime.end(), [&](const fs::path& g) { return file_manager::paths_equal(g, r); }))
      s.stored_roots.push_back(r);
  // The user's whole list is the picture's, looked up in its index (a link from the home to a
  // root itself, or to a folder above one, holds nothing in it: the roots are the user's to write).
  s.user_hooks = user_relative_hooks_paths(s.home);
  const RepositoryScan scan = scan_repositories(s.roots);
  for (const GitDir& d : scan.git_dirs) {
    if (d.git_file) continue;
    const auto holds = git_config_holds(d.git_dir, d.kind == GitDir::Kind::Bare ? fs::path() : d.top, s.home, s.user_hooks);
    s.repositories.insert(s.repositories.end(), holds.begin(), holds.end());
  }
  // What a held `.envrc` names runs as it does.
  for (const auto& f : scan.project_files)
    if (f.filename() == ".envrc")
      for (auto& p : envrc_named(f)) s.repositories.push_back(std::move(p));
  s.places = std::move(places);
  return s;
}

std::optional<fs::path> later_code_at(const fs::path& path, const LaterCodeScope& scope) {
  for (const fs::path& q : forms_of(path)) {
    if (auto hit = by_names(q, scope)) return hit;
    // By the picture's sorted index where there is one: flat in the number of links.
    if (auto hit = scope.places ? user_config_at(q, *scope.places, scope.roots) : in_list(q, scope.user)) return hit;
    if (in_user_python_site(q, scope.home)) return q;
    if (auto hit = in_list(q, scope.repositories)) return hit;
    if (auto hit = in_list(q, enclosing_repository_holds(q, scope.home, scope.user_hooks))) return hit;
  }
  return std::nullopt;
}

std::optional<fs::path> later_code_in_tree(const fs::path& path, const LaterCodeScope& scope) {
  if (auto hit = later_code_at(path, scope)) return hit;
  if (!is_folder_not_link(path)) return std::nullopt;
  if (auto hit = held_inside(path, scope)) return hit;
  return shape_in_tree(path, path, scope, true);
}

std::optional<fs::path> later_code_made_at(const fs::path& dest, const std::optional<fs::path>& source,
                                           const LaterCodeScope& scope) {
  if (auto hit = later_code_at(dest, scope)) return hit;
  if (auto hit = held_inside(dest, scope)) return hit;
  if (source) return shape_in_tree(*source, dest, scope, false);
  return std::nullopt;
}

}  // namespace sandbox
