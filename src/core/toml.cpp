/*
 * Converts between TOML text and Json values. Reading lets toml++ parse the whole text and then
 * copies its tree node by node, with dates and times becoming strings. Writing walks a Json object
 * and appends to one buffer: a table's plain values come first, then its subtables and arrays of
 * tables under headers built from the path of keys. Null members are left out, and values TOML
 * cannot hold end the writing with an error.
 */
#include "core/toml.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include <toml++/toml.h>

#include "core/paths.hpp"

namespace core {

// ---- reading ---------------------------------------------------------------------------------

namespace {

std::string date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // nanosecond is not zero here, so the nine digits hold one that is not '0' and the loop below
    // stops at it: 500000000 becomes ".5".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string date_time_text(const toml::date_time& dt) {
  std::string out = date_text(dt.date) + 'T' + time_text(dt.time);
  // A date-time without an offset is a local one and gets no zone at all, which keeps it distinct
  // from "Z".
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      // The sign is written apart from the digits, so -330 gives "-05:30" and -30 gives "-00:30",
      // where the hour alone could not show the sign.
      const int a = std::abs(minutes);
      out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
    }
  }
  return out;
}

// Declared ahead because tables and nodes call each other for nested values.
Json from_node(const toml::node& node);

// toml++ keeps the keys of a table sorted, so the members come in key order and not in the order
// of the text.
Json from_table(const toml::table& table) {
  JsonObject members;
  members.reserve(table.size());
  for (const auto& [key, value] : table) members.emplace_back(std::string(key.str()), from_node(value));
  return Json(std::move(members));
}

Json from_node(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return from_table(*node.as_table());
    case toml::node_type::array: {
      JsonArray items;
      const auto& arr = *node.as_array();
      items.reserve(arr.size());
      for (const auto& item : arr) items.push_back(from_node(item));
      return Json(std::move(items));
    }
    case toml::node_type::string:
      return Json(node.as_string()->get());
    case toml::node_type::integer: {
      const std::int64_t i = node.as_integer()->get();
      // Negative numbers go in as signed and all others as unsigned, which cannot overflow as i is
      // at least 0. The writer below takes both kinds.
      if (i < 0) return Json(static_cast<long long>(i));
      return Json(static_cast<unsigned long long>(i));
    }
    case toml::node_type::floating_point:
      return Json(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Json(node.as_boolean()->get());
    // Dates and times become plain strings, so writing the value again gives quoted text and no
    // TOML date.
    case toml::node_type::date:
      return Json(date_text(node.as_date()->get()));
    case toml::node_type::time:
      return Json(time_text(node.as_time()->get()));
    case toml::node_type::date_time:
      return Json(date_time_text(node.as_date_time()->get()));
    case toml::node_type::none:
      break;
  }
  return Json();
}

}  // namespace

// Exceptions from toml++ end here as error results. parse_error has to be caught first: it is
// itself a std::exception, and the general handler would lose the line and column.
Result<Json> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return from_table(table);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                            e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return fail(fmt::format("TOML parse error: {}", e.what()));
  }
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

// Tells whether a key can stand without quotes. A dot must be quoted, since a bare a.b means key b
// inside table a, and so must the empty key.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Builds one document in out_. Each step appends as it goes, so after an error out_ holds a
// partial text that must not be used.
class Writer {
 public:
  Status document(const Json& top) {
    if (!top.is_object()) return fail("cannot write TOML: the top level must be an object");
    std::vector<std::string> path;
    return table_body(top, path);
  }

  // Moves the text out, so it is to be called once, after document() has succeeded.
  std::string take() { return std::move(out_); }

