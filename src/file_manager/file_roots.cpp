// file_roots.toml, canonical paths and the access decision.

#include "file_manager/file_roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "core/log.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "file_manager/reached.hpp"

namespace file_manager {

namespace fs = std::filesystem;

// The keys of file_roots.toml. save_file_root_store writes the same names by hand, so a key added
// here alone is lost at the next save.
ZV_RECORD(FileRootStore,
          opt("roots", &Self::roots),
          opt("default_allowed_roots", &Self::default_allowed_roots),
          opt("runtime_allowed_roots", &Self::runtime_allowed_roots),
          opt("protected_roots", &Self::protected_roots),
          opt("allow_all_directories", &Self::allow_all_directories),
          opt("runtime_writable_roots", &Self::runtime_writable_roots),
          opt("runtime_command_folders", &Self::runtime_command_folders))

namespace {

constexpr std::string_view kSettingsHint = "请前往 设置 > 文件权限";


// Resolves links through the file system, so the whole path must exist. realpath needs room for
// PATH_MAX bytes in a buffer the caller hands it.
core::Result<fs::path> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr)
    return core::fail(fmt::format("解析路径失败 {}: {}", core::path_display_string(p), core::errno_text(errno)));
  return fs::path(buf);
}

// Only puts the current directory in front of a relative path; ".", ".." and links stay in the
// result for the caller to deal with.
core::Result<fs::path> make_absolute(const fs::path& p) {
  if (p.is_absolute()) return p;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return core::fail(fmt::format("获取当前目录失败: {}", ec.message()));
  return cwd / p;
}

