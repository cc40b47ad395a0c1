#pragma once
// TOML documents as core::Json trees. Reading goes through toml++; writing is our own, because
// stores must keep their declared key order (toml++ sorts keys).

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace core {

// Tables become objects, integers Int (negative) or UInt, floats Float, dates and times their
// TOML/RFC 3339 text. Members of a parsed table come in key order, not document order.
// Error: "TOML parse error at line L, column C: <description>".
Result<Json> parse_toml(std::string_view text);

// Writes an object as a TOML document, members in their Json order. Null members are left out.
// Per table: its plain values first ("key = value"), then each sub-table as a "[a.b]" section and
// each array of objects as "[[a.b]]" sections, every section after a blank line. Errors: a top
// that is not an object, integers above the i64 range, arrays mixing objects and other values,
// null inside arrays, duplicate keys in one object, and text that is not valid UTF-8.
Result<std::string> write_toml(const Json& top);

}  // namespace core
