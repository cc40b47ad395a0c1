/*
 * Serves the built-in skills from two sources joined by skill_name: rows parsed from JSON text and
 * a plain array of SKILL.md texts. A lookup by id goes through the parsed rows, and the skill_name
 * of the row it finds is the key for the text lookup. The first call that needs the rows parses
 * them into a static vector, and later calls share it. The text lookup does not touch the parsed
 * rows, so the two can be called in either order.
 */
#include "skills/catalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/strings.hpp"
#include "skills/catalog_data.hpp"

namespace skills {

// Ties the JSON keys to the struct members, so these strings must match the keys in kCatalogJson.
// A new field needs a member, a line here and a key in the rows. Only tags is listed as opt,
// though all 26 rows carry it.
ZV_RECORD(PluginCatalogItem,
          req("id", &Self::id),
          req("skill_name", &Self::skill_name),
          req("name", &Self::name),
          req("description", &Self::description),
          req("icon_key", &Self::icon_key),
          req("category", &Self::category),
          opt("tags", &Self::tags),
          req("version", &Self::version),
          req("author", &Self::author))

std::span<const PluginCatalogItem> builtin_plugin_catalog() {
  // A function-local static is initialised under the language's own guard, so threads racing on
  // the first call still parse once and the losers wait for the result.
  static const std::vector<PluginCatalogItem> rows = [] {
    auto parsed = core::from_json_text<std::vector<PluginCatalogItem>>(data::kCatalogJson);
    if (!parsed) {
      // The text is part of the program: failing to read it is a defect of the build.
      std::fprintf(stderr, "skills/catalog.json is invalid\n");
      // Ends the process instead of going on with an empty catalogue, in which every id lookup
      // would look like an unknown id. stderr is unbuffered by default, so the message is out
      // before the abort.
      std::abort();
    }
    // *parsed is not itself a local variable, so a plain return would copy every row and its
    // strings; the move hands over the vector's storage.
    return std::move(*parsed);
  }();
  // The span refers to the static vector, which is const and never resized, so spans and row
  // pointers stay valid until static destruction.
  return rows;
}

// The result points into the shared rows: the caller must not free it and may keep it while the
// program runs.
const PluginCatalogItem* find_catalog_item(std::string_view id) {
  // Only the argument is trimmed, not the row ids: " 12 " finds contract-review, while "012" finds
  // nothing, as ids are compared as text and not as numbers.
  const std::string_view t = core::trim(id);
  // Checked before the loop, so a blank id returns without setting off the parse.
  if (t.empty()) return nullptr;
  // A linear scan that returns the first match; if two rows shared an id, the later one could not
  // be reached from here.
  for (const auto& row : builtin_plugin_catalog())
    if (row.id == t) return &row;
  return nullptr;
}

// Unlike the id lookup, nothing is trimmed here, so "contract-review " with a trailing space finds
// nothing. Pass the skill_name taken from a catalogue row.
std::optional<std::string_view> builtin_skill_text(std::string_view skill_name) {
  for (std::size_t i = 0; i < data::kBuiltinTextCount; ++i)
    if (data::kBuiltinTexts[i].skill_name == skill_name) return data::kBuiltinTexts[i].text;
  // nullopt marks an unknown name, which keeps it distinct from an entry whose text is empty.
  return std::nullopt;
}

}  // namespace skills