// Lexical normalisation: "." dropped, ".." removes the last kept name (no effect at the root).
fs::path lexical_normal(const fs::path& abs) {
  // Works on the text alone and follows no link: "/a/./b/../c" becomes "/a/c", and a path that
  // does not exist is handled like one that does.
  fs::path out = abs.root_path();
  std::vector<std::string> parts;
  for (const auto& c : abs.relative_path()) {
    const std::string s = c.string();
    // A trailing slash shows up as an empty last component, so "/a/b/" and "/a/b" come out the
    // same.
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  for (const auto& s : parts) out /= s;
  return out;
}

// No stamp when the file cannot be looked at. Two such answers compare equal, so the roots of an
// absent file are cached as well.
std::optional<fs::file_time_type> file_modified_stamp(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// The last reading of the stored roots, its fields guarded by `mu`. Grants of this run are never
// in it; load_effective_file_roots adds them to its own copy.
struct RootsCache {
  std::shared_mutex mu;
  bool filled = false;
  fs::path path;  // a cache of another file (another data folder) is no cache
  std::optional<fs::file_time_type> stamp;
  EffectiveFileRoots roots;
  // Counts the edits made here: a load that read the file before one of them keeps nothing.
  std::uint64_t generation = 0;
};

RootsCache& roots_cache() {
  static RootsCache c;
  return c;
}

// After an edit: the next load reads the file again.
void forget_cached_roots() {
  // The count rises even when nothing was cached: a load that is reading the file right now must
  // still find that its reading is out of date.
  auto& c = roots_cache();
  std::unique_lock lock(c.mu);
  c.filled = false;
  c.roots = {};
  ++c.generation;
}

// Held around every read-change-write of file_roots.toml.
std::mutex& writer_lock() {
  // Not recursive, so code that holds it must not call edit_file_roots or load_stored_file_roots.
  // Where the cache's mutex is needed as well, this one is taken first.
  static std::mutex m;
  return m;
}

// The grants kept for this run alone (RootKept::ThisRun).
struct RuntimeRoots {
  std::mutex mu;
  std::vector<fs::path> roots;
  std::vector<fs::path> writable;  // those of `roots` granted for writing
  std::vector<fs::path> command_folders;  // those granted as a command's working folder
};

RuntimeRoots& runtime_roots() {
  static RuntimeRoots r;
  return r;
}

// One list of the file's run-time grants with this run's own of the same list added, less those
// an allowed root already equals.
void add_run_roots(std::vector<fs::path>& out, const std::vector<fs::path>& allowed, std::vector<fs::path> RuntimeRoots::*list) {
  auto& r = runtime_roots();
  std::lock_guard lock(r.mu);
  // Only an equal allowed root keeps a grant out; a grant below an allowed root is still added.
  for (const auto& p : r.*list)
    if (std::none_of(allowed.begin(), allowed.end(), [&](const fs::path& q) { return paths_equal(p, q); }))
      push_unique_root(out, p);
}

// Never fails: a path that cannot be resolved is cleaned as text, so the comparisons with the
// home, data and settings folders still have something to work on.
fs::path canonical_or_lexical(const fs::path& p) {
  auto c = canonicalize_path_or_ancestor(p);
  return c ? *c : lexical_normal(p);
}

// The data folder itself and the folders above it fall to the first test, everything below it to
// the second.
bool too_broad_to_grant(const fs::path& canonical) { return is_too_broad_root(canonical) || is_inside_program_data(canonical); }

// One stored list: valid entries in canonical display form, first appearance kept; entries that
// do not resolve stay as written (once) so that no stored root is ever rewritten away.
struct NormalizedList {
  // `effective` is what the access decision uses, `stored` is what goes back into the file; an
  // entry that does not resolve may stand in the second alone.
  std::vector<fs::path> effective;
  std::vector<std::string> stored;
};

// `keep_missing_lexically` is set for the protected roots: a folder that does not exist yet is
// protected from the moment it appears. A missing allowed root stays in the file but grants
// nothing meanwhile.
NormalizedList normalize_root_list(const std::vector<std::string>& list, bool keep_missing_lexically) {
  NormalizedList out;
  std::vector<fs::path> stored_paths;
  for (const auto& entry : list) {
    auto v = validate_existing_directory(entry);
    if (v) {
      fs::path p(*v);
      // Two spellings of one folder, say through a link and directly, have the same canonical path
      // by now, and only the first is stored.
      if (std::none_of(stored_paths.begin(), stored_paths.end(), [&](const fs::path& q) { return paths_equal(p, q); })) {
        stored_paths.push_back(p);
        out.stored.push_back(*v);
      }
      push_unique_root(out.effective, p);
      continue;
    }
    // Compared as plain text, since an entry that did not validate has no canonical path to
    // compare by.
    if (std::find(out.stored.begin(), out.stored.end(), entry) == out.stored.end()) out.stored.push_back(entry);
    if (keep_missing_lexically) {
      if (auto abs = resolve_file_manager_path(entry)) push_unique_root(out.effective, lexical_normal(*abs));
    }
  }
  return out;
}

// The stored run-time lists in their normal form (normalize_file_root_store says which entries
// stay), and the paths they grant.
struct RuntimeLists {
  std::vector<fs::path> roots, writable, command_folders;
};

// Applies the same cleaning to the three run-time lists, each with its own condition for staying,
// and sets `changed` if one of them came out different. It never clears `changed`, which may
// already be set by the caller.
RuntimeLists normalize_runtime_lists(FileRootStore& store, const std::vector<fs::path>& allowed, bool& changed) {
  RuntimeLists out;
  const auto normal = [&](const std::vector<std::string>& list, const std::function<bool(const fs::path&)>& keep) {
    std::vector<fs::path> paths;
    std::vector<std::string> texts;
    for (const auto& entry : list) {
      // Absolute, or from the home: a relative text would grant wherever the program was started.
      const std::string_view t = core::trim(entry);
      if (!t.starts_with('/') && t != "~" && !t.starts_with("~/")) continue;
      auto abs = resolve_file_manager_path(entry);
      if (!abs) continue;
      // Cleaned as text, without a look at the disk: a grant whose folder is missing for now
      // stays, and a folder later replaced by a link does not carry the grant over to the link's
      // target.
      const fs::path p = lexical_normal(*abs);
      // An entry refused here leaves the file too, so a "/" written into the list by hand
      // disappears at the next rewrite.
      if (too_broad_to_grant(p) || !keep(p)) continue;
      if (std::any_of(paths.begin(), paths.end(), [&](const fs::path& q) { return paths_equal(p, q); })) continue;
      paths.push_back(p);
      texts.push_back(core::path_display_string(p));
    }
    return std::pair{std::move(paths), std::move(texts)};
  };
  // Reports a change only for a real difference; otherwise each load of a file already in normal
  // form would write it again.
  const auto store_list = [&](std::vector<std::string>& field, std::vector<std::string> value) {
    if (field != value) {
      field = std::move(value);
      changed = true;
    }
  };
  // The roots come first because the conditions of the two lists below are tested against this
  // result.
  auto [roots, root_texts] = normal(store.runtime_allowed_roots, [&](const fs::path& p) {
    return std::none_of(allowed.begin(), allowed.end(), [&](const fs::path& q) { return paths_equal(p, q); });
  });
  // A writable entry must equal a run-time root; lying inside one is not enough. With the roots
  // {/a}, a writable /a/b is dropped.
  auto [writable, writable_texts] = normal(store.runtime_writable_roots, [&](const fs::path& p) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& q) { return paths_equal(p, q); });
  });
  // A command folder may lie anywhere below a run-time root, and goes when the last root above it
  // goes.
  auto [folders, folder_texts] = normal(store.runtime_command_folders, [&](const fs::path& p) { return path_within_roots(p, roots); });
  store_list(store.runtime_allowed_roots, std::move(root_texts));
  store_list(store.runtime_writable_roots, std::move(writable_texts));
  store_list(store.runtime_command_folders, std::move(folder_texts));
  // Moved out only now, as the conditions above still read `roots`.
  out.roots = std::move(roots);
  out.writable = std::move(writable);
  out.command_folders = std::move(folders);
  return out;
}

