#include <fmt/format.h>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"
#include "logging/logging.hpp"

namespace logging {

namespace {

// Escaping only touches ASCII, so repairing the finished line equals repairing every piece; the
// files must stay valid UTF-8 JSON whatever bytes a caller passed.
std::string valid_utf8(std::string line) {
  if (core::is_valid_utf8(line)) return line;
  return core::lossy_utf8(line);
}

void append_unquoted_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string format_json_line(const core::log::Record& record) {
  std::string out;
  out.reserve(128 + record.message.size());
  out += "{\"timestamp\":\"";
  out += core::rfc3339_utc(record.time, 6);
  out += "\",\"level\":\"";
  out += core::log::level_name(record.level);
  out += "\",\"fields\":{\"message\":";
  core::append_json_quoted(out, record.message);
  for (const auto& [name, value] : record.fields) {
    out.push_back(',');
    core::append_json_quoted(out, name);
    out.push_back(':');
    out += value.dump();
  }
  out += "},\"target\":";
  core::append_json_quoted(out, record.target);
  out += "}\n";
  return valid_utf8(std::move(out));
}

std::string format_plain_line(const core::log::Record& record) {
  std::string out = fmt::format("{} {:>5} ", core::rfc3339_utc(record.time, 6), core::log::level_name(record.level));
  append_unquoted_escaped(out, record.target);
  out += ": ";
  append_unquoted_escaped(out, record.message);
  for (const auto& [name, value] : record.fields) {
    out.push_back(' ');
    append_unquoted_escaped(out, name);
    out.push_back('=');
    // dump() quotes and escapes text, so a value can neither break the line nor pass for more fields.
    out += value.dump();
  }
  out.push_back('\n');
  return valid_utf8(std::move(out));
}

}  // namespace logging
