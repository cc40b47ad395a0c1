/*
 * Builds one in-memory snapshot of the installed ids, the plugin records and the prompt text, and
 * looks up the text of a single skill. A load reuses the snapshot while plugins.toml keeps its
 * path and modification time; a save replaces it, and an invalidation drops it. Only plugins.toml
 * is stamped, so code that changes a plugin's folder must invalidate the snapshot itself. A load
 * takes the plugins' lock first and the cache mutex second, and new code has to keep that order.
 */
#include "skills/installed.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "skills/catalog.hpp"

namespace skills {

namespace fs = std::filesystem;

ZV_RECORD(PluginListItem,
          base_fields<ExternalPlugin>({.to = "tags", .left_out = {"skill_name"}}),
          req("installed", &Self::installed),
          base_fields<ExternalPlugin>({.from = "version", .left_out = {"created_at"}}))

ZV_RECORD(SkillContent,
          req("id", &Self::id),
          req("name", &Self::name),
          req("skill_name", &Self::skill_name),
          req("version", &Self::version),
          req("category", &Self::category),
          req("author", &Self::author),
          req("content", &Self::content),
          req("source", &Self::source))

namespace {

// `mu` guards both the snapshot and its path, which are replaced together.
struct SnapshotCache {
  std::mutex mu;
  std::optional<InstalledSkills> snapshot;
  fs::path path;  // the plugins.toml the snapshot belongs to
};

SnapshotCache& snapshot_cache() {
  static SnapshotCache c;
  return c;
}

// A failed stat gives no stamp, and two absent stamps compare equal, so a snapshot taken while
// plugins.toml was missing stays valid until the file appears.
std::optional<FileStamp> file_modified_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// At most the first three tags stand for the skill: a, b, c, d gives "a、b、c". Without tags the
// category is used.
template <class Row>
std::string summary_of(const Row& r) {
  if (r.tags.empty()) return r.category;
  std::vector<std::string> first(r.tags.begin(), r.tags.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, r.tags.size())));
  return core::join(first, "、");
}


}  // namespace

// The lines follow the catalogue's order and then the records' order, not the order of `ids`. An
// id found in neither adds no line.
std::string build_skills_prompt_block(const std::vector<std::string>& ids, const std::vector<ExternalPlugin>& records) {
  const std::set<std::string> s(ids.begin(), ids.end());
  std::vector<std::string> lines{"可用技能（Agent Skills 标准）:"};
  for (const auto& row : builtin_plugin_catalog())
    if (s.contains(row.id)) lines.push_back(fmt::format("- {} ({})：{}", row.name, row.skill_name, summary_of(row)));
  for (const auto& rec : records) {
    if (!s.contains(rec.id)) continue;
    const char* mark = rec.source == SkillSource::UserCreated ? "[自建]" : rec.source == SkillSource::Imported ? "[导入]" : "";
    lines.push_back(fmt::format("- {}{} ({})：{}", mark, rec.name, rec.skill_name, summary_of(rec)));
  }
  // A single line means that only the heading was added and nothing matched.
  if (lines.size() == 1) lines.emplace_back("（当前无已安装技能，可在插件中心安装后使用）");
  lines.emplace_back(
      "需要详细说明时先调用 list_skills，再用 load_skill 加载具体技能。系统会在下一轮自动清理该技能全文，避免上下文膨胀；若仍需原文请再次调用。");
  return core::join(lines, "\n");
}

core::Result<InstalledSkills> load_installed_skills() {
  // Held to the end, so no install or uninstall can save between reading the file and filling the
  // cache. The mutex is not recursive: a caller that already holds it would deadlock.
  std::lock_guard state(plugin_state_lock());
  const fs::path path = plugins_toml_path();
  // Stamped before the file is read: a write that lands during the load leaves an older stamp
  // here, and the next call loads again.
  const auto key = file_modified_time(path);
  auto& c = snapshot_cache();
  {
    std::lock_guard lock(c.mu);
    if (c.snapshot && c.path == path && c.snapshot->modified == key) return *c.snapshot;
  }
  ZV_TRY(store, load_plugin_store(path));
  InstalledSkills snap;
  snap.installed_ids = std::move(store->installed);
  snap.plugin_records = scan_plugin_dirs();
  snap.prompt_block = build_skills_prompt_block(snap.installed_ids, snap.plugin_records);
  snap.modified = key;
  std::lock_guard lock(c.mu);
  c.snapshot = snap;
  c.path = path;
  return snap;
}