// No entry gives "key = []", one stays on the same line, and several get a line each with a
// trailing comma, which TOML allows in arrays.
void append_toml_array(std::string& out, std::string_view key, const std::vector<std::string>& list) {
  out += key;
  out += " = [";
  if (list.size() == 1) {
    out += core::json_quote(list[0]);
  } else if (list.size() > 1) {
    out += "\n";
    for (const auto& e : list) out += "    " + core::json_quote(e) + ",\n";
  }
  out += "]\n";
}

}  // namespace

std::filesystem::path file_roots_path() { return core::settings_dir() / "file_roots.toml"; }

core::Result<FileRootStore> load_file_root_store() {
  const fs::path path = file_roots_path();
  core::sweep_stale_temp_files_once(path.parent_path());
  auto text = core::read_store_file(path);
  if (!text) return core::with_context(core::underlying(text.error()), "读取目录配置失败 {}: {}", core::path_display_string(path));
  // Having no text is not an error: it gives an empty store, from which an edit can write the
  // first file.
  if (!*text) return FileRootStore{};
  // The inner function gives ZV_TRY something to return from, so a syntax error and a value of the
  // wrong type both reach the one report below.
  auto store = [&]() -> core::Result<FileRootStore> {
    ZV_TRY(doc, core::parse_toml(**text));
    return core::from_json<FileRootStore>(*doc);
  }();
  // A broken file is an error, never an empty store. edit_file_roots stops on it before saving, so
  // the user's text is not replaced by a nearly empty list.
  if (!store) {
    core::log::broken_store(kTarget, "解析目录配置失败", core::path_display_string(path), store.error().message);
    return core::with_context(store.error(), "解析目录配置失败 {}: {}", core::path_display_string(path));
  }
  return std::move(*store);
}

// Brings the store into the form it is saved in and derives the roots in force from it. The flag
// tells whether the store was altered and so differs from the file it was read from.
std::pair<EffectiveFileRoots, bool> normalize_file_root_store(FileRootStore& store) {
  bool changed = false;
  // A file that has only `roots` gets them as its default list: roots = ["/a"] alone allows /a.
  // Once the default list has an entry, `roots` is just a copy of it.
  if (store.default_allowed_roots.empty() && !store.roots.empty()) {
    store.default_allowed_roots = store.roots;
    changed = true;
  }
  auto allowed = normalize_root_list(store.default_allowed_roots, false);
  auto protect = normalize_root_list(store.protected_roots, true);
  auto store_list = [&](std::vector<std::string>& field, std::vector<std::string> value) {
    if (field != value) {
      field = std::move(value);
      changed = true;
    }
  };
  store_list(store.default_allowed_roots, allowed.stored);
  store_list(store.protected_roots, protect.stored);
  // Needs the allowed roots in force, so it comes after their list was normalised and before that
  // list is moved into `eff`.
  RuntimeLists runtime = normalize_runtime_lists(store, allowed.effective, changed);
  if (store.roots != store.default_allowed_roots) {
    store.roots = store.default_allowed_roots;
    changed = true;
  }
  EffectiveFileRoots eff;
  eff.allowed = std::move(allowed.effective);
  eff.runtime_allowed = std::move(runtime.roots);
  eff.runtime_writable = std::move(runtime.writable);
  eff.runtime_command_folders = std::move(runtime.command_folders);
  eff.protected_roots = std::move(protect.effective);
  eff.allow_all_directories = store.allow_all_directories;
  return {std::move(eff), changed};
}

