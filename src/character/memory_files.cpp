/*
 * Keeps each role's soul and memory as text files in its folder, and gives the paths, the creation
 * of missing files, the memory entries and a process-wide text cache. Ids are checked when a path
 * is built, and slugs are normalized and checked before they name a file. Loading, writing or
 * listing entries first makes sure that the role's files exist. The cache compares a file's stamp
 * on each read, so a change made outside the program is noticed, and one mutex guards its state.
 */
#include "character/memory_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "character/souls.hpp"
#include "character/text.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"

namespace character {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSlugBytes = 200;  // slug + ".md" stays well inside one file name
constexpr const char* kInvalidSlug = "无效的记忆 slug";

// Prefers the bare cause, since callers put their own context in front of it.
std::string cause_of(const core::Error& e) { return e.cause.empty() ? e.message : e.cause; }

// 0 when the path exists, else the errno of lstat.
int lstat_errno(const fs::path& p, struct stat* st = nullptr) {
  // lstat looks at the link itself, so a dangling link counts as existing and is not taken for a
  // missing file.
  struct stat local {};
  if (::lstat(p.c_str(), st ? st : &local) == 0) return 0;
  return errno;
}

// Turns a missing file into an ENOENT error and refuses invalid UTF-8, so callers have one kind of
// failure and the text they get is valid.
core::Result<std::string> read_utf8(const fs::path& p) {
  auto r = core::read_store_file(p);
  if (!r) return std::unexpected(core::underlying(r.error()));
  if (!*r) return core::fail(core::errno_text(ENOENT));
  if (!core::is_valid_utf8(**r)) return core::fail("stream did not contain valid UTF-8");
  return std::move(**r);
}

// Checks the slug after normalizing, so "INDEX" and " index " are caught as well. "index" is
// reserved because its file would be the index itself.
core::Result<std::string> checked_slug(std::string_view slug) {
  std::string s = normalize_memory_slug(slug);
  if (s.empty() || s == "index" || s.size() > kMaxSlugBytes) return core::fail(kInvalidSlug);
  return s;
}

// Moves an old memory.md to memory/index.md, and only while nothing exists at memory/, so an index
// already there is not overwritten. Failures are printed and not returned. The old file is removed
// last, after the new one is written, so its text is not lost when a step fails.
void migrate_legacy_memory(std::string_view id, const fs::path& dir, const fs::path& memory_dir) {
  const fs::path legacy = dir / "memory.md";
  if (!regular_file_at(legacy) || lstat_errno(memory_dir) != ENOENT) return;
  if (auto r = core::ensure_dir(memory_dir); !r) {
    std::fprintf(stderr, "迁移记忆：创建 memory/ 目录失败 (%.*s): %s\n", static_cast<int>(id.size()), id.data(),
                 cause_of(r.error()).c_str());
    return;
  }
  auto text = read_utf8(legacy);
  if (!text) {
    std::fprintf(stderr, "迁移记忆：读取旧 memory.md 失败 (%.*s): %s\n", static_cast<int>(id.size()), id.data(),
                 text.error().message.c_str());
    return;
  }
  if (auto r = core::write_file_atomically(memory_dir / "index.md", *text); !r) {
    std::fprintf(stderr, "迁移记忆：写入 index.md 失败 (%.*s): %s\n", static_cast<int>(id.size()), id.data(),
                 cause_of(r.error()).c_str());
    return;
  }
  ::unlink(legacy.c_str());
}

}  // namespace

fs::path characters_root_dir() { return core::characters_dir(); }

// The other path functions that take an id build on this one, so its check covers them too. A bad
// id gets the message of an unknown role.
core::Result<fs::path> character_dir(std::string_view id) {
  if (!is_safe_id(id)) return core::fail(fmt::format("聊天对象未找到: {}", id));
  return characters_root_dir() / std::string(id);
}

core::Result<fs::path> character_memory_dir(std::string_view id) {
  auto d = character_dir(id);
  if (!d) return d;
  return *d / "memory";
}

