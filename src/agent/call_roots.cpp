// The roots a call would read or write, which approving it grants.

#include "agent/call_roots.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/tool.hpp"
#include "agent/tools.hpp"
#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"
#include "settings/credentials.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

core::Status ungrantable(const fs::path& p) {
  return core::fail(fmt::format("不能临时授权根目录、用户主目录或数据目录: {}", core::path_display_string(p)));
}

fs::path canonical_or_self(const fs::path& p) {
  auto c = file_manager::canonicalize_path_or_ancestor(p);
  return c ? *c : p.lexically_normal();
}

// The program's own folders and files besides the data folder: its cache folder (the sandboxes'
// package caches) and the master key file a variable names.
std::vector<fs::path> program_owned_paths() {
  std::vector<fs::path> out{canonical_or_self(core::data_dir()), canonical_or_self(sandbox::sandbox_caches_root().parent_path())};
  if (auto key = settings::named_master_key_file(); key && !key->empty()) {
    std::error_code ec;
    if (fs::path whole = fs::absolute(*key, ec); !ec) out.push_back(canonical_or_self(whole));
  }
  return out;
}

bool is_program_owned(const fs::path& canonical) { return file_manager::path_within_roots(canonical, program_owned_paths()); }

bool holds_program_owned(const fs::path& canonical) {
  const auto owned = program_owned_paths();
  return std::any_of(owned.begin(), owned.end(), [&](const fs::path& p) { return file_manager::path_within(p, canonical); });
}

}  // namespace

core::Status check_grantable_root(const fs::path& root) {
  const fs::path canon = canonical_or_self(root);
  if (file_manager::is_too_broad_root(canon) || is_program_owned(canon) || holds_program_owned(canon)) return ungrantable(canon);
  return {};
}

core::Status collect_suggested_root(const fs::path& path, std::vector<fs::path>& roots, bool write) {
  ZV_TRY(d, file_manager::check_path_access(path, write ? file_manager::RuntimeRootAccess::Write
                                                        : file_manager::RuntimeRootAccess::Read));
  using Kind = file_manager::FileAccessDecision::Kind;
  if (d->kind == Kind::Denied) return core::fail(d->message);
  if (d->kind != Kind::NeedsConfirmation) return {};
  // Asked now, an approval that cannot grant the root would leave the call waiting unanswered
  // (and a cache folder granted once broke every later sandbox): blocked at once instead.
  if (is_program_owned(d->path)) return ungrantable(d->path);
  fs::path root = d->suggested_root;
  // Not the folder of the program's caches or key: the file alone.
  if (!file_manager::paths_equal(root, d->path) && holds_program_owned(root)) root = d->path;
  if (auto ok = check_grantable_root(root); !ok) return ok;
  file_manager::push_unique_root(roots, root);
  return {};
}

std::vector<fs::path> written_roots_of_call(const Tool* row, const core::Json& args, const std::optional<fs::path>& working_dir,
                                            const std::vector<fs::path>& roots) {
  if (!row || !row->writes || row->gate == ToolGate::Command || roots.empty()) return {};
  if (row->gate != ToolGate::CopiesTree) return roots;
  // A copy writes where it lands only.
  std::vector<fs::path> dest;
  (void)collect_destination_root(args, working_dir, dest);
  std::erase_if(dest, [&](const fs::path& p) { return std::find(roots.begin(), roots.end(), p) == roots.end(); });
  return dest;
}

core::Status collect_argument_root(const core::Json& args, std::string_view key, const std::optional<fs::path>& working_dir,
                                   std::vector<fs::path>& roots, bool write) {
  if (!args.is_object()) return {};
  const core::Json* v = args.find(key);
  if (!v || !v->is_string()) return {};
  return collect_suggested_root(resolve_user_path(v->as_string(), working_dir), roots, write);
}

core::Status collect_destination_root(const core::Json& args, const std::optional<fs::path>& working_dir,
                                      std::vector<fs::path>& roots) {
  if (!args.is_object()) return {};
  const core::Json* v = args.find("destination");
  if (!v || !v->is_string()) return {};
  // Judged as the entry to be created: the grant is then the folder it lands in.
  return collect_suggested_root(resolve_user_path(v->as_string(), working_dir), roots, true);
}

bool records_root(const fs::path& root, const sandbox::UserPlaces& places, const sandbox::LaterCodeScope* scope,
                  const std::optional<fs::path>& touched, const std::optional<fs::path>& working_dir) {
  if (touched && file_manager::path_within(*touched, root)) return false;
  if (scope && sandbox::later_code_at(root, *scope)) return false;
  std::vector<fs::path> stored;
  if (scope) {
    stored = scope->stored_roots;
  } else {
    // The stored roots and the turn's folder: a run-time root makes nothing of the home's a root.
    const std::vector<fs::path> runtime = file_manager::runtime_allowed_roots();
    for (const auto& r : sandbox::file_tool_roots(working_dir))
      if (std::none_of(runtime.begin(), runtime.end(), [&](const fs::path& g2) { return file_manager::paths_equal(g2, r); }))
        stored.push_back(r);
  }
  return !sandbox::records_no_root(root, places, stored);
}

}  // namespace agent
