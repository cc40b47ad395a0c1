/*
 * Builds the escaped copy in one pass, byte by byte, so an entity it has written is not escaped
 * again.
 */
#include "core/markup.hpp"

#include <fmt/format.h>

namespace core {

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Compared as unsigned, so UTF-8 bytes from 0x80 up pass through unchanged.
        if ((b < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') || b == 0x7f) {
          out += fmt::format("&#x{:x};", b);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace core