// Writes the whole file anew, so comments or unknown keys in it do not survive. Each caller in
// this file holds writer_lock() from its read to this write.
core::Status save_file_root_store(const FileRootStore& store) {
  const fs::path path = file_roots_path();
  if (auto r = core::ensure_dir(path.parent_path()); !r)
    return core::with_context(core::underlying(r.error()), "创建目录配置路径失败 {}: {}", core::path_display_string(path.parent_path()));
  std::string text;
  // Both keys are written from the default list, whatever store.roots holds.
  append_toml_array(text, "roots", store.default_allowed_roots);
  append_toml_array(text, "default_allowed_roots", store.default_allowed_roots);
  append_toml_array(text, "runtime_allowed_roots", store.runtime_allowed_roots);
  append_toml_array(text, "protected_roots", store.protected_roots);
  text += fmt::format("allow_all_directories = {}\n", store.allow_all_directories ? "true" : "false");
  // The verbs after the others, and only where there are any: a file without them is read as before.
  if (!store.runtime_writable_roots.empty()) append_toml_array(text, "runtime_writable_roots", store.runtime_writable_roots);
  if (!store.runtime_command_folders.empty()) append_toml_array(text, "runtime_command_folders", store.runtime_command_folders);
  // Loads read the file without the writer lock, so it must be replaced in one step and not
  // written in place.
  if (auto r = core::write_file_atomically(path, text); !r)
    return core::with_context(core::underlying(r.error()), "写入目录配置失败 {}: {}", core::path_display_string(path));
  return {};
}

namespace {

// The stored part alone: the file's roots, cached by its stamp.
core::Result<EffectiveFileRoots> load_stored_file_roots() {
  const fs::path path = file_roots_path();
  auto& c = roots_cache();
  EffectiveFileRoots roots;
  bool cached = false;
  // The file's stamp and the edits' count as they were before the file is read: what the read
  // finds is kept under them. A stamp taken after the read would file an older reading under a
  // newer file's stamp, which an edit here or another program's write made meanwhile, and every
  // later load would get that older reading.
  const auto stamp = file_modified_stamp(path);
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(c.mu);
    generation = c.generation;
    // A differing path means the data folder has changed, and a differing stamp means somebody
    // wrote the file; either one forces a new reading.
    if (c.filled && c.path == path && c.stamp == stamp) {
      roots = c.roots;
      cached = true;
    }
  }
  if (!cached) {
    ZV_TRY(store, load_file_root_store());
    auto [normal, changed] = normalize_file_root_store(*store);
    roots = std::move(normal);
    if (changed) {
      // Rewritten under the writer lock from a fresh read, so a concurrent edit is never lost.
      std::lock_guard writer(writer_lock());
      // Should this second read fail, the roots of the first one stand.
      if (auto again = load_file_root_store()) {
        auto [fresh, still_changed] = normalize_file_root_store(*again);
        if (still_changed) (void)save_file_root_store(*again);  // the normalised roots count either way
        roots = std::move(fresh);
      }
    }
    std::unique_lock lock(c.mu);
    // If the load noted count 4 and an edit has raised it to 5, the reading may predate that edit:
    // it is returned to this caller but not kept. After a rewrite above, the stamp kept is the
    // older one, so the next load normally reads the file once more.
    if (c.generation == generation) {
      c.filled = true;
      c.path = path;
      c.stamp = stamp;
      c.roots = roots;
    }
  }
  return roots;
}

}  // namespace

// This run's grants are put on top of the cached part at each call, so adding or removing one
// takes effect without the cache being dropped.
core::Result<EffectiveFileRoots> load_effective_file_roots() {
  ZV_TRY(stored, load_stored_file_roots());
  EffectiveFileRoots roots = std::move(*stored);
  add_run_roots(roots.runtime_allowed, roots.allowed, &RuntimeRoots::roots);
  add_run_roots(roots.runtime_writable, roots.allowed, &RuntimeRoots::writable);
  add_run_roots(roots.runtime_command_folders, roots.allowed, &RuntimeRoots::command_folders);
  return roots;
}

