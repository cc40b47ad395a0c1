#pragma once
// The 26 built-in skills: catalogue rows in display order and their SKILL.md texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace skills {

struct PluginCatalogItem {
  std::string id;
  std::string skill_name;
  std::string name;
  std::string description;
  std::string icon_key;
  std::string category;
  std::vector<std::string> tags;
  std::string version;
  std::string author;
  static const core::RecordDesc& record();
};

// Parsed once on first use, then shared read-only.
std::span<const PluginCatalogItem> builtin_plugin_catalog();
// The row whose id equals the trimmed text; an empty text finds nothing.
const PluginCatalogItem* find_catalog_item(std::string_view id);
// The built-in SKILL.md text of a skill name (exact comparison).
std::optional<std::string_view> builtin_skill_text(std::string_view skill_name);

}  // namespace skills
