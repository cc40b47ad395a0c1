/*
 * Carries out what the templates of the record header declare: strict reading of JSON into
 * structs, writing them back, and the error texts. A descriptor is built from a field list, with
 * borrowed fields merged first, and read_record and write_record then walk its fields in order
 * without knowing the struct's type. Readers report bad input by returning false with err set,
 * whereas a mistake in a declaration aborts the program. The helpers in detail choose which fields
 * an update or a derived record takes over, and copy the ones that were sent.
 */
#include "core/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace core {

namespace {

// A text as the unexpected-value errors quote it: in double quotes, with \" \\ \n \r \t \0
// escaped and the other controls as \u{hex}.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above do not turn negative and pass for controls; UTF-8
  // text goes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Json::Type::Int: return fmt::format("integer `{}`", v.as_int());
    case Json::Type::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Json::Type::Float: return fmt::format("floating point `{}`", format_double(v.as_double()));
    case Json::Type::String: return "string " + debug_quote(v.as_string());
    case Json::Type::Array: return "sequence";
    case Json::Type::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

// For input of a fitting kind whose value is out of range: 300 for a u8 gives "invalid value:
// integer `300`, expected u8". A wrong kind goes to invalid_type instead.
std::string invalid_value(const Json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(v), expected);
}

bool Codec<bool>::read(const Json& v, bool& out, std::string& err) {
  if (!v.is_bool()) {
    err = invalid_type(v, "a boolean");
    return false;
  }
  out = v.as_bool();
  return true;
}

bool Codec<std::string>::read(const Json& v, std::string& out, std::string& err) {
  if (!v.is_string()) {
    err = invalid_type(v, "a string");
    return false;
  }
  out = v.as_string();
  return true;
}

bool Codec<double>::read(const Json& v, double& out, std::string& err) {
  if (!v.is_number()) {
    err = invalid_type(v, "f64");
    return false;
  }
  out = v.as_double();
  return true;
}

bool read_unsigned(const Json& v, std::uint64_t max, std::string_view name, std::uint64_t& out, std::string& err) {
  if (v.type() == Json::Type::UInt) {
    if (v.as_uint() > max) {
      err = invalid_value(v, name);
      return false;
    }
    out = v.as_uint();
    return true;
  }
  // Counts on the Int kind holding numbers below zero, since it is refused here whatever max is.
  // The number is an integer all the same, so the text blames the value and not the type.
  if (v.type() == Json::Type::Int) {
    err = invalid_value(v, name);
    return false;
  }
  err = invalid_type(v, name);
  return false;
}

bool read_signed(const Json& v, std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out,
                 std::string& err) {
  if (v.type() == Json::Type::UInt) {
    // The cast is sound as long as max is not negative, which holds for the limits Codec passes.
    // For an i8, 200 is refused here because it exceeds 127.
    if (v.as_uint() > static_cast<std::uint64_t>(max)) {
      err = invalid_value(v, name);
      return false;
    }
    out = static_cast<std::int64_t>(v.as_uint());
    return true;
  }
  if (v.type() == Json::Type::Int) {
    // Only the lower bound is tested, again because Int is taken to mean a negative number; the
    // upper bound belongs to the UInt branch. For an i8, -129 fails and -128 passes.
    if (v.as_int() < min) {
      err = invalid_value(v, name);
      return false;
    }
    out = v.as_int();
    return true;
  }
  err = invalid_type(v, name);
  return false;
}

