/*
 * Reads and writes what is stored about plugins: a record in each plugin's folder, and the list of
 * installed ids in plugins.toml. Installing and uninstalling share one path, which takes the
 * plugins' lock, loads the list, edits it, saves it and refreshes the cached snapshot. The list is
 * normalised on loading and again on saving, so ids that match neither the catalogue nor a scanned
 * folder drop out. load_installed_skills takes the same non-recursive lock, so nothing that runs
 * under it may call that function.
 */
#include "skills/plugins.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "character/text.hpp"
#include "core/log.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "skills/catalog.hpp"
#include "skills/installed.hpp"

namespace skills {

namespace fs = std::filesystem;

// The unnamed pointer only selects the overload. These words are what plugin.toml stores, so a
// renamed word would no longer match files already written.
const core::EnumWords& enum_words(SkillSource*) {
  static const core::EnumWords w = core::make_enum_words(
      "SkillSource", {{static_cast<int>(SkillSource::Builtin), "builtin"},
                      {static_cast<int>(SkillSource::UserCreated), "user_created"},
                      {static_cast<int>(SkillSource::Imported), "imported"}});
  return w;
}

// A TOML file holds no null: an absent import_url is left out of plugin.toml by the writer.
ZV_RECORD(ExternalPlugin,
          base_fields<PluginCatalogItem>(),
          req("source", &Self::source),
          opt("import_url", &Self::import_url),
          opt("security_checked", &Self::security_checked),
          opt("security_issues", &Self::security_issues),
          opt("created_at", &Self::created_at))

ZV_RECORD(PluginStore, opt("installed", &Self::installed))

fs::path plugins_toml_path() { return core::settings_dir() / "plugins.toml"; }
// The folders lie under the work root, while plugins.toml lies in the settings folder.
fs::path plugins_dir() { return core::work_root_dir() / "plugins"; }

// The id becomes part of a path only after is_safe_id accepts it. A returned path says nothing
// about whether the folder exists.
std::optional<fs::path> plugin_dir(std::string_view id) {
  if (!character::is_safe_id(id)) return std::nullopt;
  return plugins_dir() / std::string(id);
}

core::Result<ExternalPlugin> parse_external_plugin(std::string_view text) {
  ZV_TRY(doc, core::parse_toml(text));
  return core::from_json<ExternalPlugin>(*doc);
}

core::Result<std::string> serialize_plugin_metadata(const ExternalPlugin& plugin) {
  return core::write_toml(core::to_json(plugin));
}

// ---- front matter --------------------------------------------------------------------------

namespace {

// Both views point into the text that was split, which must outlive them.
struct FrontMatterSplit {
  std::string_view header;  // up to and including the line feed that starts the closing line
  std::string_view body;    // after the closing line
};

// Worked through: in "---\nname: a\n---\nbody" the rest starts at "name: a" and the closing line
// is found at 7. The header is then the first 8 bytes, "name: a\n", and the body starts at 7 + 5 =
// 12. Without an opening line at the very start, or a closing line that ends in a line break, the
// text counts as having no front matter.
std::optional<FrontMatterSplit> split_front_matter(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("---\n")) rest = text.substr(4);
  else if (text.starts_with("---\r\n")) rest = text.substr(5);
  else return std::nullopt;
  std::size_t at = rest.find("\n---\n");
  std::size_t close_len = 5;
  // The CRLF form is tried only when no closing line with a plain line feed occurs anywhere in the
  // rest.
  if (at == std::string_view::npos) {
    at = rest.find("\n---\r\n");
    close_len = 6;
  }
  if (at == std::string_view::npos) return std::nullopt;
  return FrontMatterSplit{rest.substr(0, at + 1), rest.substr(at + close_len)};
}


}  // namespace

// The view points into `text`, so the caller has to keep that string alive while using it.
std::optional<std::string_view> skill_front_matter_header(std::string_view text) {
  auto s = split_front_matter(text);
  if (!s) return std::nullopt;
  return s->header;
}

