#pragma once
// Errors as values: every fallible operation returns core::Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace core {

struct Error {
  std::string message;  // the user-facing text (often a fixed Chinese sentence the page matches)
  std::string code;     // optional short machine code, e.g. "route_unresolved"
  std::string cause;    // optional underlying system error, for logs only

  Error() = default;
  explicit Error(std::string msg, std::string code_ = {}, std::string cause_ = {})
      : message(std::move(msg)), code(std::move(code_)), cause(std::move(cause_)) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
  return std::unexpected(Error(std::move(message), std::move(code)));
}

inline std::unexpected<Error> fail_with_cause(std::string message, std::string cause) {
  return std::unexpected(Error(std::move(message), {}, std::move(cause)));
}

inline Status ok() { return {}; }

// Text of errno as the system gives it ("No such file or directory").
std::string errno_text(int err);

}  // namespace core
