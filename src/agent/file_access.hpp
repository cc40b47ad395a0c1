#pragma once
// The settings page's view and edits of the directory policy: the seven file-access commands.
// Every change goes through the policy's one writer lock; run-time roots live in memory only.

#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace agent {

struct FileAccessRootEntry {
  std::string path;  // display text of the root
  std::string name;  // its last component, or the whole path for a top-level root
  static const core::RecordDesc& record();
};

// JSON keys in this order.
struct FileAccessPolicy {
  bool allow_all_directories = false;
  std::vector<FileAccessRootEntry> default_allowed_roots;
  std::vector<FileAccessRootEntry> runtime_allowed_roots;  // granted by approvals: the file's and this run's own
  std::vector<FileAccessRootEntry> protected_roots;
  // Default roots stored before such roots were refused (`/`, the home folder, a folder holding
  // the data folder): kept, but only read in the command sandbox.
  std::vector<std::string> sandbox_read_only_roots;
  static const core::RecordDesc& record();
};

// The effective policy as the page shows it (built-in roots are not listed).
core::Result<FileAccessPolicy> build_file_access_policy();

// The command bodies; each replies with the policy after its change. Errors are wrapped in the
// command's own text: "读取文件权限失败: {}", "更新全盘授权失败: {}", "添加默认授权目录失败: {}",
// "移除默认授权目录失败: {}", "添加受保护目录失败: {}", "移除受保护目录失败: {}",
// "清空历史授权目录失败: {}". Paths must name existing directories. A default root may not be `/`,
// the home folder or a folder holding the data folder ("不能把根目录、用户主目录或包含程序数据目录的文件夹设为授权目录: {}"),
// nor a folder inside the data folder ("不能把程序数据目录中的文件夹设为授权目录: {}"); stored ones are
// listed in `sandbox_read_only_roots`.
core::Result<FileAccessPolicy> get_file_access_policy();
core::Result<FileAccessPolicy> set_allow_all_directories_cmd(bool enabled);
core::Result<FileAccessPolicy> add_default_allowed_root_cmd(const std::string& path);
core::Result<FileAccessPolicy> remove_default_allowed_root_cmd(const std::string& path);
core::Result<FileAccessPolicy> add_protected_root_cmd(const std::string& path);
core::Result<FileAccessPolicy> remove_protected_root_cmd(const std::string& path);
core::Result<FileAccessPolicy> clear_runtime_allowed_roots_cmd();

}  // namespace agent
