#pragma once
// The directory access policy: which folders the user authorised (file_roots.toml), which are
// forbidden, and the decision for one path. Paths are judged on their canonical form, and the
// canonical path is the one callers then open.
//
// Folders granted while approving tool calls are run-time roots. Those an approval keeps
// (RootKept::InFile) are written to the file under `runtime_allowed_roots` and outlive the
// process until clear_runtime_allowed_roots; the verb each was granted with is kept beside them,
// in keys after the others: `runtime_writable_roots` (granted for writing) and
// `runtime_command_folders` (a command's working folder). A root read back without a verb is a
// read root, so a file written before the verbs, or with no runtime key at all, still loads. The
// others (RootKept::ThisRun) last for this run of the program alone. The data folder's settings/
// (master key, credential stores) is protected whatever the stored policy says. Every
// read-change-write of the file takes one writer lock.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace file_manager {

inline constexpr std::string_view kTarget = "zelvik_work_lib::file_manager";

struct FileRootStore {
  std::vector<std::string> roots;  // older name of default_allowed_roots
  std::vector<std::string> default_allowed_roots;
  std::vector<std::string> runtime_allowed_roots;
  std::vector<std::string> protected_roots;
  bool allow_all_directories = false;
  // Of runtime_allowed_roots, those granted for writing; and the command folders, each inside one.
  std::vector<std::string> runtime_writable_roots;
  std::vector<std::string> runtime_command_folders;
  static const core::RecordDesc& record();
};

struct EffectiveFileRoots {
  std::vector<std::filesystem::path> allowed;
  std::vector<std::filesystem::path> runtime_allowed;  // the file's and this run's grants, less the allowed ones
  // Those of runtime_allowed granted for writing (RuntimeRootAccess::Write): the only run-time
  // roots the file tools may write in.
  std::vector<std::filesystem::path> runtime_writable;
  // Those of runtime_allowed granted as a command's working folder: the command sandbox shows
  // them (read-only) where it has folders of its own.
  std::vector<std::filesystem::path> runtime_command_folders;
  std::vector<std::filesystem::path> protected_roots;
  bool allow_all_directories = false;
};

struct FileAccessDecision {
  enum class Kind { Allowed, NeedsConfirmation, Denied };
  Kind kind = Kind::Allowed;
  std::filesystem::path path;            // NeedsConfirmation: the checked canonical path
  std::filesystem::path suggested_root;  // NeedsConfirmation
  std::string message;                   // Denied
};

std::filesystem::path file_roots_path();
// Missing file: the empty store. Errors: "读取目录配置失败 {}: {}", "解析目录配置失败 {}: {}".
core::Result<FileRootStore> load_file_root_store();
// Canonical, de-duplicated effective roots; the flag says whether the stored lists changed.
// Entries that do not resolve to an existing directory stay in the store and only leave the
// effective set (a missing protected root keeps guarding its lexical place). Stored run-time
// roots are taken as written, in their lexical form and never through a link (a folder swapped
// for a link since leads nowhere granted; one not made yet is granted where it will be), less
// those equal to an allowed root and those no grant could make (`/`, the home or data folder, a
// folder holding one, one inside the data folder); their verbs only for roots among them.
std::pair<EffectiveFileRoots, bool> normalize_file_root_store(FileRootStore& store);
// Callers hold the writer lock (edit_file_roots does).
core::Status save_file_root_store(const FileRootStore& store);
// The stored part cached by the file (its path and modification time), with this run's own
// run-time roots added.
core::Result<EffectiveFileRoots> load_effective_file_roots();

// One read-change-write of file_roots.toml under the writer lock: `change` edits the stored
// record as loaded and normalised (stored roots are canonical display texts; entries that do not
// resolve are kept as written); when it succeeds the record is saved (`roots` following
// `default_allowed_roots`) and the cache emptied.
core::Status edit_file_roots(const std::function<core::Status(FileRootStore&)>& change);