// Not a YAML parser: it looks for two keys, line by line. Lines are trimmed first, so an indented
// "name:" counts as well, and the last of several wins. A key that does not occur leaves its field
// unset.
SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  SkillFrontMatter out;
  auto s = split_front_matter(text);
  if (!s) return out;
  // The header holds at least its final line feed, so the subtraction cannot wrap around.
  std::string_view header = s->header.substr(0, s->header.size() - 1);  // without the closing line's line feed
  for (std::string_view line : core::split(header, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    // `key_len` includes the colon, 5 for "name:" and 12 for "description:". The line `name:
    // "pdf"` yields pdf.
    auto value_after = [&](std::size_t key_len) {
      return std::string(core::strip_char(core::strip_char(core::trim(line.substr(key_len)), '"'), '\''));
    };
    if (line.starts_with("name:")) out.name = value_after(5);
    else if (line.starts_with("description:")) out.description = value_after(12);
  }
  return out;
}

// Text without front matter comes back whole. A blank line after the closing line stays in the
// body.
std::string strip_skill_front_matter(std::string_view text) {
  auto s = split_front_matter(text);
  return std::string(s ? s->body : text);
}

// ---- plugin folders -------------------------------------------------------------------------

namespace {


// A package's own regular file; a link is not followed out of its folder.
std::optional<std::string> read_text(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto r = core::read_store_file(p);
  if (!r || !*r || !core::is_valid_utf8(**r)) return std::nullopt;
  return std::move(**r);
}

}  // namespace