core::Result<std::set<std::string>> installed_skill_id_set() {
  ZV_TRY(snap, load_installed_skills());
  return std::set<std::string>(snap->installed_ids.begin(), snap->installed_ids.end());
}

// Runs inside save_plugin_store, whose caller may hold the plugins' lock, so it must not take that
// lock. The folders are scanned before the cache mutex is taken, which keeps readers from waiting
// on the disk.
core::Status refresh_installed_skills_cache(const std::vector<std::string>& ids) {
  InstalledSkills snap;
  snap.installed_ids = ids;
  snap.plugin_records = scan_plugin_dirs();
  snap.modified = file_modified_time(plugins_toml_path());
  snap.prompt_block = build_skills_prompt_block(snap.installed_ids, snap.plugin_records);
  auto& c = snapshot_cache();
  std::lock_guard lock(c.mu);
  c.snapshot = std::move(snap);
  c.path = plugins_toml_path();
  return {};
}

void invalidate_installed_skills_cache() {
  auto& c = snapshot_cache();
  std::lock_guard lock(c.mu);
  c.snapshot.reset();
}

// Finds a skill by id, skill name or display name, whether or not it is installed. The catalogue
// is searched first, so a built-in skill wins over a plugin of the same name.
core::Result<SkillContent> read_skill_content(std::string_view query) {
  const std::string q(core::trim(query));
  const std::string l = core::ascii_lower(q);
  auto matches = [&](const auto& r) {
    return r.id == q || r.skill_name == l || r.name == q || core::ascii_lower(r.name) == l;
  };
  if (q.empty()) return core::fail(fmt::format("未找到技能: {}", q));
  for (const auto& row : builtin_plugin_catalog()) {
    if (!matches(row)) continue;
    auto text = builtin_skill_text(row.skill_name);
    if (!text) return core::fail(fmt::format("技能文件缺失: {}", row.skill_name));
    std::string content(core::trim(strip_skill_front_matter(*text)));
    if (content.empty()) return core::fail(fmt::format("技能内容为空: {}", row.skill_name));
    return SkillContent{row.id, row.name, row.skill_name, row.version, row.category, row.author, std::move(content),
                        SkillSource::Builtin};
  }
  // Loaded only after the catalogue had no match, so built-in skills stay readable when
  // plugins.toml cannot be loaded.
  auto snap = load_installed_skills();
  if (!snap) return core::with_context(snap.error(), "查找技能失败: {}");
  for (const auto& rec : snap->plugin_records) {
    if (!matches(rec)) continue;
    auto dir = plugin_dir(rec.id);
    if (!dir) continue;
    const fs::path file = *dir / "SKILL.md";
    auto bytes = core::read_store_file(file);
    const std::string shown = core::path_display_string(file);
    if (!bytes) return core::with_context(core::underlying(bytes.error()), "读取技能文件失败: {} ({})", shown);
    if (!*bytes) return core::fail(fmt::format("读取技能文件失败: {} ({})", shown, core::errno_text(ENOENT)));
    if (!core::is_valid_utf8(**bytes))
      return core::fail(fmt::format("读取技能文件失败: {} (stream did not contain valid UTF-8)", shown));
    std::string content = strip_skill_front_matter(**bytes);
    // Only tests for blank text; unlike the built-in branch, the content keeps its surrounding
    // white space.
    if (core::is_blank(content)) return core::fail(fmt::format("技能内容为空: {}", rec.skill_name));
    return SkillContent{rec.id, rec.name, rec.skill_name, rec.version, rec.category, rec.author, std::move(content),
                        rec.source};
  }
  return core::fail(fmt::format("未找到技能: {}", q));
}

PluginListItem build_skill_entry(const PluginCatalogItem& row) {
  PluginListItem e;
  // Copies just the catalogue part; `installed` stays false until plugin_list sets it.
  static_cast<PluginCatalogItem&>(e) = row;
  e.source = SkillSource::Builtin;
  e.security_checked = true;
  return e;
}

PluginListItem to_plugin_list_item(const ExternalPlugin& rec) { return PluginListItem{rec}; }

}  // namespace skills