namespace {

// For mistakes in a declaration, which no input can cause or cure. ZV_RECORD builds its descriptor
// on the first call of record(), so the abort comes then, not at compile time. The length is given
// to printf because a string_view need not end in a NUL.
[[noreturn]] void declaration_fault(std::string_view record, const std::string& what) {
  std::fprintf(stderr, "record %.*s: %s\n", static_cast<int>(record.size()), record.data(), what.c_str());
  std::abort();
}

// An own field named as one of the borrowed fields (an update's, a base record's) takes that
// field's place.
std::vector<std::unique_ptr<FieldBase>> place_own_fields(std::string_view record,
                                                         std::vector<std::unique_ptr<FieldBase>> fields) {
  // Returns the slot itself so that the caller can move the field out of it. Slots already emptied
  // are null, hence the test of f first.
  auto own_named = [&](std::string_view name) -> std::unique_ptr<FieldBase>* {
    for (auto& f : fields)
      if (f && !f->borrowed() && f->name() == name) return &f;
    return nullptr;
  };
  auto borrowed_named = [&](std::string_view name) {
    for (const auto& f : fields)
      if (f && f->borrowed() && f->name() == name) return true;
    return false;
  };
  std::vector<std::unique_ptr<FieldBase>> out;
  for (auto& f : fields) {
    if (!f) continue;  // an own field already placed
    if (!f->borrowed()) {
      // An own field that shares a borrowed name waits for that field's turn. Own `note`, borrowed
      // `id`, borrowed `note` come out as `id`, own `note`: the replacement takes the borrowed
      // position, wherever it was declared.
      if (!borrowed_named(f->name())) out.push_back(std::move(f));
      continue;
    }
    if (auto* own = own_named(f->name())) {
      out.push_back(std::move(*own));
      continue;
    }
    // Reached only when no own field has replaced this one, so declaring an own field of that name
    // avoids the abort. Fields taken from a base record are let through, since change() is false
    // for them.
    if (f->change() && f->holds_record())
      declaration_fault(record, fmt::format("field `{}` holds a record: give it an update of its own", f->name()));
    out.push_back(std::move(f));
  }
  // Catches two borrowed runs that overlap, for example one ending with `x` and the next starting
  // from `x`, as both ends are included.
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = i + 1; j < out.size(); ++j)
      if (out[i]->name() == out[j]->name()) declaration_fault(record, fmt::format("field `{}` twice", out[i]->name()));
  return out;
}

}  // namespace

namespace detail {

std::vector<std::size_t> change_indexes(const RecordDesc& d, std::initializer_list<std::string_view> left_out) {
  auto is_left_out = [&](std::string_view name) {
    for (auto n : left_out)
      if (n == name) return true;
    return false;
  };
  // Without this check, renaming a field of the record would leave a stale name here and quietly
  // open the field to updates.
  for (auto n : left_out) {
    bool known = false;
    for (const auto& f : d.fields) known = known || f->name() == n;
    if (!known) declaration_fault(d.name, fmt::format("an update leaves out `{}`, which it does not have", n));
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (!is_left_out(d.fields[i]->name())) out.push_back(i);
  return out;
}

std::vector<std::pair<std::size_t, bool>> base_field_indexes(const RecordDesc& base, std::string_view derived,
                                                             std::string_view from, std::string_view to,
                                                             const std::vector<std::string_view>& left_out,
                                                             const std::vector<std::string_view>& required) {
  auto named = [](const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto index_of = [&](std::string_view n) {
    for (std::size_t i = 0; i < base.fields.size(); ++i)
      if (base.fields[i]->name() == n) return i;
    declaration_fault(derived, fmt::format("names `{}`, which {} does not have", n, base.name));
  };
  // Every name is looked up before the run is cut, so a misspelt one aborts even if it would lie
  // outside the run.
  for (const auto* names : {&left_out, &required})
    for (auto n : *names) (void)index_of(n);
  const std::size_t first = from.empty() ? 0 : index_of(from);
  // One past the last field, because `to` is itself included. With fields a, b, c, d, from b to c
  // gives first 1 and last 3, so indexes 1 and 2 are taken.
  const std::size_t last = to.empty() ? base.fields.size() : index_of(to) + 1;
  std::vector<std::pair<std::size_t, bool>> out;
  for (std::size_t i = first; i < last; ++i) {
    const std::string_view n = base.fields[i]->name();
    // The list can only add requirements: a field the base requires stays required.
    if (!named(left_out, n)) out.emplace_back(i, named(required, n) || base.fields[i]->required());
  }
  return out;
}

// Finds the field by where it lives: member must point into the very object rec points to, or no
// address will match and the program aborts.
std::size_t field_index(const RecordDesc& d, const void* rec, const void* member) {
  for (std::size_t i = 0; i < d.fields.size(); ++i)
    if (d.fields[i]->address(rec) == member) return i;
  declaration_fault(d.name, "an update takes a member that is not one of its fields");
}

void copy_fields(const RecordDesc& d, const std::vector<bool>& which, const void* from, void* to) {
  // Changes leaves its flags empty until a first field is sent, so the shorter of the two lengths
  // is the limit; with nothing sent, nothing is copied.
  for (std::size_t i = 0; i < which.size() && i < d.fields.size(); ++i)
    if (which[i]) d.fields[i]->copy(from, to);
}

}  // namespace detail

RecordDesc make_record_desc(std::string_view name, std::vector<std::unique_ptr<FieldBase>> fields) {
  bool borrowed = false;
  for (const auto& f : fields) borrowed = borrowed || f->borrowed();
  // Merging comes before the texts below, so the count in length_text is that of the final list.
  if (borrowed) fields = place_own_fields(name, std::move(fields));
  RecordDesc d;
  d.name = name;
  d.expecting = fmt::format("struct {}", name);
  // Has to come before the move of fields, after which their size could no longer be relied on.
  d.length_text = fmt::format("struct {} with {} elements", name, fields.size());
  d.fields = std::move(fields);
  return d;
}

// Fields are written into rec as they are read, so a failure leaves the earlier ones changed;
// from_json drops its object in that case. An optional field that is absent is not touched, which
// is how a struct's initialiser serves as the default.
bool read_record(const RecordDesc& d, void* rec, const Json& v, std::string& err) {
  const std::size_t n = d.fields.size();
  if (v.is_object()) {
    // Records are small: a stack bitmap covers them, a heap one the rare giant.
    std::uint64_t small_seen = 0;
    // 64 fields still fit the integer, with shifts up to 63. From 65 on the vector takes over, as
    // a shift by 64 or more is undefined.
    std::vector<bool> big_seen(n > 64 ? n : 0, false);
    auto seen = [&](std::size_t i) { return n > 64 ? static_cast<bool>(big_seen[i]) : ((small_seen >> i) & 1u) != 0; };
    auto mark = [&](std::size_t i) {
      if (n > 64) big_seen[i] = true;
      else small_seen |= std::uint64_t{1} << i;
    };
    for (const auto& [key, value] : v.members()) {
      std::size_t i = 0;
      while (i < n && d.fields[i]->name() != key) ++i;
      if (i == n) continue;  // unknown fields are skipped
      if (seen(i)) {
        err = fmt::format("duplicate field `{}`", key);
        return false;
      }
      mark(i);
      if (!d.fields[i]->read(rec, value, err)) return false;
    }
    // Goes by declared order, so with several fields missing the error names the first one
    // declared, whatever order the input had.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen(i) && d.fields[i]->required()) {
        err = fmt::format("missing field `{}`", d.fields[i]->name());
        return false;
      }
    }
    return true;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < n; ++i) {
      if (i < items.size()) {
        if (!d.fields[i]->read(rec, items[i], err)) return false;
      } else if (d.fields[i]->required()) {
        // The number is the index of the missing required field, not the array's size: one element
        // against required, optional, required gives "invalid length 2".
        err = fmt::format("invalid length {}, expected {}", i, d.length_text);
        return false;
      }
    }
    // Checked after the elements are read, so an unreadable element is reported before the
    // surplus.
    if (items.size() > n) {
      err = fmt::format("invalid length {}, expected fewer elements in array", items.size());
      return false;
    }
    return true;
  }
  err = invalid_type(v, d.expecting);
  return false;
}