// Read, change and save happen under one hold of the writer lock, so two edits cannot overwrite
// each other. `change` runs inside it and must not start another edit; when it fails, its changes
// are not saved.
core::Status edit_file_roots(const std::function<core::Status(FileRootStore&)>& change) {
  std::lock_guard writer(writer_lock());
  ZV_TRY(store, load_file_root_store());
  if (normalize_file_root_store(*store).second) (void)save_file_root_store(*store);  // kept even when the change fails
  ZV_CHECK(change(*store));
  // Without this a change that empties the default list would be undone: the normalising below
  // would find the old `roots` and copy them back.
  store->roots = store->default_allowed_roots;
  // The change's lists in their normal form: a run-time root that became an allowed one leaves
  // the run-time list, and its verbs go with it.
  (void)normalize_file_root_store(*store);
  ZV_CHECK(save_file_root_store(*store));
  // Comes after the save: dropped earlier, a load in between could read the old file and keep it
  // under the new count.
  forget_cached_roots();
  return {};
}

std::vector<std::filesystem::path> runtime_allowed_roots() {
  if (auto roots = load_effective_file_roots()) return std::move(roots->runtime_allowed);
  // A file that cannot be read grants nothing of its own.
  std::vector<fs::path> out;
  // With no allowed roots to compare against, each grant of this run is returned.
  add_run_roots(out, {}, &RuntimeRoots::roots);
  return out;
}

namespace {

// Compares the names of the paths, so "/a/b/" in the list holds /a/b.
bool holds_text(const std::vector<std::string>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return paths_equal(s, p); });
}

void push_unique_text(std::vector<std::string>& list, const fs::path& p) {
  if (!holds_text(list, p)) list.push_back(core::path_display_string(p));
}

}  // namespace

// Records a grant in the file or for this run alone. The tests run from refusal to record:
// protected folders first, then what is allowed or granted already, then folders too broad to
// grant. A repeated grant succeeds without adding anything.
core::Status grant_runtime_allowed_root(const std::filesystem::path& root, RuntimeRootAccess access, bool command_folder,
                                        RootKept kept) {
  ZV_TRY(canon, canonicalize_path_or_ancestor(root));
  ZV_TRY(stored, load_stored_file_roots());
  ZV_TRY(roots, load_effective_file_roots());
  std::vector<fs::path> guarded = builtin_protected_roots();
  for (const auto& p : roots->protected_roots) push_unique_root(guarded, p);
  if (path_within_roots(*canon, guarded))
    return core::fail(fmt::format("已拒绝：{} 位于受保护目录内，无法执行操作（{}）", core::path_display_string(*canon), kSettingsHint));
  const bool write = access == RuntimeRootAccess::Write;
  // An allowed root already admits reading and writing, so nothing is noted, not even a command
  // folder.
  if (path_within_roots(*canon, roots->allowed)) return {};
  // Judged by the kind of access wanted: a folder granted for reading does not cover a write to
  // it.
  const bool covered = path_within_roots(*canon, write ? roots->runtime_writable : roots->runtime_allowed);
  if (!covered && too_broad_to_grant(*canon))
    return core::fail(fmt::format("不能临时授权根目录、用户主目录或数据目录: {}", core::path_display_string(*canon)));
  // Covered by a grant of this run alone: the note goes where that grant is.
  const bool in_file = kept == RootKept::InFile &&
                       (!covered || path_within_roots(*canon, write ? stored->runtime_writable : stored->runtime_allowed));
  // The file keeps a command folder only below a stored run-time root. One covered just by a grant
  // of this run would be dropped by the next normalising, so it goes to the run's own list further
  // down.
  if (in_file) {
    if (covered && !command_folder) return {};
    return edit_file_roots([&](FileRootStore& s) {
      // A folder read before and now written (or one inside it) is a root of its own for writing.
      if (!covered) push_unique_text(s.runtime_allowed_roots, *canon);
      // The path goes into both lists, since a writable entry that is no root itself is dropped.
      // With /p granted for reading, a write grant for /p/src leaves the roots {/p, /p/src} and
      // the writable list {/p/src}.
      if (!covered && write) push_unique_text(s.runtime_writable_roots, *canon);
      if (command_folder) push_unique_text(s.runtime_command_folders, *canon);
      return core::Status{};
    });
  }
  auto& r = runtime_roots();
  std::lock_guard lock(r.mu);
  if (!covered) push_unique_root(r.roots, *canon);
  if (!covered && write) push_unique_root(r.writable, *canon);
  if (command_folder) push_unique_root(r.command_folders, *canon);
  return {};
}

