#pragma once
// Plugin packages on disk (work/plugins/<id>/plugin.toml + SKILL.md) and the install state in
// settings/plugins.toml.
//
// Safe for concurrent access from any thread: every change of the install state holds
// plugin_state_lock.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "skills/catalog.hpp"

namespace skills {

enum class SkillSource { Builtin, UserCreated, Imported };
const core::EnumWords& enum_words(SkillSource*);

// A plugin folder's record (its plugin.toml): the catalogue's fields, then how it came and what
// its scan found.
struct ExternalPlugin : PluginCatalogItem {
  SkillSource source = SkillSource::UserCreated;
  std::optional<std::string> import_url;
  bool security_checked = false;
  std::vector<std::string> security_issues;
  std::string created_at;
  static const core::RecordDesc& record();
};

struct PluginStore {
  std::vector<std::string> installed;
  static const core::RecordDesc& record();
};

std::filesystem::path plugins_toml_path();
std::filesystem::path plugins_dir();
// The folder of a plugin id used unchanged; absent for an id that is not one plain folder name.
std::optional<std::filesystem::path> plugin_dir(std::string_view id);

core::Result<ExternalPlugin> parse_external_plugin(std::string_view text);
core::Result<std::string> serialize_plugin_metadata(const ExternalPlugin& plugin);

struct SkillFrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
SkillFrontMatter parse_skill_front_matter(std::string_view text);
std::string strip_skill_front_matter(std::string_view text);
// The header of the front matter: the text between the opening line and the line feed that
// starts the closing line (that line feed included); absent without front matter.
std::optional<std::string_view> skill_front_matter_header(std::string_view text);

// Every plugin folder's record, in listing order; broken folders are skipped.
std::vector<ExternalPlugin> scan_plugin_dirs();

std::vector<std::string> normalize_installed_ids(const std::vector<std::string>& ids);
core::Result<PluginStore> load_plugin_store(const std::filesystem::path& path);
core::Status save_plugin_store(const std::vector<std::string>& ids);
core::Status install_plugin(std::string_view id);
core::Status uninstall_plugin(std::string_view id);

// Held around every read-modify-write of plugins.toml and every snapshot build.
std::mutex& plugin_state_lock();

}  // namespace skills
