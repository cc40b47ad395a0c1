// Checked file operations and the file-manager commands' bodies.

#include "file_manager/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/checked_dirs.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/image_type.hpp"
#include "file_manager/reached.hpp"

namespace file_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kThumbnailLimit = 20ull * 1024 * 1024;
constexpr std::uint64_t kPreviewLimit = 2ull * 1024 * 1024;

core::Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Copies the bytes of one open file into another.
core::Status copy_bytes(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    if (n == 0) return {};
    if (auto r = core::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))); !r) return r;
  }
}

// Copies one regular file to a new entry `name` of the open folder `dir`, which must not exist yet.
core::Status copy_file_exclusive(const fs::path& source, int dir, const fs::path& name) {
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return core::fail(core::errno_text(errno));
  core::UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_EXCL, 0600));
  if (out.get() < 0) return core::fail(core::errno_text(errno));
  return copy_bytes(in.get(), out.get());
}

// The extension after the last dot of a file name (a leading dot alone does not count).
std::optional<std::string> extension_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The entry a user path names, reached through descriptors (reached.hpp), with the policy applied
// to where it lies and, for a link, to where it points. What is then done to it is done relative
// to the folder reached.
struct CheckedEntry {
  ReachedPath at;
  fs::path entry;  // where it lies
  struct stat st;  // the entry itself (a link stays a link)
};

