#pragma once
// What every chat turn reads about skills: the installed ids, the plugin records on disk and
// the ready-made skills prompt block, cached against plugins.toml's modification time.
//
// Safe for concurrent access from any thread: the cache is read and filled under a mutex.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "skills/plugins.hpp"

namespace skills {

struct FileStamp {
  long long sec = 0;
  long long nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

struct InstalledSkills {
  std::vector<std::string> installed_ids;
  std::string prompt_block;
  std::vector<ExternalPlugin> plugin_records;
  std::optional<FileStamp> modified;
};

// A skill as the plugin list shows it: a built-in catalogue row or a plugin's record, and whether
// it is installed (in the list's order, without the skill name and the creation time).
struct PluginListItem : ExternalPlugin {
  bool installed = false;
  static const core::RecordDesc& record();
};

struct SkillContent {
  std::string id;
  std::string name;
  std::string skill_name;
  std::string version;
  std::string category;
  std::string author;
  std::string content;
  SkillSource source = SkillSource::Builtin;
  static const core::RecordDesc& record();
};

core::Result<InstalledSkills> load_installed_skills();
core::Result<std::set<std::string>> installed_skill_id_set();
std::string build_skills_prompt_block(const std::vector<std::string>& ids, const std::vector<ExternalPlugin>& records);
// Called by save_plugin_store with the saved (normalised) list.
core::Status refresh_installed_skills_cache(const std::vector<std::string>& ids);
void invalidate_installed_skills_cache();
core::Result<SkillContent> read_skill_content(std::string_view query);

PluginListItem build_skill_entry(const PluginCatalogItem& row);
PluginListItem to_plugin_list_item(const ExternalPlugin& rec);

}  // namespace skills
