#pragma once
// Compiled-in data of the built-in skills (only catalog.cpp reads it).

#include <cstddef>
#include <string_view>

namespace skills::data {

struct BuiltinText {
  std::string_view skill_name;
  std::string_view text;
};

extern const std::string_view kCatalogJson;
extern const BuiltinText kBuiltinTexts[];
extern const std::size_t kBuiltinTextCount;

}  // namespace skills::data