 private:
  Status quoted(std::string_view s) {
    // Checked up front because the loop works on single bytes and copies those from 0x80 up
    // unchanged.
    if (!is_valid_utf8(s)) return fail("cannot write TOML: text is not valid UTF-8");
    out_ += '"';
    for (char ch : s) {
      // With a signed char, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
      // escaped one by one.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) out_ += fmt::format("\\u{:04X}", c);
          else out_ += ch;
      }
    }
    out_ += '"';
    return ok();
  }

  Status key(std::string_view k) {
    if (is_bare_key(k)) {
      out_ += k;
      return ok();
    }
    return quoted(k);
  }

  // Writes the full path from the root, each part quoted by itself: "a" and "b.c" give [a."b.c"].
  // A blank line goes before every header except at the start of the text.
  Status header(const std::vector<std::string>& path, bool array_element) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_element ? "[[" : "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (i) out_ += '.';
      if (auto st = key(path[i]); !st) return st;
    }
    out_ += array_element ? "]]\n" : "]\n";
    return ok();
  }

  static bool all_objects(const JsonArray& items) {
    // An empty array is not an array of tables: as a section it would write no header at all and
    // the key would vanish, so it is written as key = [].
    if (items.empty()) return false;
    for (const auto& v : items) {
      if (!v.is_object()) return false;
    }
    return true;
  }

  static Status check_array(const JsonArray& items) {
    bool objects = false, others = false;
    for (const auto& v : items) {
      if (v.is_null()) return fail("cannot write TOML: arrays cannot hold null");
      (v.is_object() ? objects : others) = true;
    }
    if (objects && others) return fail("cannot write TOML: an array mixes tables with other values");
    return ok();
  }

  static Status check_unique_keys(const JsonObject& members) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : members) {
      // Null members are not written, so a key that occurs once with null and once with a value is
      // no duplicate.
      if (v.is_null()) continue;
      if (!seen.insert(k).second) return fail(fmt::format("cannot write TOML: duplicate key `{}`", k));
    }
    return ok();
  }

  // Writes v in its inline form, calling itself for nested arrays and objects. Object members of a
  // table do not come this way; table_body gives them a section.
  Status value(const Json& v) {
    switch (v.type()) {
      case Json::Type::Null:
        return fail("cannot write TOML: null has no TOML form");
      case Json::Type::Bool:
        out_ += v.as_bool() ? "true" : "false";
        return ok();
      case Json::Type::Int:
        out_ += fmt::format("{}", v.as_int());
        return ok();
      case Json::Type::UInt:
        // TOML integers are signed 64-bit, so 9223372036854775807 is the largest that passes.
        if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail(fmt::format("cannot write TOML: integer {} is out of range", v.as_uint()));
        }
        out_ += fmt::format("{}", v.as_uint());
        return ok();
      case Json::Type::Float: {
        const double d = v.as_double();
        if (std::isnan(d)) out_ += "nan";
        else if (std::isinf(d)) out_ += d < 0 ? "-inf" : "inf";
        else out_ += format_double(d);  // "1.0", "2.5", "1e20": all valid TOML floats
        return ok();
      }
      case Json::Type::String:
        return quoted(v.as_string());
      case Json::Type::Array: {
        if (auto st = check_array(v.items()); !st) return st;
        out_ += '[';
        bool first = true;
        for (const auto& item : v.items()) {
          out_ += first ? "" : ", ";
          first = false;
          if (auto st = value(item); !st) return st;
        }
        out_ += ']';
        return ok();
      }
      case Json::Type::Object: {
        // Only reached inside an inline array; TOML inline tables stay on one line.
        if (auto st = check_unique_keys(v.members()); !st) return st;
        out_ += '{';
        bool first = true;
        for (const auto& [k, member] : v.members()) {
          if (member.is_null()) continue;
          // first stays true until a member is really written, so skipped nulls leave no stray
          // comma, and an object with nothing but nulls ends as {}.
          out_ += first ? " " : ", ";
          first = false;
          if (auto st = key(k); !st) return st;
          out_ += " = ";
          if (auto st = value(member); !st) return st;
        }
        out_ += first ? "}" : " }";
        return ok();
      }
    }
    return fail("cannot write TOML: unknown value");
  }

  // A member goes into a section of its own when it is a table or an array of tables.
  static bool is_section(const Json& v) { return v.is_object() || (v.is_array() && all_objects(v.items())); }

  // Writes the members of one table, whose header, if it has one, is already in out_. path holds
  // the keys from the root to this table and is the same again after a successful return.
  Status table_body(const Json& table, std::vector<std::string>& path) {
    const JsonObject& members = table.members();
    if (auto st = check_unique_keys(members); !st) return st;
    // Plain values must come before any section, because a key after a header belongs to that
    // header's table. {"a": {"b": 1}, "c": 2} gives c = 2 first and then [a] with b = 1; the other
    // way round c would land in a.
    for (const auto& [k, v] : members) {
      if (v.is_null() || is_section(v)) continue;
      if (auto st = key(k); !st) return st;
      out_ += " = ";
      if (auto st = value(v); !st) return st;
      out_ += '\n';
    }
    for (const auto& [k, v] : members) {
      if (v.is_null() || !is_section(v)) continue;
      path.push_back(k);
      if (v.is_object()) {
        if (auto st = header(path, false); !st) return st;
        if (auto st = table_body(v, path); !st) return st;
      } else {
        // Each element repeats the same [[path]] header. Sections inside an element follow
        // directly after it, since TOML attaches them to the latest element of the array.
        for (const auto& element : v.items()) {
          if (auto st = header(path, true); !st) return st;
          if (auto st = table_body(element, path); !st) return st;
        }
      }
      // The early returns above skip this, which does no harm as an error ends the whole document.
      path.pop_back();
    }
    return ok();
  }

  std::string out_;
};

}  // namespace

Result<std::string> write_toml(const Json& top) {
  // A new Writer for each call starts with an empty buffer, which header() relies on to leave out
  // the first blank line.
  Writer w;
  ZV_CHECK(w.document(top));
  return w.take();
}

}  // namespace core
