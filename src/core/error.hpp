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

// Passing an error on in one line. ZV_TRY(x, expr) declares x = expr and returns its error from
// the enclosing function when it failed; ZV_CHECK(expr) does the same for a result that is not
// kept (a Status, say). Both return std::unexpected, so they fit any Result<T> or Status.
//
//   ZV_TRY(store, load_plugin_store(path));
//   ZV_CHECK(core::ensure_dir(dir));
//   return store->installed;
#define ZV_TRY(var, ...)    \
  auto var = (__VA_ARGS__); \
  if (!var) return std::unexpected(std::move(var).error())
#define ZV_CHECK(...)                                       \
  do {                                                      \
    if (auto zv_check_ = (__VA_ARGS__); !zv_check_)         \
      return std::unexpected(std::move(zv_check_).error()); \
  } while (0)

// Text of errno as the system gives it ("No such file or directory").
std::string errno_text(int err);

}  // namespace core