core::Status remove_runtime_allowed_root(const std::filesystem::path& root) {
  {
    auto& r = runtime_roots();
    std::lock_guard lock(r.mu);
    // Only the very same folder is taken out: removing /a/b leaves a grant of /a, and with it
    // access to /a/b.
    std::erase_if(r.roots, [&](const fs::path& p) { return paths_equal(p, root); });
    std::erase_if(r.writable, [&](const fs::path& p) { return paths_equal(p, root); });
    std::erase_if(r.command_folders, [&](const fs::path& p) { return paths_equal(p, root); });
  }
  ZV_TRY(stored, load_stored_file_roots());
  // Spares the file a rewrite when no stored grant can match. The test is wider than the removal:
  // for /a/b below a stored /a the edit runs, yet no entry is equal and none is erased.
  if (!path_within_roots(root, stored->runtime_allowed) && !path_within_roots(root, stored->runtime_command_folders)) return {};
  return edit_file_roots([&](FileRootStore& s) {
    // The normalising at the end of the edit finishes the job: with /a gone, a command folder /a/b
    // goes too unless another run-time root contains it.
    for (auto* list : {&s.runtime_allowed_roots, &s.runtime_writable_roots, &s.runtime_command_folders})
      std::erase_if(*list, [&](const std::string& p) { return paths_equal(p, root); });
    return core::Status{};
  });
}

core::Status clear_runtime_allowed_roots() {
  // Done before the file is touched, so this run's grants are gone even if reading or saving the
  // file fails.
  forget_runtime_roots_of_run();
  std::lock_guard writer(writer_lock());
  ZV_TRY(store, load_file_root_store());
  // Looks at the lists as they were read; when all three are empty the file is left untouched.
  if (store->runtime_allowed_roots.empty() && store->runtime_writable_roots.empty() && store->runtime_command_folders.empty())
    return {};
  (void)normalize_file_root_store(*store);
  store->runtime_allowed_roots.clear();
  store->runtime_writable_roots.clear();
  store->runtime_command_folders.clear();
  ZV_CHECK(save_file_root_store(*store));
  forget_cached_roots();
  return {};
}

void forget_runtime_roots_of_run() {
  {
    // The inner scope releases this mutex before the cache's one is taken.
    auto& r = runtime_roots();
    std::lock_guard lock(r.mu);
    r.roots.clear();
    r.writable.clear();
    r.command_folders.clear();
  }
  forget_cached_roots();
}

// Broad means the root folder, or a folder that is or contains the home or the data folder. With
// the home at /home/u, both /home and /home/u are too broad while /home/u/work is not.
bool is_too_broad_root(const std::filesystem::path& canonical) {
  if (canonical == canonical.root_path()) return true;
  for (const fs::path& keep : {canonical_or_lexical(core::home_dir()), canonical_or_lexical(core::data_dir())})
    if (path_within_roots(keep, {canonical})) return true;
  return false;
}

// Strictly below the data folder; the folder itself does not count, unlike in
// is_program_data_path.
bool is_inside_program_data(const std::filesystem::path& canonical) {
  const fs::path data = canonical_or_lexical(core::data_dir());
  return !paths_equal(canonical, data) && path_within_roots(canonical, {data});
}

bool is_program_data_path(const std::filesystem::path& canonical) {
  return path_within_roots(canonical, {canonical_or_lexical(core::data_dir())});
}

// Holds whatever file_roots.toml says, so the file that decides about access cannot be reached
// through a root it grants.
std::vector<std::filesystem::path> builtin_protected_roots() { return {canonical_or_lexical(core::settings_dir())}; }

std::vector<std::filesystem::path> add_builtin_allowed_roots() {
  const fs::path work = core::work_root_dir();
  std::vector<fs::path> out;
  for (const fs::path& p : {work / "workspace", work / "memory", work / "soul.md", work / "img" / "chat"}) {
    fs::path q = p;
    if (auto abs = make_absolute(p)) q = *abs;
    // Requests are compared by their real path, so an existing place has to be resolved as well or
    // a link in it would keep it from matching. A missing place, or a link that leads nowhere,
    // keeps its absolute text.
    if (core::exists_no_follow(q)) {
      if (auto r = real_path(q)) q = *r;
    }
    push_unique_root(out, q);
  }
  return out;
}