Json write_record(const RecordDesc& d, const void* rec) {
  JsonObject out;
  out.reserve(d.fields.size());
  for (const auto& f : d.fields) f->write(rec, out);
  return Json(std::move(out));
}

// The words are kept as views, so their text must outlive the result; string literals do.
EnumWords make_enum_words(std::string_view name, std::vector<std::pair<int, std::string_view>> words) {
  EnumWords w;
  w.name = name;
  w.words = std::move(words);
  std::string list;
  for (std::size_t i = 0; i < w.words.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", w.words[i].second);
  }
  w.expected_list = std::move(list);
  return w;
}

bool read_enum_word(const EnumWords& w, const Json& v, int& out, std::string& err) {
  if (!v.is_string()) {
    err = invalid_type(v, "string or map");
    return false;
  }
  // The first match wins, here and in enum_word. Two words given the same number both read as that
  // value, but it is written back as the first.
  for (const auto& [value, word] : w.words) {
    if (word == v.as_string()) {
      out = value;
      return true;
    }
  }
  // The wording depends on the number of words: "expected `a`", "expected `a` or `b`", "expected
  // one of `a`, `b`, `c`".
  if (w.words.size() == 1) err = fmt::format("unknown variant `{}`, expected {}", v.as_string(), w.expected_list);
  else if (w.words.size() == 2)
    err = fmt::format("unknown variant `{}`, expected `{}` or `{}`", v.as_string(), w.words[0].second, w.words[1].second);
  else err = fmt::format("unknown variant `{}`, expected one of {}", v.as_string(), w.expected_list);
  return false;
}

std::string_view enum_word(const EnumWords& w, int value) {
  for (const auto& [v, word] : w.words)
    if (v == value) return word;
  // A number without a word gives an empty view rather than an error, and to_word passes it on.
  return {};
}

}  // namespace core
