#include "core/error.hpp"

#include <array>
#include <cstring>
#include <ostream>

namespace core {

namespace {

constexpr std::array kWords{
    std::string_view{},
#define ZV_ERROR_KIND_WORD(k) std::string_view{#k},
    ZV_ERROR_KINDS(ZV_ERROR_KIND_WORD)
#undef ZV_ERROR_KIND_WORD
};

}  // namespace

std::string_view error_kind_word(ErrorKind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < kWords.size() ? kWords[i] : std::string_view{};
}

std::optional<ErrorKind> error_kind_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<ErrorKind>(i);
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) { return out << code.word(); }

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace core
