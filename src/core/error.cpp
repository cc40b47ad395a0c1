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

namespace detail {

namespace {

// Whether a format pattern has a replacement field for the argument at `index`: an automatic
// one (`{}`, `{:…}`) counted in order, or a numbered one (`{1}`); `{{` is a brace.
bool shows_argument(std::string_view pattern, std::size_t index) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      ++i;
      continue;
    }
    std::size_t at = next++;
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
      at = 0;
      for (; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9'; ++j)
        at = at * 10 + static_cast<std::size_t>(pattern[j] - '0');
    }
    if (at == index) return true;
    const auto close = pattern.find('}', j);
    if (close == std::string_view::npos) break;
    i = close;
  }
  return false;
}

}  // namespace

Error error_with_context(const Error& inner, ErrorCode code, std::string message, fmt::string_view pattern,
                         std::size_t args_before) {
  const bool shown = shows_argument(std::string_view(pattern.data(), pattern.size()), args_before);
  return Error(std::move(message), code, shown ? inner.cause : inner.message);
}

}  // namespace detail

Error underlying(Error error) {
  if (!error.cause.empty()) error.message = error.cause;
  return error;
}

std::ostream& operator<<(std::ostream& out, const ErrorCode& code) { return out << code.word(); }

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace core
