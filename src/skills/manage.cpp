/*
 * Carries out the plugin page's actions by writing plugin.toml and SKILL.md in a folder per plugin
 * and by changing the installed list. The inner functions do the work and return plain errors, to
 * which the command functions add the action's prefix. A plugin the user writes is installed at
 * once. An imported one is stored unchecked, and install_trusted_plugin refuses it until
 * confirm_plugin_security_cmd has set its flag. Changes to a plugin's files end with an
 * invalidation, because the cached snapshot watches only plugins.toml.
 */
#include "skills/manage.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>

#include "character/text.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "skills/catalog.hpp"
#include "skills/installed.hpp"
#include "skills/plugins.hpp"
#include "skills/security.hpp"

namespace skills {

namespace fs = std::filesystem;

ZV_RECORD(CreatePluginRequest,
          req("skill_name", &Self::skill_name),
          req("display_name", &Self::display_name),
          req("description", &Self::description),
          req("category", &Self::category),
          opt("tags", &Self::tags),
          req("skill_content", &Self::skill_content))

ZV_RECORD(ImportPluginRequest,
          req("skill_name", &Self::skill_name),
          req("display_name", &Self::display_name),
          req("description", &Self::description),
          req("category", &Self::category),
          opt("tags", &Self::tags),
          req("skill_content", &Self::skill_content),
          opt("import_url", &Self::import_url))

core::Result<std::string> sanitize_skill_name(std::string_view name) {
  // Worked through: " My  Skill! " is trimmed and lowered to "my  skill!", mapped to "my--skill-",
  // cut to "my--skill" and collapsed to "my-skill". The limit of 64 counts characters of the
  // lowered text, not bytes.
  const std::string lower = core::unicode_lower(core::trim(name));
  if (lower.empty()) return core::fail("技能名称不能为空");
  if (core::char_count(lower) > 64) return core::fail("技能名称不能超过 64 个字符");
  std::string mapped;
  for (std::string_view ch : character::split_chars(lower)) {
    const char c = ch[0];
    // The size test comes first so that a multi-byte character becomes one '-' and not one for
    // each of its bytes.
    const bool keep = ch.size() == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    mapped += keep ? c : '-';
  }
  const auto first = mapped.find_first_not_of('-');
  // Reached when no letter a-z or digit is left, as with a name written wholly in Chinese
  // characters.
  if (first == std::string::npos) return core::fail("技能名称在去除非法字符后为空");
  mapped = mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
  std::string out;
  for (char c : mapped)
    if (!(c == '-' && !out.empty() && out.back() == '-')) out += c;
  return out;
}

namespace {


// The folder of an existing plugin, or nothing (an id that names no folder counts as missing).
std::optional<fs::path> existing_plugin_dir(std::string_view id) {
  // Uses lstat, so a symbolic link in the folder's place counts as missing, and editing or
  // deleting acts on a real folder only.
  auto dir = plugin_dir(id);
  struct stat st {};
  if (!dir || ::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

// Its errors carry neither path nor prefix; the callers add the context. An absent file is
// reported with the system's ENOENT text.
core::Result<ExternalPlugin> read_plugin_toml(const fs::path& dir) {
  auto bytes = core::read_store_file(dir / "plugin.toml");
  if (!bytes) return std::unexpected(core::underlying(bytes.error()));
  if (!*bytes) return core::fail(core::errno_text(ENOENT));
  if (!core::is_valid_utf8(**bytes)) return core::fail("stream did not contain valid UTF-8");
  return parse_external_plugin(**bytes);
}

// Lays out the opening line, the fields, the closing line and a blank line before the content,
// which is the shape split_front_matter takes apart again.
std::string skill_md_text(const std::string& sanitized, const std::string& description, const char* author,
                          const std::string& content) {
  std::string desc;
  for (char c : description) {
    if (c == '"') desc += '\\';
    desc += c;
  }
  return fmt::format("---\nname: {}\ndescription: {}\nmetadata:\n  author: {}\n  version: \"1.0.0\"\n---\n\n{}", sanitized,
                     desc, author, content);
}

// Serves both request types. The checks on name, id and folder come before ensure_dir, so a
// request they refuse leaves nothing on disk.
template <class Req>
core::Result<core::Json> make_plugin(const Req& req, bool imported) {
  ZV_TRY(name, sanitize_skill_name(req.skill_name));
  ZV_CHECK(core::check_name_length(core::trim(req.display_name), "插件名称"));
  // The prefix keeps the two sources apart: "my-skill" becomes "user_my-skill" or
  // "imported_my-skill", and both can exist side by side.
  const std::string id = (imported ? "imported_" : "user_") + *name;
  if (find_catalog_item(id)) return core::fail(fmt::format("插件 ID 已被内置插件占用: {}", id));
  auto dir = plugin_dir(id);
  if (!dir) return core::fail(fmt::format("插件不存在: {}", id));
  // Does not follow links, so even a dangling link at this path counts as taken.
  if (core::exists_no_follow(*dir)) {
    if (imported) return core::fail(fmt::format("同名导入插件已存在: {}。如需重新导入，请先删除旧版本。", id));
    return core::fail(fmt::format("插件已存在: {}", id));
  }
  ZV_CHECK(core::ensure_dir(*dir));
  ExternalPlugin rec;
  rec.id = id;
  rec.skill_name = *name;
  rec.name = req.display_name;
  rec.description = req.description;
  rec.category = req.category;
  rec.tags = req.tags;
  rec.icon_key = imported ? "download" : "puzzle";
  rec.version = "1.0.0";
  rec.author = imported ? "external" : "user";
  rec.source = imported ? SkillSource::Imported : SkillSource::UserCreated;
  rec.created_at = core::format_local(core::clock().now(), "%Y-%m-%d %H:%M:%S");
  // Decided at compile time, since CreatePluginRequest has no import_url member.
  if constexpr (requires { req.import_url; }) rec.import_url = req.import_url;
  // An import starts unchecked, and install_trusted_plugin reads this flag back from plugin.toml.
  rec.security_checked = !imported;
  ZV_TRY(toml, serialize_plugin_metadata(rec));
  // Written before SKILL.md because scan_plugin_dirs takes a folder holding only SKILL.md for one
  // copied in by hand and would make up a different record for it.
  ZV_CHECK(core::write_file_atomically(*dir / "plugin.toml", *toml));
  const std::string skill = skill_md_text(*name, req.description, imported ? "external" : "user", req.skill_content);
  ZV_CHECK(core::write_file_atomically(*dir / "SKILL.md", skill));
  // An import does not touch plugins.toml, so without this the cached records would go on lacking
  // the new plugin.
  invalidate_installed_skills_cache();
  // Comes last because install_plugin requires the folder to exist.
  if (!imported) {
    ZV_CHECK(install_plugin(id));
  }
  return core::Json::object({{"id", id}, {"name", req.display_name}});
}

// Wraps an inner error into the command's template.
template <class T>
core::Result<T> wrap(const char* tmpl, core::Result<T> r) {
  if (!r) return core::with_context(r.error(), fmt::runtime(tmpl));
  return r;
}
core::Status wrap(const char* tmpl, core::Status r) {
  if (!r) return core::with_context(r.error(), fmt::runtime(tmpl));
  return r;
}

core::Result<core::Json> plugin_list() {
  ZV_TRY(ids, installed_skill_id_set());
  ZV_TRY(snap, load_installed_skills());
  std::vector<PluginListItem> items;
  for (const auto& row : builtin_plugin_catalog()) items.push_back(build_skill_entry(row));
  for (const auto& rec : snap->plugin_records) items.push_back(to_plugin_list_item(rec));
  // The flag is set in one pass over both kinds of entry, since neither builder knows the
  // installed ids.
  for (auto& it : items) it.installed = ids->contains(it.id);
  return core::to_json(items);
}

core::Status update_plugin_content(std::string_view raw_id, const std::string& content) {
  const std::string id(core::trim(raw_id));
  auto dir = existing_plugin_dir(id);
  if (!dir) return core::fail(fmt::format("插件不存在: {}", id));
  if (!core::exists_no_follow(*dir / "plugin.toml")) return core::fail(fmt::format("插件元数据缺失: {}", id));
  ZV_TRY(rec, read_plugin_toml(*dir));
  // Goes by the source recorded in plugin.toml, not by the id's prefix.
  if (rec->source != SkillSource::UserCreated) return core::fail("只能编辑用户自建插件");
  std::string current;
  // A missing or unreadable SKILL.md leaves `current` empty; no header is found then, and the new
  // content is written alone.
  if (auto bytes = core::read_store_file(*dir / "SKILL.md"); bytes && *bytes) current = std::move(**bytes);
  std::string text = content;
  // The header ends with its own line feed, so the closing line follows directly: header "name:
  // a\n" gives "---\nname: a\n---\n\n" and then the content.
  if (auto header = skill_front_matter_header(current)) text = fmt::format("---\n{}---\n\n{}", *header, content);
  if (auto r = core::write_file_atomically(*dir / "SKILL.md", text); !r) return r;
  invalidate_installed_skills_cache();
  return {};
}

core::Status delete_plugin(std::string_view raw_id) {
  const std::string id(core::trim(raw_id));
  auto dir = existing_plugin_dir(id);
  if (!dir) return core::fail(fmt::format("插件不存在: {}", id));
  // Without plugin.toml there is no source to test, so such a folder can be deleted too.
  if (core::exists_no_follow(*dir / "plugin.toml")) {
    ZV_TRY(rec, read_plugin_toml(*dir));
    if (rec->source == SkillSource::Builtin) return core::fail("不能删除内置插件");
  }
  // Uninstalling comes first: if removing the folder then fails, the plugin is merely uninstalled,
  // and the list does not name a half-removed folder.
  if (auto r = uninstall_plugin(id); !r) return r;
  if (auto r = character::remove_tree(*dir); !r) return r;
  // The uninstall refreshed the cache while the folder still existed, so the snapshot still holds
  // the deleted plugin's record.
  invalidate_installed_skills_cache();
  return {};
}


// A package that came from outside is trusted only once the user saw its scan and confirmed it
// (confirm_plugin_security_cmd installs it then); a folder copied in by hand has no such record.
core::Status install_trusted_plugin(std::string_view raw_id) {
  const std::string id(core::trim(raw_id));
  // Empty, built-in and missing ids skip this test; install_plugin reports the empty and the
  // missing ones.
  if (!id.empty() && !find_catalog_item(id)) {
    if (auto dir = existing_plugin_dir(id)) {
      bool trusted = true;
      if (core::exists_no_follow(*dir / "plugin.toml")) {
        ZV_TRY(rec, read_plugin_toml(*dir));
        // Only an import depends on the flag; other sources pass with whatever value it has.
        trusted = rec->source != SkillSource::Imported || rec->security_checked;
      } else if (core::exists_no_follow(*dir / "SKILL.md")) {
        trusted = false;
      }
      if (!trusted) return core::fail(fmt::format("导入的插件尚未通过安全检查，请先扫描并确认: {}", id));
    }
  }
  return install_plugin(id);
}

}  // namespace

core::Result<core::Json> list_plugins() { return wrap("加载插件列表失败: {}", plugin_list()); }

core::Status install_plugin_cmd(std::string_view plugin_id) {
  return wrap("安装插件失败: {}", install_trusted_plugin(plugin_id));
}

core::Status uninstall_plugin_cmd(std::string_view plugin_id) {
  return wrap("卸载插件失败: {}", uninstall_plugin(plugin_id));
}

core::Result<core::Json> create_plugin_cmd(const CreatePluginRequest& request) {
  return wrap("创建插件失败: {}", make_plugin(request, false));
}

core::Result<core::Json> import_plugin_cmd(const ImportPluginRequest& request) {
  return wrap("导入插件失败: {}", make_plugin(request, true));
}

core::Status update_plugin_content_cmd(std::string_view plugin_id, const std::string& content) {
  return wrap("更新插件内容失败: {}", update_plugin_content(plugin_id, content));
}

core::Status delete_plugin_cmd(std::string_view plugin_id) {
  return wrap("删除插件失败: {}", delete_plugin(plugin_id));
}

// The lookup also accepts a skill name or display name, so the id returned can differ from the
// argument.
core::Result<core::Json> get_plugin_content_cmd(std::string_view plugin_id) {
  auto content = read_skill_content(plugin_id);
  if (!content) return core::with_context(content.error(), "读取插件内容失败: {}");
  return core::Json::object({{"id", content->id}, {"skill_content", content->content}});
}

core::Result<core::Json> scan_plugin_security_cmd(std::string_view plugin_id) {
  auto issues = scan_skill_package(plugin_id);
  if (!issues) return core::with_context(issues.error(), "安全扫描失败: {}");
  const bool safe = issues->empty();
  return core::Json::object({{"plugin_id", plugin_id}, {"issues", core::to_json(*issues)}, {"is_safe", safe}});
}

// Scans again instead of relying on an earlier result, and stores exactly these findings. Findings
// do not stop the confirmation; only a failing step does.
core::Status confirm_plugin_security_cmd(const std::string& raw_id) {
  auto issues = scan_skill_package(raw_id);
  if (!issues) return core::with_context(issues.error(), "安全扫描失败: {}");
  const std::string id(core::trim(raw_id));
  auto dir = plugin_dir(id);
  // The flag is kept in plugin.toml, so a plugin without that file cannot be confirmed.
  if (!dir || !core::exists_no_follow(*dir / "plugin.toml"))
    return core::fail(fmt::format("确认安全状态失败: {}", fmt::format("插件不存在: {}", id)));
  auto rec = read_plugin_toml(*dir);
  if (!rec) return core::with_context(rec.error(), "确认安全状态失败: {}");
  rec->security_checked = true;
  rec->security_issues = *issues;
  auto toml = serialize_plugin_metadata(*rec);
  if (!toml) return core::with_context(toml.error(), "确认安全状态失败: {}");
  if (auto r = core::write_file_atomically(*dir / "plugin.toml", *toml); !r)
    return core::with_context(r.error(), "确认安全状态失败: {}");
  // Precedes the install so that the new flag is seen even if installing fails.
  invalidate_installed_skills_cache();
  // Calls install_plugin directly, as the confirmation itself is what install_trusted_plugin would
  // ask for.
  if (auto r = install_plugin(raw_id); !r) return core::with_context(r.error(), "安装插件失败: {}");
  return {};
}

}  // namespace skills
