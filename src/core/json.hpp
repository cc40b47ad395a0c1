#pragma once
// A JSON value tree that keeps what strict readers need and a map-based DOM loses:
// object members in document order (duplicates included) and the exact number kind
// (negative integer, unsigned integer, or a number written with a fraction/exponent).

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace core {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

class Json {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  Json(int i) { set_int(i); }
  Json(long i) { set_int(i); }
  Json(long long i) { set_int(i); }
  Json(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  Json(double d) : v_(d) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  Json(JsonObject o) : v_(std::move(o)) {}

  static Json array() { return Json(JsonArray{}); }
  static Json object() { return Json(JsonObject{}); }
  static Json object(std::initializer_list<JsonMember> members) { return Json(JsonObject(members)); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  bool is_number() const { return type() == Type::Int || type() == Type::UInt || type() == Type::Float; }
  bool is_integer() const { return type() == Type::Int || type() == Type::UInt; }

  // Accessors assume the type was checked; they return a neutral value otherwise.
  bool as_bool() const;
  std::int64_t as_int() const;    // Int, or UInt that fits; 0 otherwise
  std::uint64_t as_uint() const;  // UInt; 0 otherwise
  double as_double() const;       // any number
  const std::string& as_string() const;
  const JsonArray& items() const;
  JsonArray& items();
  const JsonObject& members() const;
  JsonObject& members();

  // Object helpers. find() returns the last member of that name (JSON object semantics).
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Replaces the value of the last member named key, or appends a new member.
  Json& set(std::string key, Json value);
  // Appends to an array (a null value becomes an empty array first).
  void push(Json value);

  std::size_t size() const;  // elements of an array or members of an object; 0 otherwise

  // Compact text: no white space, UTF-8 kept as it is, members in their order, floats as
  // format_double writes them.
  std::string dump() const;
  // Pretty text: one member or element a line, indented two spaces a level, ": " after keys.
  std::string dump_pretty() const;

  friend bool operator==(const Json& a, const Json& b);

 private:
  template <class I>
  void set_int(I i) {
    if (i < 0) v_ = static_cast<std::int64_t>(i);
    else v_ = static_cast<std::uint64_t>(i);
  }
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray, JsonObject> v_;
};

// Strict parse of one JSON text: any trailing content is an error, nesting is capped at
// 256 levels, duplicate members are kept for the record readers to refuse.
Result<Json> parse_json(std::string_view text);

// JSON string literal of s (with quotes): " and \ escaped, \b \f \n \r \t for those controls,
// \u00XX (lower-case hex) for the other ones below U+0020; every other byte as it is.
std::string json_quote(std::string_view s);
void append_json_quoted(std::string& out, std::string_view s);
// Shortest text that reads back as the same double, always with a fraction or an exponent
// ("1.0", "1e20", "0.001"); "null" for NaN and the infinities.
std::string format_double(double d);

}  // namespace core