core::Result<std::filesystem::path> resolve_file_manager_path(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty()) return core::fail("路径不能为空");
  fs::path p;
  // Only "~" alone and "~/" stand for the home; "~name" is taken as an ordinary name below the
  // current directory.
  if (t == "~" || t.starts_with("~/")) {
    fs::path home = core::home_dir();
    if (home.empty()) return core::fail("无法获取用户目录");
    p = t == "~" ? home : home / std::string(t.substr(2));
  } else {
    p = fs::path(std::string(t));
  }
  return make_absolute(p);
}

core::Result<std::filesystem::path> canonicalize_path_or_ancestor(const std::filesystem::path& path) {
  // Through descriptors: the existing part is the real path of the folder reached, read back from
  // its descriptor, never a text put together from look-ups a swap could fall between.
  ZV_TRY(reached, reach_path(path, LastLink::Follow));
  return reached->place();
}

core::Result<std::filesystem::path> canonicalize_existing_path(const std::filesystem::path& path) {
  return canonicalize_path_or_ancestor(path);
}

core::Result<std::filesystem::path> canonical_entry_path(const std::filesystem::path& path) {
  ZV_TRY(reached, reach_path(path, LastLink::Keep));
  return reached->place();
}

// Climbs on whatever error stat gives, and a link without a target counts as missing. With only /a
// on disk, /a/b/c gives /a.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  fs::path p = path;
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return p;
    // The parent of "/" is "/" itself, which would otherwise keep the loop going for good.
    if (!p.has_parent_path() || p.parent_path() == p) return p;
    p = p.parent_path();
  }
}

// A folder is suggested as it is; for a file or a missing path its folder is. Where that folder is
// too broad, as for a file directly in the home, the path itself is suggested.
std::filesystem::path suggest_authorization_root(const std::filesystem::path& canonical) {
  std::error_code ec;
  auto st = fs::status(canonical, ec);
  if (!ec && fs::is_directory(st)) return canonical;
  const fs::path folder = canonical.has_parent_path() ? canonical.parent_path() : canonical;
  return too_broad_to_grant(folder) ? canonical : folder;
}

namespace {

// The next name of `s` from `at` on ("" and "." are no names).
bool next_name(std::string_view s, std::size_t& at, std::string_view& name) {
  // After the last name `at` may stand one past the end of the text, so the loop tests with "less
  // than". "/a//b/" yields "a", then "b", then false.
  while (at < s.size()) {
    std::size_t end = s.find('/', at);
    if (end == std::string_view::npos) end = s.size();
    name = s.substr(at, end - at);
    at = end + 1;
    if (!name.empty() && name != ".") return true;
  }
  return false;
}

// Whether the names of `lead` begin those of `path` (are all of them, with `whole`), without
// making either's list.
bool names_lead(std::string_view lead, std::string_view path, bool whole) {
  std::size_t i = 0, j = 0;
  std::string_view a, b;
  for (;;) {
    // `lead` is used up: its names begin `path`, and with `whole` the paths are equal only if
    // `path` has no name left either.
    if (!next_name(lead, i, a)) return !whole || !next_name(path, j, b);
    // Whole names are compared, so /a/b does not lead /a/bc, as a plain comparison of the text's
    // beginning would have it.
    if (!next_name(path, j, b) || a != b) return false;
  }
}

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  // The names alone cannot tell "/a" from "a".
  if (a.is_absolute() != b.is_absolute()) return false;
  return names_lead(a.native(), b.native(), true);
}

// A root is within itself, and "/" contains every absolute path. ".." is compared like any other
// name, so a path used for an access decision has to be canonical beforehand.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  return root.is_absolute() == path.is_absolute() && names_lead(root.native(), path.native(), false);
}

bool path_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const std::filesystem::path& root) { return path_within(path, root); });
}

void push_unique_root(std::vector<std::filesystem::path>& list, const std::filesystem::path& path) {
  // Equality alone counts: a path below a listed one is still added.
  for (const auto& p : list)
    if (paths_equal(p, path)) return;
  list.push_back(path);
}