// The run-time roots: the file's, then this run's own, in grant order.
std::vector<std::filesystem::path> runtime_allowed_roots();
// What a run-time root admits, by the verb of the call whose approval granted it: a root granted
// for a call that reads, searches or lists (or a command's working folder) admits the file tools'
// reads; only one granted for a call that writes admits their writes too. A line in the command
// sandbox gains nothing from either (sandbox/mounts.hpp). Also the verb a decision is asked
// for (decide_path_access).
enum class RuntimeRootAccess { Read, Write };
// Where a grant is kept: in file_roots.toml, for this run and the later ones (what an approval
// grants, where the approval gate's judge lets it record the root), or for this run alone.
enum class RootKept { ThisRun, InFile };
// Grants a folder (or a single file). Refused inside a protected root (the refusal text of the
// decision) and for `/`, the home folder, the data folder or a folder that holds one of them
// ("不能临时授权根目录、用户主目录或数据目录: {}"); nothing to do when an allowed root already
// covers it, or a run-time root granted with at least this access (a command's folder is noted as
// one all the same, where that root is kept). Errors are the reason alone, or the file's.
core::Status grant_runtime_allowed_root(const std::filesystem::path& root,
                                        RuntimeRootAccess access = RuntimeRootAccess::Read, bool command_folder = false,
                                        RootKept kept = RootKept::ThisRun);
core::Status remove_runtime_allowed_root(const std::filesystem::path& root);
// Every run-time root, the file's and this run's (clear_runtime_allowed_roots_cmd). A file that
// holds none is not written.
core::Status clear_runtime_allowed_roots();
// What a new start of the program has: this run's own grants forgotten, the file's read again.
// For the tests' homes, whose process outlives them.
void forget_runtime_roots_of_run();
// `/`, the home folder, the data folder or a folder that holds one of them (canonical paths): never
// added as a root, and bound read-only in the command sandbox where one is stored already.
bool is_too_broad_root(const std::filesystem::path& canonical);
// A folder inside the data folder (its work folder, plugins, a session's folder): never added as
// a root or granted for a run (the built-in roots stay as they are); one stored already is
// writable in the command sandbox only where the data folder's read-only bind leaves it so.
bool is_inside_program_data(const std::filesystem::path& canonical);
// The data folder itself or anything inside it.
bool is_program_data_path(const std::filesystem::path& canonical);
// The data folder's settings/, protected whatever the stored policy, mode or approval says.
std::vector<std::filesystem::path> builtin_protected_roots();
// workspace, memory, soul.md and img/chat of the work root.
std::vector<std::filesystem::path> add_builtin_allowed_roots();

// The path reached through descriptors (reached.hpp) and its real form judged: what a caller
// then opens relative to the folder it reached is what was judged. `want`: the verb, which the
// run-time roots are counted by (a root granted for a read admits no write).
core::Result<FileAccessDecision> check_path_access(const std::filesystem::path& path,
                                                   RuntimeRootAccess want = RuntimeRootAccess::Read);
// The decision for a path already in its real form (a place reached through descriptors), with no
// walk of it again.
core::Result<FileAccessDecision> decide_path_access(const std::filesystem::path& real,
                                                    RuntimeRootAccess want = RuntimeRootAccess::Read);
// Allowed passes; Denied and NeedsConfirmation become their refusal texts.
core::Status require_path_access(const std::filesystem::path& path);
// The same for a path already in its real form (decide_path_access).
core::Status require_place_access(const std::filesystem::path& real);

// Absolute form without touching the disk: "~" and "~/..." expand to the home folder,
// a relative path joins the current directory. "路径不能为空", "无法获取用户目录".
core::Result<std::filesystem::path> resolve_file_manager_path(std::string_view text);
// Resolves links on the longest existing prefix one component at a time, through descriptors (so
// ".." after a link goes to the link target's parent, as the kernel does), then applies the rest
// lexically; the existing part is the real path read back from the folder reached (reached.hpp).
core::Result<std::filesystem::path> canonicalize_path_or_ancestor(const std::filesystem::path& path);
core::Result<std::filesystem::path> canonicalize_existing_path(const std::filesystem::path& path);
// The entry a path names without resolving its last component: canonical parent joined with
// the last name (so a link is addressed as the link itself).
core::Result<std::filesystem::path> canonical_entry_path(const std::filesystem::path& path);
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);
// What an approval of `canonical` grants: the path itself when it is an existing directory, else
// the folder it names (which may not exist yet); the path alone where that folder would be `/`,
// the home folder, the data folder or a folder holding one of them.
std::filesystem::path suggest_authorization_root(const std::filesystem::path& canonical);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `path` is `root` or lies below it, by their names (no link followed).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);
bool path_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);
void push_unique_root(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);
// Canonical display path of an existing directory: "目录不存在: {}", "解析目录失败 {}: {}", "不是目录: {}".
core::Result<std::string> validate_existing_directory(std::string_view text);

// The policy's roots plus an optional extra root (the session's working folder), for
// attachments. "读取授权目录失败: {}".
core::Result<std::vector<std::filesystem::path>> collect_attachment_roots(
    const std::optional<std::filesystem::path>& extra_root);

}  // namespace file_manager
