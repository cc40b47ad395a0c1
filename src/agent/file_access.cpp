// The file-access policy commands.

#include "agent/file_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {

namespace fs = std::filesystem;

// Shows and edits which folders the agent may reach. Every command that succeeds answers with a
// policy built afresh from the effective roots, so the caller sees the state after its change.
// Edits that name a folder share change_with_path; the others call file_manager directly and then
// rebuild the policy. Errors come back wrapped in the command's own message. The lists themselves
// are kept by file_manager, not here.
ZV_RECORD(FileAccessRootEntry, req("path", &Self::path), req("name", &Self::name))
ZV_RECORD(FileAccessPolicy,
          req("allow_all_directories", &Self::allow_all_directories),
          req("default_allowed_roots", &Self::default_allowed_roots),
          req("runtime_allowed_roots", &Self::runtime_allowed_roots),
          req("protected_roots", &Self::protected_roots),
          req("sandbox_read_only_roots", &Self::sandbox_read_only_roots))

namespace {

// The placeholder takes the refused folder; the finished text then fills the placeholder of the
// command's own message.
constexpr const char* kTooBroadRoot = "不能把根目录、用户主目录或包含程序数据目录的文件夹设为授权目录: {}";
constexpr const char* kInsideDataRoot = "不能把程序数据目录中的文件夹设为授权目录: {}";

std::vector<FileAccessRootEntry> entries(const std::vector<fs::path>& roots) {
  std::vector<FileAccessRootEntry> out;
  out.reserve(roots.size());
  for (const auto& p : roots) out.push_back({core::path_display_string(p), core::path_entry_name(p)});
  return out;
}

// Compares with paths_equal instead of `==`, so the add commands do not store a folder twice under
// two spellings which that function treats as equal.
bool holds(const std::vector<std::string>& list, const std::string& dir) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return file_manager::paths_equal(s, dir); });
}

// Removes every equal entry; when there is none, the list stays as it was and the command still
// succeeds.
void drop(std::vector<std::string>& list, const std::string& dir) {
  std::erase_if(list, [&](const std::string& s) { return file_manager::paths_equal(s, dir); });
}

// Validates the directory, changes the stored lists under the writer lock, and answers with the
// policy as it now is.
core::Result<FileAccessPolicy> change_with_path(std::string_view templ, const std::string& path,
                                                const std::function<void(file_manager::FileRootStore&, const std::string&)>& change) {
  // Keeping the steps in one lambda lets a failure in any of them leave early and still get the
  // message added below.
  auto run = [&]() -> core::Result<FileAccessPolicy> {
    // Comes before the edit, so a path that fails validation changes nothing. The remove commands
    // pass through this check too.
    ZV_TRY(dir, file_manager::validate_existing_directory(path));
    ZV_CHECK(file_manager::edit_file_roots([&](file_manager::FileRootStore& s) {
      change(s, *dir);
      return core::Status{};
    }));
    // Runs after the edit has returned, so the roots it loads include the change.
    return build_file_access_policy();
  };
  return core::with_context(run(), fmt::runtime(templ));
}

}  // namespace

core::Result<FileAccessPolicy> build_file_access_policy() {
  ZV_TRY(roots, file_manager::load_effective_file_roots());
  std::vector<std::string> broad;
  // A root collected here also stays in default_allowed_roots; the run-time roots are not tested.
  for (const auto& r : roots->allowed)
    if (file_manager::is_too_broad_root(r) || file_manager::is_inside_program_data(r)) broad.push_back(core::path_display_string(r));
  // The values are matched to fields by position, and several share a type, so a swapped pair
  // would still compile.
  return FileAccessPolicy{roots->allow_all_directories, entries(roots->allowed), entries(roots->runtime_allowed),
                          entries(roots->protected_roots), std::move(broad)};
}

core::Result<FileAccessPolicy> get_file_access_policy() {
  return core::with_context(build_file_access_policy(), "读取文件权限失败: {}");
}

core::Result<FileAccessPolicy> set_allow_all_directories_cmd(bool enabled) {
  auto r = file_manager::edit_file_roots([&](file_manager::FileRootStore& s) {
    s.allow_all_directories = enabled;
    return core::Status{};
  });
  if (!r) return core::with_context(r.error(), "更新全盘授权失败: {}");
  return core::with_context(build_file_access_policy(), "更新全盘授权失败: {}");
}

// When validation fails, both checks below are skipped, and change_with_path validates again and
// reports the error.
core::Result<FileAccessPolicy> add_default_allowed_root_cmd(const std::string& path) {
  // A root that holds the program's own data (or everything) would let unasked commands rewrite it.
  if (auto dir = file_manager::validate_existing_directory(path); dir && file_manager::is_too_broad_root(*dir))
    return core::fail(fmt::format("添加默认授权目录失败: {}", fmt::format(kTooBroadRoot, *dir)));
  // Nor a folder inside it: unasked commands would write the program's plugins or sessions.
  if (auto dir = file_manager::validate_existing_directory(path); dir && file_manager::is_inside_program_data(*dir))
    return core::fail(fmt::format("添加默认授权目录失败: {}", fmt::format(kInsideDataRoot, *dir)));
  // A folder granted as a run-time root becomes a permanent one: the file's grant leaves with the
  // edit's normal form, this run's own after it.
  std::string added;
  auto policy = change_with_path("添加默认授权目录失败: {}", path, [&](file_manager::FileRootStore& s, const std::string& dir) {
    if (!holds(s.default_allowed_roots, dir)) s.default_allowed_roots.push_back(dir);
    // Set even when the folder was already listed, so its run-time grant is still removed below.
    added = dir;
  });
  if (!policy || added.empty()) return policy;
  // The permanent root is already stored at this point; an error here does not take it back.
  if (auto r = file_manager::remove_runtime_allowed_root(added); !r) return core::with_context(r.error(), "添加默认授权目录失败: {}");
  // Built again because `policy` dates from before the run-time grant was removed.
  return core::with_context(build_file_access_policy(), "添加默认授权目录失败: {}");
}

core::Result<FileAccessPolicy> remove_default_allowed_root_cmd(const std::string& path) {
  return change_with_path("移除默认授权目录失败: {}", path,
                          [](file_manager::FileRootStore& s, const std::string& dir) { drop(s.default_allowed_roots, dir); });
}

// Unlike a default root, a protected one is not tested for being too broad or inside the program
// data.
core::Result<FileAccessPolicy> add_protected_root_cmd(const std::string& path) {
  return change_with_path("添加受保护目录失败: {}", path, [](file_manager::FileRootStore& s, const std::string& dir) {
    if (!holds(s.protected_roots, dir)) s.protected_roots.push_back(dir);
  });
}

core::Result<FileAccessPolicy> remove_protected_root_cmd(const std::string& path) {
  return change_with_path("移除受保护目录失败: {}", path,
                          [](file_manager::FileRootStore& s, const std::string& dir) { drop(s.protected_roots, dir); });
}

core::Result<FileAccessPolicy> clear_runtime_allowed_roots_cmd() {
  if (auto r = file_manager::clear_runtime_allowed_roots(); !r) return core::with_context(r.error(), "清空历史授权目录失败: {}");
  return core::with_context(build_file_access_policy(), "清空历史授权目录失败: {}");
}

}  // namespace agent
