/*
 * Checks a name's length in characters rather than bytes; exactly max_chars still passes.
 */
#include "core/names.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace core {

Status check_name_length(std::string_view name, std::string_view what, std::size_t max_chars) {
  if (char_count(name) <= max_chars) return {};
  return fail(fmt::format("{}过长（最多 {} 个字符）", what, max_chars));
}

}  // namespace core
