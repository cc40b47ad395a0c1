#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace core {

namespace {
const std::string kEmptyString;
const JsonArray kEmptyArray;
const JsonObject kEmptyObject;
}  // namespace

bool Json::as_bool() const { return is_bool() && std::get<bool>(v_); }

std::int64_t Json::as_int() const {
  if (type() == Type::Int) return std::get<std::int64_t>(v_);
  if (type() == Type::UInt) {
    auto u = std::get<std::uint64_t>(v_);
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

std::uint64_t Json::as_uint() const { return type() == Type::UInt ? std::get<std::uint64_t>(v_) : 0; }

double Json::as_double() const {
  switch (type()) {
    case Type::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Float: return std::get<double>(v_);
    default: return 0.0;
  }
}

const std::string& Json::as_string() const { return is_string() ? std::get<std::string>(v_) : kEmptyString; }
const JsonArray& Json::items() const { return is_array() ? std::get<JsonArray>(v_) : kEmptyArray; }
JsonArray& Json::items() {
  if (!is_array()) v_ = JsonArray{};
  return std::get<JsonArray>(v_);
}
const JsonObject& Json::members() const { return is_object() ? std::get<JsonObject>(v_) : kEmptyObject; }
JsonObject& Json::members() {
  if (!is_object()) v_ = JsonObject{};
  return std::get<JsonObject>(v_);
}

const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& m = std::get<JsonObject>(v_);
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Json* Json::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(key));
}

Json& Json::set(std::string key, Json value) {
  if (Json* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  auto& m = members();
  m.emplace_back(std::move(key), std::move(value));
  return m.back().second;
}

void Json::push(Json value) { items().push_back(std::move(value)); }

std::size_t Json::size() const {
  if (is_array()) return std::get<JsonArray>(v_).size();
  if (is_object()) return std::get<JsonObject>(v_).size();
  return 0;
}

bool operator==(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number() && a.type() != b.type()) {
    if (a.type() == Json::Type::Float || b.type() == Json::Type::Float) return false;
    return false;  // Int holds only negatives, UInt only non-negatives: never equal
  }
  return a.v_ == b.v_;
}

// ---- writing ------------------------------------------------------------------------------

void append_json_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_json_quoted(out, s);
  return out;
}

std::string format_double(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci = [-]D[.DDD]e[+-]XX
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  auto epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

void write_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Json::Type::Int: out += std::to_string(v.as_int()); break;
    case Json::Type::UInt: out += std::to_string(v.as_uint()); break;
    case Json::Type::Float: out += format_double(v.as_double()); break;
    case Json::Type::String: append_json_quoted(out, v.as_string()); break;
    case Json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_quoted(out, k);
        out.push_back(':');
        write_compact(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_pretty(std::string& out, const Json& v, int level) {
  switch (v.type()) {
    case Json::Type::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.items()) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        write_pretty(out, e, level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back(']');
      return;
    }
    case Json::Type::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.members()) {
        out += first ? "\n" : ",\n";
        first = false;
        indent(out, level + 1);
        append_json_quoted(out, k);
        out += ": ";
        write_pretty(out, e, level + 1);
      }
      out.push_back('\n');
      indent(out, level);
      out.push_back('}');
      return;
    }
    default: write_compact(out, v);
  }
}

}  // namespace

std::string Json::dump() const {
  std::string out;
  write_compact(out, *this);
  return out;
}

std::string Json::dump_pretty() const {
  std::string out;
  write_pretty(out, *this, 0);
  return out;
}

// ---- reading ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kMaxDepth = 256;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json()); }
  bool boolean(bool b) override { return put(Json(b)); }
  bool number_integer(number_integer_t i) override { return put(Json(static_cast<long long>(i))); }
  bool number_unsigned(number_unsigned_t u) override { return put(Json(static_cast<unsigned long long>(u))); }
  bool number_float(number_float_t d, const string_t&) override { return put(Json(static_cast<double>(d))); }
  bool string(string_t& s) override { return put(Json(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos)
      what = what.substr(p + 2);
    error = "invalid JSON: " + what;
    return false;
  }

 private:
  Json* put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.items().push_back(std::move(v));
      return &top.items().back();
    }
    top.members().emplace_back(std::move(key_), std::move(v));
    return &top.members().back().second;
  }
  bool open(Json container) {
    if (stack_.size() >= kMaxDepth) {
      error = "invalid JSON: nesting deeper than 256 levels";
      return false;
    }
    stack_.push_back(put(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::string key_;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  TreeBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) return fail(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

}  // namespace core
