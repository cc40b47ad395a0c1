#pragma once
// Store files: atomic replacement, strict reads, and keeping broken files aside.
// Data-root folders are created 0700 and files 0600.
//
// Safe for concurrent access from any thread: the names of temporaries in flight and the folders
// already swept are kept under mutexes.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace core {

// Creates dir and its missing parents with mode 0700; an existing folder is fine.
// Error: "创建目录失败: {}" with the folder's path, the system error as cause.
Status ensure_dir(const std::filesystem::path& dir);

// Whether a file of any kind is at p, a link itself rather than what it points to.
bool exists_no_follow(const std::filesystem::path& p);

// Writes every byte to fd, again after an interrupted write; the system's text on failure (of
// the kind disk_full when there is no room).
Status write_all(int fd, std::string_view bytes);

// The entry names of a folder, without "." and "..", in the order the system lists them. On
// failure the system's text, with the code "open" when the folder could not be opened and "read"
// when listing it failed part way.
Result<std::vector<std::string>> list_dir_names(const std::filesystem::path& dir);
// The same for the folder open at dir_fd, which stays open (a duplicate of it is read, so its
// position moves to the end).
Result<std::vector<std::string>> list_dir_names_at(int dir_fd);

// Replaces the whole content of path so that readers see the old or the new bytes, never a mix:
// the temporary file ".{name}.{pid}.{nanos}.tmp" beside the target is created with O_EXCL and
// mode 0600, written fully, fsynced, renamed over the target, and the folder is fsynced.
// Errors: "创建目录失败: {}" (parent), "创建临时文件失败: {}" (temporary path), else the system's text
// (of the kind disk_full when there is no room).
// A failed write removes its temporary file; the target keeps its old bytes.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// One file of replace_files_atomically.
struct FileReplacement {
  std::filesystem::path path;
  std::string_view bytes;
};
// Several whole files replaced as write_file_atomically replaces one, with one sync of each
// folder for all of them: every temporary file is written, then all of them are fsynced side by
// side with `alongside` (one round: the file system commits them together), then the
// temporaries are renamed over their targets in the order given, then each folder is fsynced
// once. One status per file, in the same order. A file whose temporary could not be written
// keeps its old bytes, and so does every file after it when `stop_at_failure` says so (a later
// file that depends on an earlier one); a failed folder sync fails every file renamed into it.
// `alongside`, when given, runs beside the temporaries' syncs (the sync of a log the files
// describe) and the renames wait for it: when it fails, no file is renamed and each file's
// status is its failure. Without `sync_folders` the renames are left for a later sync of their
// folder to make lasting: until then a power cut may undo them, and each target then holds its
// old bytes, whole.
//
// `gate`, when given, is handed the renames once the syncs are done: it makes them (under a lock of
// its own, so that no other write takes the files over while they are made) and returns true, or
// returns false without making them, when another write has taken the files over (that write
// puts down what these hold, and more). Then every temporary is removed, each target keeps what
// it has, and each status is ok: the files are that write's now.
// `replaced`, when given, receives a descriptor of each file a rename replaced, opened just
// before it: the system frees a replaced file's blocks when its last descriptor closes, and a
// caller in a hurry closes these later, after what it must do first.
using RenameGate = std::function<bool(const std::function<void()>& renames)>;
std::vector<Status> replace_files_atomically(std::span<const FileReplacement> files, bool stop_at_failure,
                                             const std::function<Status()>& alongside = {}, bool sync_folders = true,
                                             const RenameGate& gate = {}, std::vector<UniqueFd>* replaced = nullptr);

// ---- durable syncs ----------------------------------------------------------------------------
// Every store puts its bytes on the disk through these, so that a test or a benchmark can see
// what a piece of work costs the disk: each sync tells the installed environment's watcher.

// What the syncs take from their surroundings. The program runs on the default-made one (nobody
// is told); a test or a benchmark installs its own.
struct SyncEnv {
  // Told of each sync (the path synced) as it is made, on the thread making it; null: nobody.
  std::function<void(const std::filesystem::path&)> on_sync;
};
void install_sync_env(SyncEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const SyncEnv> sync_env();

// fdatasync of an open file (its data and what reading it needs): for an append-only log.
Status sync_file_data(int fd, const std::filesystem::path& path);
// fsync of an open file.
Status sync_file(int fd, const std::filesystem::path& path);
// fsync of a folder, so that the entries created or renamed in it last. A file system that
// cannot sync a folder is no failure.
Status sync_folder(const std::filesystem::path& dir);

// Removes the temporary files ".{name}.{pid}.{nanos}.tmp" that writes cut short (a killed
// process) left in dir: regular files whose pid runs no process. A file of this process, or of
// one that runs, may be a write under way and stays. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);
// The same in a folder just opened (read from the descriptor's position, which ends at the
// folder's end; the descriptor stays open): one listing, for scans that visit many folders.
std::size_t remove_stale_temp_files_at(int dir_fd);
// The same once per folder and process: what a store calls when it opens its folder.
// write_file_atomically calls it for the folder of each target.
void sweep_stale_temp_files_once(const std::filesystem::path& dir);

// Reads a whole file. nullopt only when it does not exist; any other failure is an error
// ("读取文件失败: {}: {}" with the path and the system text, which is also its cause), of the kind
// open or read.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// Renames a broken store file to "<name>.broken-<local %Y%m%d-%H%M%S.mmm>" beside it, so a
// later write never destroys what the user had. Returns the new path.
Result<std::filesystem::path> move_aside_broken(const std::filesystem::path& path);

}  // namespace core