core::Result<std::string> validate_existing_directory(std::string_view text) {
  ZV_TRY(resolved, resolve_file_manager_path(text));
  struct stat st{};
  // Existence needs its own test, because canonicalize_path_or_ancestor also accepts a path whose
  // end is missing.
  if (::stat(resolved->c_str(), &st) != 0) return core::fail(fmt::format("目录不存在: {}", core::path_display_string(*resolved)));
  auto canon = canonicalize_path_or_ancestor(*resolved);
  if (!canon) return core::with_context(canon.error(), "解析目录失败 {}: {}", core::path_display_string(*resolved));
  if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return core::fail(fmt::format("不是目录: {}", canon->string()));
  return core::path_display_string(*canon);
}

core::Result<FileAccessDecision> check_path_access(const std::filesystem::path& path, RuntimeRootAccess want) {
  ZV_TRY(canon, canonicalize_path_or_ancestor(path));
  return decide_path_access(*canon, want);
}

// `real` must be canonical already, since the roots are compared with it name by name and no link
// is looked up here.
core::Result<FileAccessDecision> decide_path_access(const std::filesystem::path& real, RuntimeRootAccess want) {
  ZV_TRY(roots, load_effective_file_roots());
  FileAccessDecision d;
  // Comes before the switch that allows all directories, so a protected folder stays closed even
  // with that switch on.
  if (path_within_roots(real, roots->protected_roots) || path_within_roots(real, builtin_protected_roots())) {
    d.kind = FileAccessDecision::Kind::Denied;
    d.message = fmt::format("已拒绝：{} 位于受保护目录内，无法执行操作（{}）", core::path_display_string(real), kSettingsHint);
    return d;
  }
  if (roots->allow_all_directories) return d;
  std::vector<fs::path> allowed;
  for (const auto& p : roots->allowed) push_unique_root(allowed, p);
  // A root granted for a read admits no write: a write there asks, and its approval grants it.
  for (const auto& p : want == RuntimeRootAccess::Write ? roots->runtime_writable : roots->runtime_allowed)
    push_unique_root(allowed, p);
  for (const auto& p : add_builtin_allowed_roots()) push_unique_root(allowed, p);
  if (path_within_roots(real, allowed)) return d;
  // Nothing was refused yet: the path and a folder to authorise go back for the caller to ask
  // about.
  d.kind = FileAccessDecision::Kind::NeedsConfirmation;
  d.path = real;
  d.suggested_root = suggest_authorization_root(real);
  return d;
}

namespace {

core::Status required(const FileAccessDecision& d) {
  switch (d.kind) {
    case FileAccessDecision::Kind::Allowed: return {};
    case FileAccessDecision::Kind::Denied: return core::fail(d.message);
    case FileAccessDecision::Kind::NeedsConfirmation:
      // The kind of this error lets a caller tell a missing approval, which can still be given,
      // from a protected folder.
      return core::fail(fmt::format("未授权：{} 不在默认授权目录内，请在执行时手动确认，或{}", core::path_display_string(d.path), kSettingsHint),
                        core::ErrorKind::not_authorized);
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return {};
}

}  // namespace

core::Status require_path_access(const std::filesystem::path& path) {
  ZV_TRY(d, check_path_access(path));
  return required(*d);
}

// For a place that was already resolved: no text is looked up again, so the answer concerns the
// very path given.
core::Status require_place_access(const std::filesystem::path& real) {
  ZV_TRY(d, decide_path_access(real));
  return required(*d);
}

core::Result<std::vector<std::filesystem::path>> collect_attachment_roots(
    const std::optional<std::filesystem::path>& extra_root) {
  auto roots = load_effective_file_roots();
  if (!roots) return core::with_context(roots.error(), "读取授权目录失败: {}");
  std::vector<fs::path> out;
  for (const auto& p : roots->allowed) push_unique_root(out, p);
  // The read grants are enough here; the writable list is not consulted.
  for (const auto& p : roots->runtime_allowed) push_unique_root(out, p);
  for (const auto& p : add_builtin_allowed_roots()) push_unique_root(out, p);
  if (extra_root) {
    auto c = canonicalize_path_or_ancestor(*extra_root);
    // An extra root that cannot be resolved is not an error and goes into the list unresolved.
    push_unique_root(out, c ? *c : core::strip_verbatim_prefix(*extra_root));
  }
  return out;
}

}  // namespace file_manager
