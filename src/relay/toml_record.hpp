#pragma once
// A relay store file's TOML read into a record (the file must be UTF-8).

#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"

namespace relay {

template <class T>
core::Result<T> parse_toml_record(std::string_view text) {
  if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  ZV_TRY(doc, core::parse_toml(text));
  return core::from_json<T>(*doc);
}

}  // namespace relay