// Reads the disk on each call and leaves out folders it cannot use, so one broken plugin does not
// hide the others. An unreadable plugins folder gives an empty list.
std::vector<ExternalPlugin> scan_plugin_dirs() {
  std::vector<ExternalPlugin> out;
  const fs::path root = plugins_dir();
  auto names = core::list_dir_names(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    const fs::path p = root / name;
    struct stat st {};
    // A link is never followed out of the plugins folder.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // plugin.toml takes precedence: if it is present but invalid, the folder is skipped and
    // SKILL.md is not used instead.
    if (core::exists_no_follow(p / "plugin.toml")) {
      auto text = read_text(p / "plugin.toml");
      if (!text) continue;
      auto rec = parse_external_plugin(*text);
      if (!rec) {
        std::fprintf(stderr, "跳过无效插件 %s: %s\n", core::path_display_string(p).c_str(), rec.error().message.c_str());
        continue;
      }
      out.push_back(std::move(*rec));
    } else if (core::exists_no_follow(p / "SKILL.md")) {
      // The folder's name becomes part of the id and the display name, which have to be valid
      // UTF-8.
      if (!core::is_valid_utf8(name)) continue;
      auto text = read_text(p / "SKILL.md");
      if (!text) continue;
      SkillFrontMatter fm = parse_skill_front_matter(*text);
      ExternalPlugin rec;
      // A folder "notes" whose front matter names "note-taker" gets the id "imported_notes", the
      // name "notes" and the skill name "note-taker".
      rec.id = "imported_" + name;
      rec.skill_name = fm.name ? *fm.name : name;
      rec.name = name;
      rec.description = fm.description ? *fm.description : "(无描述)";
      rec.icon_key = "puzzle";
      rec.category = "导入";
      rec.version = "0.0.0";
      rec.author = "unknown";
      rec.source = SkillSource::Imported;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// ---- install state --------------------------------------------------------------------------

std::vector<std::string> normalize_installed_ids(const std::vector<std::string>& ids) {
  // With a and b known, the list " b", "a", "b", "gone" becomes "a", "b". An id whose folder the
  // scan skips counts as unknown.
  std::vector<std::string> known;
  for (const auto& row : builtin_plugin_catalog()) known.push_back(row.id);
  for (const auto& rec : scan_plugin_dirs()) known.push_back(rec.id);
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const std::string t(core::trim(id));
    if (!t.empty() && std::find(known.begin(), known.end(), t) != known.end()) out.push_back(t);
  }
  // Sorting has to come first, because std::unique removes only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// A clock set before 1970 gives 0, not a huge unsigned number.
std::uint64_t nanos_now() {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(core::clock().now().time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// Takes no lock itself; its callers hold plugin_state_lock.
core::Result<PluginStore> load_plugin_store(const fs::path& path) {
  core::sweep_stale_temp_files_once(path.parent_path());
  std::vector<std::string> ids;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means a first start. Any other stat error is returned, as it must not be
    // mistaken for one and bring back the default list.
    if (errno != ENOENT) return core::fail(core::errno_text(errno));
    // Without a file all built-in skills count as installed, whereas a file with an empty list
    // means that none are.
    for (const auto& row : builtin_plugin_catalog()) ids.push_back(row.id);
    return PluginStore{normalize_installed_ids(ids)};
  }
  auto bytes = core::read_store_file(path);
  if (!bytes) return std::unexpected(core::underlying(bytes.error()));
  const std::string text = *bytes ? std::move(**bytes) : std::string();
  if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  std::string error;
  if (auto doc = core::parse_toml(text); !doc) {
    error = doc.error().message;
  } else if (auto store = core::from_json<PluginStore>(*doc); !store) {
    error = store.error().message;
  } else {
    ids = std::move(store->installed);
  }
  if (!error.empty()) {
    // A damaged state file is copied aside and counts as "nothing installed" until the next save.
    std::string name = path.filename().native();
    if (name.empty() || !core::is_valid_utf8(name)) name = "plugins.toml";
    // The process id and the time keep backups apart: process 42 at nanosecond 7 writes
    // plugins.toml.corrupt.42.7.bak.
    const fs::path backup =
        path.parent_path() / fmt::format("{}.corrupt.{}.{}.bak", name, static_cast<std::uint32_t>(::getpid()), nanos_now());
    // A failed backup is only reported; loading goes on with the empty list.
    if (auto w = core::write_file_atomically(backup, text); !w)
      std::fprintf(stderr, "备份损坏插件状态文件失败: %s -> %s (%s)\n", core::path_display_string(path).c_str(),
                   core::path_display_string(backup).c_str(), w.error().message.c_str());
    core::log::broken_store("zelvik_work_lib::skills", "插件状态文件已损坏，已回退为空状态", core::path_display_string(path),
                            error);
    ids.clear();
  }
  return PluginStore{normalize_installed_ids(ids)};
}

// The caller holds the plugins' lock. The cache is refreshed with the very list that was written,
// and only after the write succeeded, so a failed save leaves the snapshot as it was.
core::Status save_plugin_store(const std::vector<std::string>& ids) {
  const std::vector<std::string> list = normalize_installed_ids(ids);
  ZV_TRY(text, core::write_toml(core::to_json(PluginStore{list})));
  if (auto r = core::write_file_atomically(plugins_toml_path(), *text); !r) return r;
  return refresh_installed_skills_cache(list);
}

std::mutex& plugin_state_lock() {
  static std::mutex m;
  return m;
}

namespace {

// The trimmed id (with `must_exist`, of a plugin of the catalogue or of the plugins folder), and
// the installed list changed by edit under the plugins' lock.
core::Status change_installed(std::string_view raw, bool must_exist,
                              const std::function<void(std::vector<std::string>&, const std::string&)>& edit) {
  const std::string id(core::trim(raw));
  if (id.empty()) return core::fail("插件 ID 不能为空");
  if (must_exist && !find_catalog_item(id)) {
    auto dir = plugin_dir(id);
    if (!dir || !core::exists_no_follow(*dir)) return core::fail(fmt::format("插件不存在: {}", id));
  }
  // Covers loading, editing and saving together; otherwise two installs at once could both start
  // from the same list, and the later save would lose the other's id.
  std::lock_guard lock(plugin_state_lock());
  ZV_TRY(store, load_plugin_store(plugins_toml_path()));
  // The edit may leave the list unsorted, since saving normalises it.
  edit(store->installed, id);
  return save_plugin_store(store->installed);
}

}  // namespace

// Installing an id twice succeeds and leaves a single entry.
core::Status install_plugin(std::string_view raw) {
  return change_installed(raw, true, [](std::vector<std::string>& installed, const std::string& id) {
    if (std::find(installed.begin(), installed.end(), id) == installed.end()) installed.push_back(id);
  });
}

core::Status uninstall_plugin(std::string_view raw) {
  // No check that the id is known: the list only loses it (an id whose folder is gone included).
  return change_installed(raw, false, [](std::vector<std::string>& installed, const std::string& id) { std::erase(installed, id); });
}

}  // namespace skills
