#include "sandbox/made_repos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/line_paths.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

struct UnknownReport {
  std::uint64_t id;
  RepositoryScan before;
  std::vector<fs::path> roots;
};

struct MadeRepositoryLists {
  std::mutex mu;
  std::vector<fs::path> tops;  // the work trees' top folders (a bare repository: itself)
  std::vector<UnknownReport> unknown;
  std::uint64_t last_id = 0;
};

MadeRepositoryLists& lists() {
  static MadeRepositoryLists l;
  return l;
}

// The folder git works in for a git directory: a `.git`'s (folder or file) is its parent.
fs::path top_of(const fs::path& git_dir) {
  const fs::path g = git_dir.lexically_normal();
  return g.filename() == ".git" ? g.parent_path() : g;
}

// Whether the line names a path in `top` (paths_a_line_names).
bool names_top(std::string_view line, const fs::path& top, const std::optional<fs::path>& start) {
  const auto named = paths_a_line_names(line, start);
  return std::any_of(named.begin(), named.end(), [&](const fs::path& p) { return file_manager::path_within(p, top); });
}

}  // namespace

void remember_made_repositories(const std::vector<fs::path>& git_dirs) {
  if (git_dirs.empty()) return;
  auto& l = lists();
  std::lock_guard lock(l.mu);
  for (const auto& g : git_dirs) {
    const fs::path top = top_of(g);
    if (std::find(l.tops.begin(), l.tops.end(), top) == l.tops.end()) l.tops.push_back(top);
  }
}

void remember_unknown_made_repositories(const RepositoryScan& before, const std::vector<fs::path>& roots) {
  auto& l = lists();
  std::lock_guard lock(l.mu);
  l.unknown.push_back({++l.last_id, before, roots});
}

std::optional<std::string> made_repository_note(std::string_view line, const std::optional<fs::path>& start_dir,
                                                ScanBounds bounds) {
  auto& l = lists();
  std::vector<UnknownReport> unknown;
  {
    std::lock_guard lock(l.mu);
    unknown = l.unknown;
  }
  // A report left incomplete is made whole by a walk that is: what it finds new since is taken
  // for made by that line (a repository the user made meanwhile too: asking once more is safe).
  std::vector<std::uint64_t> resolved;
  std::vector<fs::path> found;
  for (const auto& u : unknown) {
    const RepositoryScan now = scan_repositories(u.roots, bounds);
    if (!now.complete) continue;
    const auto made = new_git_dirs(u.before, now);
    found.insert(found.end(), made.begin(), made.end());
    resolved.push_back(u.id);
  }
  remember_made_repositories(found);
  std::lock_guard lock(l.mu);
  std::erase_if(l.unknown, [&](const UnknownReport& u) { return std::find(resolved.begin(), resolved.end(), u.id) != resolved.end(); });
  if (!l.unknown.empty())
    return "沙箱内的命令新建的 git 仓库未能全部查明（它改动的文件夹过多），此命令需要您逐次批准后才会运行";
  for (const auto& top : l.tops) {
    const bool runs_in = start_dir && file_manager::path_within(start_dir->lexically_normal(), top);
    if (runs_in || names_top(line, top, start_dir))
      return fmt::format("此命令会在沙箱内的命令新建的 git 仓库 {} 中运行或用到它，其中的钩子和配置由那条命令写入，需要您逐次批准",
                         core::path_display_string(top));
  }
  return std::nullopt;
}

}  // namespace sandbox