core::Result<CheckedEntry> checked_entry(const fs::path& resolved) {
  ZV_TRY(at, reach_entry(resolved));
  const fs::path entry = at->place();
  struct stat st{};
  const bool found = at->missing.empty() && (at->name.empty() ? ::fstat(at->holder.get(), &st) == 0
                                                              : ::fstatat(at->holder.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
  if (!found) return core::fail(fmt::format("路径不存在: {}", core::path_display_string(resolved)));
  if (S_ISLNK(st.st_mode)) ZV_CHECK(require_path_access(entry));  // where it leads
  ZV_CHECK(require_place_access(entry));
  return CheckedEntry{std::move(*at), entry, st};
}

// The folder an operation makes something in: allowed by the policy as its path names it, then
// reached and judged again where it really is; the name is made relative to that folder.
core::Result<ReachedFolder> checked_folder(std::string_view dir_text) {
  ZV_TRY(dir, check_parent_directory_access(dir_text));
  auto folder = reach_folder(fs::path(*dir));
  if (!folder) return core::fail(fmt::format("目录不存在: {}", *dir));
  ZV_CHECK(require_place_access(folder->path));
  return folder;
}

}  // namespace

core::Result<std::string> validate_entry_name(std::string_view name) {
  std::string_view t = core::trim(name);
  if (t.empty()) return core::fail("名称不能为空");
  if (t == "." || t == ".." || t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos)
    return core::fail("名称不能包含路径分隔符");
  if (!core::is_plain_component(t)) return core::fail("名称包含非法字符");
  return std::string(t);
}

core::Result<std::string> check_parent_directory_access(std::string_view dir) {
  ZV_TRY(d, validate_existing_directory(dir));
  ZV_CHECK(require_path_access(fs::path(*d)));
  return *d;
}

core::Status create_directory_checked(std::string_view parent, std::string_view name) {
  ZV_TRY(dir, checked_folder(parent));
  ZV_TRY(n, validate_entry_name(name));
  const fs::path target = dir->path / *n;
  if (struct stat st{}; ::fstatat(dir->dir.get(), n->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return core::fail(fmt::format("目录已存在: {}", core::path_display_string(target)));
  if (::mkdirat(dir->dir.get(), n->c_str(), new_folder_mode(target)) != 0)
    return core::fail(fmt::format("创建目录失败 {}: {}", core::path_display_string(target), core::errno_text(errno)));
  return {};
}

core::Status delete_path_checked(std::string_view path) {
  ZV_TRY(resolved, resolve_file_manager_path(path));
  if (!core::exists_no_follow(*resolved)) return core::fail(fmt::format("路径不存在: {}", core::path_display_string(*resolved)));
  ZV_TRY(entry, checked_entry(*resolved));
  const fs::path& target = entry->entry;
  // Removed relative to the folder reached: a folder on the way swapped for a link since cannot
  // carry the removal elsewhere, and none inside the tree is followed.
  if (entry->at.name.empty()) return core::fail(fmt::format("删除目录失败 {}: {}", target.string(), core::errno_text(EBUSY)));
  if (auto moved = still_at(entry->at.holder, entry->at.holder_path, target); !moved) return moved;
  if (S_ISDIR(entry->st.st_mode)) {
    if (auto r = remove_entry_tree(entry->at.holder, entry->at.name); !r)
      return core::with_context(r.error(), "删除目录失败 {}: {}", target.string());
  } else if (::unlinkat(entry->at.holder.get(), entry->at.name.c_str(), 0) != 0) {
    return core::fail(fmt::format("删除文件失败 {}: {}", target.string(), core::errno_text(errno)));
  }
  return {};
}

core::Status check_copy_paths(const std::filesystem::path& source, const std::filesystem::path& target) {
  ZV_TRY(s, canonicalize_existing_path(source));
  ZV_TRY(t, canonicalize_existing_path(target));
  if (paths_equal(*s, *t)) return core::fail(fmt::format("源路径与目标路径相同: {}", core::path_display_string(*s)));
  std::error_code ec;
  if (fs::is_directory(*s, ec) && path_within_roots(*t, {*s}))
    return core::fail(fmt::format("目标路径位于源目录内部: {} 在 {} 内", core::path_display_string(*t), core::path_display_string(*s)));
  return {};
}

namespace {

constexpr int kMaxCopyDepth = 256;

// `private_tree`: the copy lands in the data folder, where folders are 0700 and files 0600;
// elsewhere folders take 0777 and files their source's bits, under the umask (every file 0600
// and folder 0700 took the executable bit off the scripts of a copied project).
core::Status copy_dir_at(const DirFd& source_parent, const std::string& source_name, const DirFd& target_parent,
                         const std::string& target_name, const fs::path& source, const fs::path& target, int depth,
                         bool private_tree) {
  if (depth > kMaxCopyDepth) return core::fail(fmt::format("目录层级过深: {}", core::path_display_string(source)));
  // A link already standing at the destination would carry the copy out of the checked folder.
  struct stat tst{};
  if (::fstatat(target_parent.get(), target_name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(tst.st_mode))
    return core::fail(fmt::format("检测到符号链接，出于安全考虑已拒绝复制: {}", core::path_display_string(target)));
  if (::mkdirat(target_parent.get(), target_name.c_str(), private_tree ? 0700 : 0777) != 0 && errno != EEXIST)
    return core::fail(fmt::format("创建目标目录失败: {}", core::errno_text(errno)));
  auto to = open_child_dir(target_parent, target_name, target);
  if (!to) return core::with_context(to.error(), "创建目标目录失败: {}");
  auto from = open_child_dir(source_parent, source_name, source);
  if (!from) return core::with_context(from.error(), "读取源目录失败 {}: {}", core::path_display_string(source));
  auto entries = list_dir_entries(*from);
  if (!entries) return core::with_context(entries.error(), "读取目录条目失败: {}");
  for (const DirEntry& e : *entries) {
    const fs::path child = source / e.name;
    const fs::path target_child = target / e.name;
    if (e.kind == DirEntry::Kind::Link)
      return core::fail(fmt::format("检测到符号链接，出于安全考虑已拒绝复制: {}", core::path_display_string(child)));
    if (e.is_dir()) {
      ZV_CHECK(copy_dir_at(*from, e.name, *to, e.name, child, target_child, depth + 1, private_tree));
      continue;
    }
    // O_NOFOLLOW: an entry turned into a link since the listing is refused, not followed.
    // O_NONBLOCK: a pipe in the tree must not hold the copy up; it is refused below.
    core::UniqueFd in(::openat(from->get(), e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st{};
    core::Status copied;
    if (in.get() < 0)
      copied = core::fail(errno == ELOOP ? fmt::format("检测到符号链接，出于安全考虑已拒绝复制: {}", core::path_display_string(child))
                                         : core::errno_text(errno));
    else if (::fstat(in.get(), &st) != 0)
      copied = core::fail(core::errno_text(errno));
    else if (!S_ISREG(st.st_mode))
      copied = core::fail("不是普通文件");
    if (copied) {
      const mode_t mode = private_tree ? 0600 : (st.st_mode & 0777);
      core::UniqueFd out(::openat(to->get(), e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
      copied = out.get() < 0 ? core::fail(core::errno_text(errno)) : copy_bytes(in.get(), out.get());
    }
    if (!copied)
      return core::with_context(copied.error(), "复制文件失败 {} -> {}: {}", core::path_display_string(child), core::path_display_string(target_child));
  }
  return {};
}

}  // namespace

core::Status copy_dir_recursive(const DirFd& source_parent, const fs::path& source, const DirFd& target_parent,
                                const fs::path& target) {
  return copy_dir_at(source_parent, source.filename().string(), target_parent, target.filename().string(), source, target, 0,
                     is_program_data_path(target));
}

namespace {

// "%Y-%m-%d %H:%M" in local time for a whole listing: the zone is looked up once (the C
// library's per-call look-up stats /etc/localtime each time), and $TZ as it is now counts. The
// files of a folder often share their minute: the last one's text is kept.
class ListingTimes {
 public:
  ListingTimes() { tzset(); }
  const std::string& minutes(std::time_t secs) {
    const std::time_t minute = secs - ((secs % 60) + 60) % 60;
    if (have_ && minute == last_minute_) return last_;
    have_ = true;
    last_minute_ = minute;
    last_.clear();
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return last_;
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    last_.assign(buf, n);
    return last_;
  }

 private:
  bool have_ = false;
  std::time_t last_minute_ = 0;
  std::string last_;
};

}  // namespace

namespace {

// One entry of a listing, before it becomes JSON (a tree for the callers of
// list_directory_entries, or the command's reply text written straight from these). Kept small:
// a folder of 150,000 files holds as many of them.
struct ListedEntry {
  bool folder = false;
  std::string name;
  std::string key;   // the name lower-cased (the order within folders and files); empty: the name itself
  std::string path;  // empty: the folder's path and the name, joined
  std::optional<std::string> ext;
  std::uint64_t size = 0;
  std::time_t modified = 0;
  const std::string& sort_key() const { return key.empty() ? name : key; }
};

// The name lower-cased as ICU's root locale does it, or empty when that is the name itself;
// ASCII names (most of them) without ICU.
std::string lowered_unless_same(const std::string& name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return {};
    std::string key = name;
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }
  std::string key = core::unicode_lower(name);
  return key == name ? std::string() : key;
}

// The entries as read, the order they are listed in, and the folder's path with its separator.
struct Listing {
  std::vector<ListedEntry> entries;
  std::vector<std::uint32_t> order;
  std::string prefix;
  const std::string& path_of(const ListedEntry& e, std::string& buf) const {
    if (!e.path.empty()) return e.path;
    buf.assign(prefix).append(e.name);
    return buf;
  }
};

core::Result<Listing> listed_entries(std::string_view path, const std::vector<fs::path>& approved_once = {}) {
  // A folder the caller's own approval covered for this call alone (a secret's folder) is listed
  // where the policy would ask, never where it refuses.
  const auto covered = [&]() -> std::optional<std::string> {
    auto d = validate_existing_directory(path);
    if (!d) return std::nullopt;
    auto canon = canonicalize_existing_path(fs::path(*d));
    if (!canon) return std::nullopt;
    auto decision = check_path_access(*canon);
    if (!decision || decision->kind != FileAccessDecision::Kind::NeedsConfirmation) return std::nullopt;
    if (std::none_of(approved_once.begin(), approved_once.end(), [&](const fs::path& p) { return paths_equal(p, *canon); }))
      return std::nullopt;
    return *d;
  };
  core::Result<std::string> checked = check_parent_directory_access(path);
  if (!checked && !approved_once.empty())
    if (auto d = covered()) checked = std::move(*d);
  ZV_TRY(dir, std::move(checked));
  const fs::path folder_path(*dir);
  // Entries are read relative to the folder opened as it was checked (a link swapped in on the way
  // since is refused), with no walk of the full path for each of them.
  auto opened = open_checked_dir(folder_path, false);
  if (!opened) return core::with_context(opened.error(), "读取目录失败 {}: {}", *dir);
  auto listed = list_dir_entries(*opened);
  if (!listed) return core::with_context(listed.error(), "读取目录失败 {}: {}", *dir);
  const int dir_fd = opened->get();
  // A name and a folder in UTF-8 join as they are: the path text is the folder's plus the name
  // (what the display of the joined path gives), without making a path for each entry.
  const bool folder_plain = core::is_valid_utf8(folder_path.native());
  std::string prefix = folder_plain ? core::path_display_string(folder_path / "") : std::string();
  std::vector<ListedEntry> entries;
  entries.reserve(listed->size());
  for (DirEntry& de : *listed) {
    std::string& raw = de.name;
    struct stat st{};
    if (::fstatat(dir_fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListedEntry e;
    e.folder = S_ISDIR(st.st_mode);
    const bool plain = core::is_valid_utf8(raw);
    if (!plain || !folder_plain) {
      const fs::path p = folder_path / raw;
      e.name = core::path_entry_name(p);
      e.path = core::path_display_string(p);
    }
    if (!e.folder && plain) {
      if (auto x = extension_of(raw); x && !x->empty()) e.ext = core::unicode_lower(*x);
    }
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.modified = st.st_mtim.tv_sec;
    if (plain && folder_plain) e.name = std::move(raw);
    e.key = lowered_unless_same(e.name);
    entries.push_back(std::move(e));
  }
  // Sorted as indices: a stable sort of the entries themselves would move each of them some 17
  // times at 150,000, and a sorted copy would take as much memory again.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const ListedEntry& x = entries[a];
    const ListedEntry& y = entries[b];
    if (x.folder != y.folder) return x.folder;
    return x.sort_key() < y.sort_key();
  });
  return Listing{std::move(entries), std::move(order), std::move(prefix)};
}

// The listing's JSON text, in the key order of the entry record.
void append_listing(std::string& out, const Listing& listing) {
  ListingTimes times;
  std::string path;
  out.push_back('[');
  bool first = true;
  for (const std::uint32_t i : listing.order) {
    const ListedEntry& e = listing.entries[i];
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    core::append_json_quoted(out, e.name);
    out += ",\"path\":";
    core::append_json_quoted(out, listing.path_of(e, path));
    out += e.folder ? ",\"type\":\"folder\",\"ext\":" : ",\"type\":\"file\",\"ext\":";
    if (e.ext) core::append_json_quoted(out, *e.ext);
    else out += "null";
    out += ",\"size_bytes\":";
    if (e.folder) out += "null";
    else out += std::to_string(e.size);
    out += ",\"modified_at\":";
    core::append_json_quoted(out, times.minutes(e.modified));
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

core::Result<core::Json> list_directory_entries(std::string_view path, const std::vector<fs::path>& approved_once) {
  ZV_TRY(listing, listed_entries(path, approved_once));
  ListingTimes times;
  std::string joined;
  core::JsonArray out;
  out.reserve(listing->order.size());
  for (const std::uint32_t i : listing->order) {
    ListedEntry& e = listing->entries[i];
    core::Json o = core::Json::object();
    std::string path_text = listing->path_of(e, joined);
    o.set("name", std::move(e.name));
    o.set("path", std::move(path_text));
    o.set("type", e.folder ? "folder" : "file");
    o.set("ext", e.ext ? core::Json(std::move(*e.ext)) : core::Json());
    o.set("size_bytes", e.folder ? core::Json() : core::Json(static_cast<unsigned long long>(e.size)));
    o.set("modified_at", times.minutes(e.modified));
    out.push_back(std::move(o));
  }
  return core::Json(std::move(out));
}

core::Status create_file_checked(std::string_view dir_text, std::string_view name) {
  ZV_TRY(dir, checked_folder(dir_text));
  ZV_TRY(n, validate_entry_name(name));
  const fs::path target = dir->path / *n;
  if (struct stat st{}; ::fstatat(dir->dir.get(), n->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return core::fail(fmt::format("文件已存在: {}", core::path_display_string(target)));
  core::UniqueFd f(::openat(dir->dir.get(), n->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (f.get() < 0) return core::fail(fmt::format("创建文件失败 {}: {}", core::path_display_string(target), core::errno_text(errno)));
  return {};
}

core::Result<std::vector<std::string>> import_files(std::string_view dir_text, const std::vector<std::string>& sources,
                                                    const PickedByUser& picked_by_user) {
  if (sources.empty()) return core::fail("未选择要导入的文件");
  ZV_TRY(dir, checked_folder(dir_text));
  const fs::path& dest = dir->path;
  const int dest_fd = dir->dir.get();
  const auto taken = [&](const fs::path& target) {
    struct stat st{};
    return ::fstatat(dest_fd, target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  std::vector<std::string> out;
  for (const auto& src_text : sources) {
    ZV_TRY(resolved, resolve_file_manager_path(src_text));
    struct stat st{};
    if (::stat(resolved->c_str(), &st) != 0) return core::fail(fmt::format("文件不存在: {}", core::path_display_string(*resolved)));
    auto canon = canonicalize_existing_path(*resolved);
    if (!canon) return core::with_context(canon.error(), "解析文件失败 {}: {}", core::path_display_string(*resolved));
    if (::lstat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return core::fail(fmt::format("不是文件: {}", canon->string()));
    ZV_TRY(decision, check_path_access(*canon));
    if (decision->kind == FileAccessDecision::Kind::Denied) return core::fail(decision->message);
    if (decision->kind == FileAccessDecision::Kind::NeedsConfirmation && !(picked_by_user && picked_by_user(*canon))) {
      ZV_CHECK(require_path_access(*canon));
    }
    const std::string name = canon->filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return core::fail(fmt::format("无法读取文件名: {}", src_text));
    fs::path target = dest / name;
    if (taken(target)) {
      const auto ext = extension_of(name);
      std::string stem = ext ? name.substr(0, name.size() - ext->size() - 1) : name;
      if (stem.empty()) stem = "file";
      bool found = false;
      for (int n = 1; n <= 9999; ++n) {
        target = dest / (ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n));
        if (!taken(target)) {
          found = true;
          break;
        }
      }
      if (!found) target = dest / fmt::format("{} ({})", stem, core::uuid_v4());
    }
    if (auto r = copy_file_exclusive(*canon, dest_fd, target.filename()); !r)
      return core::with_context(r.error(), "导入文件失败 {} -> {}: {}", core::path_display_string(*canon), core::path_display_string(target));
    out.push_back(core::path_display_string(target));
  }
  return out;
}

// The declared type is the page's guess; the bytes decide what is saved, and under which name.
core::Result<std::string> save_pasted_image(std::string_view base64_data, std::string_view /*mime_type*/) {
  auto bytes = core::base64_decode(core::trim(base64_data));
  if (!bytes) return core::with_context(bytes.error(), "解码 base64 失败: {}");
  auto type = sniff_image_type(*bytes);
  if (!type) return core::with_context(type.error(), "粘贴的数据不是图片: {}");
  static constexpr std::string_view kShown[] = {"png", "jpg", "gif", "webp", "bmp"};
  if (std::find(std::begin(kShown), std::end(kShown), type->extension) == std::end(kShown))
    return core::fail(fmt::format("不支持的图片格式: {}", type->mime));
  const fs::path dir = core::work_root_dir() / "img" / "chat";
  if (auto r = core::ensure_dir(dir); !r)
    return core::with_context(core::underlying(r.error()), "创建图片目录失败: {}");
  // A name the user can read in the bubble: the local time of the paste and a sequence number
  // for pastes within the same second (the first free one).
  const std::string stamp = core::format_local(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
  fs::path file;
  int fd = -1;
  for (int n = 1; n <= 9999 && fd < 0; ++n) {
    file = dir / fmt::format("粘贴图片-{}-{}.{}", stamp, n, type->extension);
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  core::UniqueFd f(fd);
  if (f.get() < 0) return core::fail(fmt::format("写入图片文件失败: {}", core::errno_text(errno)));
  if (auto r = core::write_all(f.get(), *bytes); !r) return core::with_context(r.error(), "写入图片文件失败: {}");
  return core::path_display_string(file);
}

core::Result<std::string> read_image_thumbnail(std::string_view path) {
  if (path.empty()) return core::fail("文件不存在");
  ZV_TRY(canon, canonicalize_path_or_ancestor(fs::path(std::string(path))));
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("文件不存在");
  ZV_CHECK(require_path_access(*canon));
  const std::string ext = core::ascii_lower(extension_of(canon->filename().string()).value_or(""));
  static const std::string_view images[] = {"png", "gif", "webp", "bmp", "jpg", "jpeg", "jfif", "heic", "heif", "avif", "tif", "tiff", "ico"};
  if (std::find(std::begin(images), std::end(images), ext) == std::end(images)) return core::fail("不是图片文件");
  if (static_cast<std::uint64_t>(st.st_size) > kThumbnailLimit) return core::fail("文件过大");
  core::UniqueFd f(::open(canon->c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return core::fail(fmt::format("读取失败: {}", core::errno_text(errno)));
  auto bytes = read_all(f.get());
  if (!bytes) return core::with_context(bytes.error(), "读取失败: {}");
  auto type = sniff_image_type(*bytes);
  if (!type) return core::fail("不是图片文件");
  return fmt::format("data:{};base64,{}", type->mime, core::base64_encode(*bytes));
}

core::Result<std::string> rename_entry(std::string_view path, std::string_view new_name) {
  ZV_TRY(name, validate_entry_name(new_name));
  ZV_TRY(resolved, resolve_file_manager_path(path));
  if (!core::exists_no_follow(*resolved)) return core::fail(fmt::format("路径不存在: {}", core::path_display_string(*resolved)));
  ZV_TRY(entry, checked_entry(*resolved));
  const fs::path& source = entry->entry;
  if (!source.has_parent_path() || source.parent_path() == source || entry->at.name.empty()) return core::fail("无法获取父目录");
  const fs::path target = source.parent_path() / *name;
  const int dir = entry->at.holder.get();
  if (struct stat st{}; ::fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return core::fail(fmt::format("目标名称已存在: {}", *name));
  ZV_CHECK(still_at(entry->at.holder, entry->at.holder_path, source));
  if (::renameat2(dir, entry->at.name.c_str(), dir, name->c_str(), RENAME_NOREPLACE) != 0)
    return core::fail(fmt::format("重命名失败: {}", core::errno_text(errno)));
  return core::path_display_string(target);
}

core::Result<std::string> read_file_content(std::string_view path, const std::vector<std::filesystem::path>& approved_once) {
  ZV_TRY(resolved, resolve_file_manager_path(path));
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0) return core::fail(fmt::format("文件不存在: {}", core::path_display_string(*resolved)));
  auto canon = canonicalize_existing_path(*resolved);
  if (!canon) return core::with_context(canon.error(), "解析路径失败: {}");
  if (::stat(canon->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return core::fail("不是文件");
  ZV_TRY(decision, check_path_access(*canon));
  const bool approved = decision->kind == FileAccessDecision::Kind::NeedsConfirmation &&
                        std::any_of(approved_once.begin(), approved_once.end(), [&](const fs::path& p) { return paths_equal(p, *canon); });
  if (!approved) ZV_CHECK(require_path_access(*canon));
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit)
    return core::fail(fmt::format("文件过大 ({:.1f} MB)，超过 2MB 预览限制", static_cast<double>(st.st_size) / 1048576.0));
  // Opened as it was checked: a link put anywhere on the way meanwhile makes the open fail.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  core::UniqueFd f(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, canon->c_str(), &how, sizeof how)));
  if (f.get() < 0) return core::fail(fmt::format("读取文件元数据失败: {}", core::errno_text(errno)));
  auto text = read_all(f.get());
  if (!text || !core::is_valid_utf8(*text)) return core::fail("该文件是二进制文件，无法作为文本预览");
  return std::move(*text);
}

// ---- the commands' forms: the failure named after the action --------------------------------

namespace {

template <class T>
core::Result<T> wrap(const char* prefix, core::Result<T> r) {
  if (!r) return core::with_context(r.error(), fmt::runtime(prefix));
  return r;
}

core::Status wrap(const char* prefix, core::Status r) {
  if (!r) return core::with_context(r.error(), fmt::runtime(prefix));
  return r;
}

}  // namespace

// A long listing is written straight into its reply: a folder of 150,000 files answers some
// 25 MB, which a tree of values and then a copy of its text would each allocate again.
core::Result<core::WrittenReply> list_directory_entries_cmd(std::string_view path) {
  auto listing = listed_entries(path);
  if (!listing) return core::with_context(listing.error(), "读取目录失败: {}");
  std::size_t estimate = 64;
  for (const ListedEntry& e : listing->entries) estimate += 120 + 2 * e.name.size() + listing->prefix.size() + e.path.size();
  std::string body;
  body.reserve(estimate);
  body += "{\"ok\":true,\"data\":";
  append_listing(body, *listing);
  body += ",\"error\":null}";
  return core::WrittenReply{std::move(body)};
}

core::Status create_directory_cmd(std::string_view path, std::string_view name) {
  return wrap("创建目录失败: {}", create_directory_checked(path, name));
}

core::Status create_file_cmd(std::string_view path, std::string_view name) {
  return wrap("创建文件失败: {}", create_file_checked(path, name));
}

core::Result<std::vector<std::string>> import_files_cmd(std::string_view path, const std::vector<std::string>& sources) {
  return wrap("导入文件失败: {}", import_files(path, sources));
}

core::Status delete_entry_cmd(std::string_view path) { return wrap("删除失败: {}", delete_path_checked(path)); }

core::Result<std::string> rename_entry_cmd(std::string_view path, std::string_view new_name) {
  return wrap("重命名失败: {}", rename_entry(path, new_name));
}

core::Result<std::string> read_file_content_cmd(std::string_view path) {
  return wrap("读取文件失败: {}", read_file_content(path));
}

}  // namespace file_manager