core::Result<fs::path> character_soul_path(std::string_view id) {
  auto d = character_dir(id);
  if (!d) return d;
  return *d / "soul.md";
}

core::Result<fs::path> character_memory_index_path(std::string_view id) {
  auto d = character_memory_dir(id);
  if (!d) return d;
  return *d / "index.md";
}

// Puts the slug into the name unchecked: callers pass one that checked_slug gave back.
core::Result<fs::path> character_memory_detail_path(std::string_view id, std::string_view slug) {
  auto d = character_memory_dir(id);
  if (!d) return d;
  return *d / fmt::format("{}.md", slug);
}

// Each character that is not kept becomes one hyphen, however many bytes it has, and neighbouring
// hyphens are not merged: "a  b" gives "a--b". Hyphens at the ends are cut, and an empty result
// means there was nothing to keep. Normalizing a result again changes nothing, which the listing
// relies on.
std::string normalize_memory_slug(std::string_view text) {
  const std::string lower = core::unicode_lower(core::trim(text));
  std::string out;
  out.reserve(lower.size());
  for (std::string_view ch : split_chars(lower)) {
    const char c = ch[0];
    const bool keep = ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '_');
    out += keep ? c : '-';
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Creates what is missing and leaves existing files alone, so it can run before every access. The
// order matters: the migration has to come before memory/ is made, because it acts only while that
// folder does not exist.
core::Status ensure_character_memory_files(std::string_view id) {
  ZV_TRY(dir, character_dir(id));
  if (auto r = core::ensure_dir(*dir); !r) return core::fail(fmt::format("创建角色目录失败: {}", cause_of(r.error())));

  const fs::path soul = *dir / "soul.md";
  // Only a soul that does not exist gets the default text. An empty one was saved that way and
  // stays empty.
  if (const int err = lstat_errno(soul); err == ENOENT) {
    if (auto r = core::write_file_atomically(soul, default_soul_for(id)); !r)
      return core::fail(fmt::format("创建 soul.md 失败: {}", cause_of(r.error())));
  } else if (err != 0) {
    return core::fail(fmt::format("创建 soul.md 失败: {}", core::errno_text(err)));
  }

  const fs::path memory_dir = *dir / "memory";
  migrate_legacy_memory(id, *dir, memory_dir);
  if (auto r = core::ensure_dir(memory_dir); !r)
    return core::fail(fmt::format("创建 memory/ 目录失败: {}", cause_of(r.error())));

  const fs::path index = memory_dir / "index.md";
  if (lstat_errno(index) == ENOENT) {
    // O_EXCL creates the file without ever truncating one. EEXIST means that it appeared since the
    // check above, which is just as good.
    const core::UniqueFd fd(::open(index.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
      return core::fail(fmt::format("创建 memory/index.md 失败: {}", core::errno_text(errno)));
  }
  return {};
}

core::Result<std::string> load_character_memory_detail(std::string_view id, std::string_view slug) {
  // The slug is checked first, so a bad one does not create the role's files.
  ZV_TRY(s, checked_slug(slug));
  ZV_CHECK(ensure_character_memory_files(id));
  ZV_TRY(path, character_memory_detail_path(id, *s));
  if (lstat_errno(*path) != 0) return core::fail(fmt::format("记忆条目不存在: {}", *s));
  auto text = read_utf8(*path);
  if (!text) return core::with_context(text.error(), "读取记忆条目 {} 失败: {}", *s);
  return text;
}

core::Status write_character_memory_detail(std::string_view id, std::string_view slug, std::string_view content) {
  ZV_TRY(s, checked_slug(slug));
  if (auto r = ensure_character_memory_files(id); !r) return r;
  ZV_TRY(path, character_memory_detail_path(id, *s));
  // The text also goes into the cache, stamped with the new file's times.
  return write_text_file_cached(*path, std::string(content));
}

// Does not create the role's files, and a missing entry counts as deleted, whether it is gone at
// the check or vanishes before the unlink.
core::Status delete_character_memory_detail(std::string_view id, std::string_view slug) {
  ZV_TRY(s, checked_slug(slug));
  ZV_TRY(path, character_memory_detail_path(id, *s));
  if (lstat_errno(*path) == ENOENT) return {};
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return core::fail(fmt::format("删除记忆条目 {} 失败: {}", *s, core::errno_text(errno)));
  return {};
}

core::Result<std::vector<std::string>> list_character_memory_slugs(std::string_view id) {
  ZV_CHECK(ensure_character_memory_files(id));
  ZV_TRY(dir, character_memory_dir(id));
  auto names = core::list_dir_names(*dir);
  if (!names) {
    // Tells a folder that could not be opened from one that failed while being read.
    const char* what = names.error().is_open() ? "读取 memory/ 目录失败: {}" : "遍历 memory/ 目录失败: {}";
    return core::with_context(names.error(), fmt::runtime(what));
  }
  std::vector<std::string> out;
  for (const std::string& entry : *names) {
    const std::string_view name(entry);
    if (name.size() < 3 || !name.ends_with(".md") || name == "index.md") continue;
    const std::string stem(name.substr(0, name.size() - 3));
    // Only names that the detail commands open as they are: a listed slug always loads.
    if (stem.empty() || normalize_memory_slug(stem) != stem || stem.size() > kMaxSlugBytes) continue;
    // A folder or other object with a fitting name is not an entry.
    if (!regular_file_at(*dir / std::string(name))) continue;
    out.push_back(stem);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Without an id, or with one that is not safe as a folder name, the files of the work root are
// used instead. Nothing is created here, and a file that is missing or cannot be read leaves its
// text as default-made.
MemoryAndSoulFiles load_memory_and_soul_files(const std::optional<std::string>& id) {
  MemoryAndSoulFiles f;
  if (id && is_safe_id(*id)) {
    f.base_dir = characters_root_dir() / *id;
    f.index_path = f.base_dir / "memory" / "index.md";
    f.soul_path = f.base_dir / "soul.md";
  } else {
    f.base_dir = core::work_root_dir();
    f.index_path = f.base_dir / "memory" / "index.md";
    f.soul_path = f.base_dir / "soul.md";
  }
  if (auto r = read_text_file_cached(f.index_path); r && *r) f.index_text = std::move(**r);
  if (auto r = read_text_file_cached(f.soul_path); r && *r) f.soul_text = std::move(**r);
  return f;
}

// ---- text cache ------------------------------------------------------------------------------

namespace {

// What tells a changed file: a rewrite in place moves the change time even when the modification
// time was put back, and an atomic replace brings a new inode.
struct FileTimes {
  long long mtime_sec = 0;
  long long mtime_nsec = 0;
  long long ctime_sec = 0;
  long long ctime_nsec = 0;
  long long size = 0;
  unsigned long long inode = 0;
  unsigned long long device = 0;
  bool operator==(const FileTimes&) const = default;
};

struct CachedTextFile {
  std::string text;
  // False records that the file did not exist, so a missing file can be answered from the cache
  // too.
  bool present = false;
  // Empty when there was no file to stamp.
  std::optional<FileTimes> modified;
  std::uint64_t last_used = 0;
};

// The mutex guards both the entries and the counter.
struct TextFileCache {
  std::mutex mu;
  std::map<std::string, CachedTextFile> entries;
  std::uint64_t tick = 0;  // monotonic use counter orders entries for trimming
};

TextFileCache& text_cache() {
  static TextFileCache c;
  return c;
}

// The path's components joined by "/": "a//b" and "a/./b" meet "a/b". ".." stays, since what it
// names depends on links along the way.
std::string cache_key(const fs::path& p) {
  std::string key;
  if (p.has_root_directory()) key.push_back('/');
  for (const auto& part : p.relative_path()) {
    const std::string& s = part.native();
    // A trailing slash gives an empty last part, so "a/b/" meets "a/b" too.
    if (s.empty() || s == ".") continue;
    if (!key.empty() && key.back() != '/') key.push_back('/');
    key.append(s);
  }
  return key;
}

// Trims in batches: the 513th entry brings the cache down to 384 by dropping the 129 used longest
// ago. The gap means that the sort runs once in many inserts, not at each one past the limit. The
// caller holds the lock.
void trim_cache(TextFileCache& c) {
  if (c.entries.size() <= 512) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(c.entries.size());
  for (const auto& [k, v] : c.entries) order.emplace_back(v.last_used, k);
  std::sort(order.begin(), order.end());
  const std::size_t remove = c.entries.size() - 384;
  for (std::size_t i = 0; i < remove; ++i) c.entries.erase(order[i].second);
}

std::optional<FileTimes> stamp_of(const struct stat& st) {
  return FileTimes{st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec,
               static_cast<long long>(st.st_size),
               static_cast<unsigned long long>(st.st_ino),
               static_cast<unsigned long long>(st.st_dev)};
}

}  // namespace

// Gives the text, or an empty optional when the file does not exist; other failures are errors and
// are not cached. The file is read outside the lock, so a slow disk does not hold up other
// readers.
core::Result<std::optional<std::string>> read_text_file_cached(const fs::path& path) {
  struct stat st {};
  std::optional<FileTimes> modified;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return core::fail(fmt::format("读取文件元信息失败 {}: {}", core::path_display_string(path), core::errno_text(errno)));
  } else {
    // The stamp is taken before the read. If the file changes in between, the entry holds the
    // older stamp, and the next call sees a difference and reads again.
    modified = stamp_of(st);
  }
  const std::string key = cache_key(path);
  auto& c = text_cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.entries.find(key);
    // Two empty stamps are equal, so a file that was missing and still is missing is a hit.
    if (it != c.entries.end() && it->second.modified == modified) {
      it->second.last_used = ++c.tick;
      if (!it->second.present) return std::optional<std::string>();
      return std::optional<std::string>(it->second.text);
    }
  }
  CachedTextFile entry;
  entry.modified = modified;
  if (modified) {
    auto text = read_utf8(path);
    if (!text) return core::with_context(text.error(), "读取文件失败 {}: {}", core::path_display_string(path));
    entry.text = std::move(*text);
    entry.present = true;
  }
  std::optional<std::string> result;
  // Copied before the entry is moved into the map below.
  if (entry.present) result = entry.text;
  std::lock_guard lock(c.mu);
  entry.last_used = ++c.tick;
  c.entries.insert_or_assign(key, std::move(entry));
  trim_cache(c);
  return result;
}

// The stamp has to be taken after the write, since replacing the file gives it a new inode and new
// times.
void cache_written_text(const fs::path& path, std::string text) {
  struct stat st {};
  std::optional<FileTimes> modified;
  if (::stat(path.c_str(), &st) == 0) modified = stamp_of(st);
  auto& c = text_cache();
  std::lock_guard lock(c.mu);
  c.entries.insert_or_assign(cache_key(path), CachedTextFile{std::move(text), true, modified, ++c.tick});
  trim_cache(c);
}

core::Status write_text_file_cached(const fs::path& path, std::string text) {
  // A failed write returns before the cache is touched, so the entry for the old text stays.
  if (auto r = core::write_file_atomically(path, text); !r) return r;
  cache_written_text(path, std::move(text));
  return {};
}

std::size_t text_cache_size() {
  auto& c = text_cache();
  std::lock_guard lock(c.mu);
  return c.entries.size();
}

// Looks only for the key: an entry whose file has changed since still counts as held.
bool text_cache_holds(const fs::path& path) {
  auto& c = text_cache();
  std::lock_guard lock(c.mu);
  return c.entries.contains(cache_key(path));
}

void clear_text_cache() {
  auto& c = text_cache();
  std::lock_guard lock(c.mu);
  c.entries.clear();
}

}  // namespace character
