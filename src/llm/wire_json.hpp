#pragma once
// JSON pieces that every protocol's request bodies and reply payloads share: key-sorted objects,
// tool arguments, data URLs, and null-safe lookups into a payload of unknown shape.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace llm {

// An object whose members are put in ascending byte order of their keys: every request body
// and part of one that we build is written that way.
core::Json sorted_object(core::JsonObject members);

// The tool schemas of a request, in their order.
core::Json tools_array(const std::vector<core::Json>& tools);

// Tool-call arguments as a JSON value: the parse of the text, an empty object when it is not JSON.
core::Json parse_arguments(std::string_view text);

struct DataUrl {
  std::string media_type;
  std::string data;
};
std::optional<DataUrl> split_data_url(std::string_view text);

// The reply's "model" text, empty when it has none.
std::string reply_model(const core::Json& reply);

// The value at keys below v, or null when a step is missing or not an object.
inline const core::Json* json_at(const core::Json* v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    if (!v || !v->is_object()) return nullptr;
    v = v->find(k);
  }
  return v;
}

// The text when v is a string, else null.
inline const std::string* json_text(const core::Json* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

// A count when the value is a non-negative integer.
inline std::optional<std::uint64_t> json_count(const core::Json* v) {
  if (!v || v->type() != core::Json::Type::UInt) return std::nullopt;
  return v->as_uint();
}

}  // namespace llm
