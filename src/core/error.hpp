#pragma once
// Errors as values: every fallible operation returns core::Result<T>.

#include <fmt/core.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace core {

// The kinds of error a caller decides on: one list, each with its word, the form a code takes
// where it is stored or sent (a turn's early end, a log row). Decisions read the kind; the
// message is for people and may change wording.
#define ZV_ERROR_KINDS(X)                                                                       \
  X(cancelled)                 /* the caller's cancel token, or a stop */                       \
  X(timeout)                   /* a deadline passed */                                          \
  X(too_large)                 /* a body or message over its bound */                           \
  X(closed)                    /* the peer closed the connection */                             \
  X(peer_refused)              /* the address is one we never connect to */                     \
  X(proxy_refused)             /* the network proxy refused the call; the server never saw it */\
  X(url)                       /* not an address of the scheme asked for */                     \
  X(handshake)                 /* the WebSocket upgrade was answered with another status */     \
  X(open)                      /* a file or folder could not be opened */                       \
  X(read)                      /* reading an open file or folder failed */                      \
  X(disk_full)                 /* the file's disk has no room for what must be written */       \
  X(in_use)                    /* the data folder is locked by another process */               \
  X(sqlite)                    /* any other SQLite failure */                                   \
  X(sqlite_busy)                                                                                \
  X(sqlite_locked)                                                                              \
  X(sqlite_constraint)                                                                          \
  X(sqlite_damaged)            /* the database file is malformed (a damaged page, say) */       \
  X(no_rows)                   /* a query for one row found none */                             \
  X(already_used)              /* a one-time code was redeemed before */                        \
  X(syntax)                    /* a pattern does not parse */                                   \
  X(dotdot)                    /* a glob climbs out with `..` */                                \
  X(setup_error)               /* the model set-up could not be read */                         \
  X(route_unresolved)          /* no model to send a turn to */                                 \
  X(free_quota_exceeded)                                                                        \
  X(free_route_not_configured)                                                                  \
  X(master_key_missing)        /* the credentials key is gone */                                \
  X(session_expired)           /* a platform session needs a new login */                       \
  X(give_up)                   /* a connection loop should end instead of retrying */           \
  X(not_authorized)            /* a path outside the granted roots */                           \
  X(command_start_failed)      /* a program could not be started (missing, say) */              \
  X(command_timed_out)         /* a command ran past its time limit */                          \
  X(bound_reached)             /* a sandbox bound (processes, memory, files, time) was hit */

enum class ErrorKind : std::uint8_t {
  none,
#define ZV_ERROR_KIND_ENUM(k) k,
  ZV_ERROR_KINDS(ZV_ERROR_KIND_ENUM)
#undef ZV_ERROR_KIND_ENUM
};

std::string_view error_kind_word(ErrorKind k);                       // "" for none
std::optional<ErrorKind> error_kind_from_word(std::string_view word);  // "" is none

// What an Error carries: a kind, converted to its word where a word is stored or sent. It is
// made only from a kind: a word read from a file or a peer goes through error_kind_from_word at
// that border, so a misspelt word is seen there instead of silently becoming no kind.
class ErrorCode {
 public:
  constexpr ErrorCode() = default;
  constexpr ErrorCode(ErrorKind k) : kind_(k) {}  // NOLINT: a kind is a code

  constexpr ErrorKind kind() const { return kind_; }
  std::string_view word() const { return error_kind_word(kind_); }
  bool empty() const { return kind_ == ErrorKind::none; }
  operator std::string() const { return std::string(word()); }  // the stored and sent form

  friend constexpr bool operator==(ErrorCode a, ErrorCode b) { return a.kind_ == b.kind_; }

 private:
  ErrorKind kind_ = ErrorKind::none;
};

std::ostream& operator<<(std::ostream& out, const ErrorCode& code);

struct Error {
  std::string message;  // the user-facing text (often a fixed Chinese sentence the page matches)
  ErrorCode code;       // optional kind, e.g. ErrorKind::route_unresolved
  std::string cause;    // optional underlying system error, for logs only

  Error() = default;
  explicit Error(std::string msg, ErrorCode code_ = {}, std::string cause_ = {})
      : message(std::move(msg)), code(code_), cause(std::move(cause_)) {}

  bool is(ErrorKind k) const { return code.kind() == k; }
#define ZV_ERROR_KIND_TEST(k) \
  bool is_##k() const { return is(ErrorKind::k); }
  ZV_ERROR_KINDS(ZV_ERROR_KIND_TEST)
#undef ZV_ERROR_KIND_TEST
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorCode code = {}) {
  return std::unexpected(Error(std::move(message), code));
}

inline std::unexpected<Error> fail_with_cause(std::string message, std::string cause) {
  return std::unexpected(Error(std::move(message), {}, std::move(cause)));
}

inline Status ok() { return {}; }

// An error passed on with context added, keeping its kind and cause, so a decision a layer up
// still reads what went wrong below while the message says where. The message is `pattern` with
// the inner message in its last `{}` (and `args`, if any, in the ones before it): the text a
// caller would have written by hand, character for character.
//   return core::with_context(content.error(), "读取插件内容失败: {}");
//   return core::with_context(from.error(), "读取源目录失败 {}: {}", core::path_display_string(source));
// A pattern that does not show the inner message (a fixed sentence) keeps that message as the
// cause, for the logs. The form with a kind first gives the error a new kind on purpose (a turn's
// model set-up that could not be read is a setup_error, whatever the file's reader said).
namespace detail {
Error error_with_context(const Error& inner, ErrorCode code, std::string message, fmt::string_view pattern,
                         std::size_t args_before);
}  // namespace detail

template <class... T>
std::unexpected<Error> with_context(ErrorKind kind, const Error& inner,
                                    fmt::format_string<T..., const std::string&> pattern, T&&... args) {
  std::string message = fmt::format(pattern, std::forward<T>(args)..., inner.message);
  return std::unexpected(detail::error_with_context(inner, kind, std::move(message), pattern, sizeof...(T)));
}

template <class... T>
std::unexpected<Error> with_context(const Error& inner, fmt::format_string<T..., const std::string&> pattern,
                                    T&&... args) {
  std::string message = fmt::format(pattern, std::forward<T>(args)..., inner.message);
  return std::unexpected(
      detail::error_with_context(inner, inner.code, std::move(message), pattern, sizeof...(T)));
}

// The error as the system put it, for a context that quotes the system's words rather than the
// step below (the errno text of a folder that could not be made): its cause as the message where
// it has one, its kind and cause kept.
//   return core::with_context(core::underlying(r.error()), "创建图片目录失败: {}");
Error underlying(Error error);

// The same on a whole result, so a forward with context stays one line (the arguments are
// evaluated either way, so keep them cheap):
//   ZV_TRY(store, core::with_context(load_plugin_store(path), "读取插件配置失败: {}"));
template <class V, class... T>
Result<V> with_context(Result<V> result, fmt::format_string<T..., const std::string&> pattern, T&&... args) {
  if (!result) return with_context(result.error(), pattern, std::forward<T>(args)...);
  return result;
}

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

// A result passed on as it is once `seen` has looked at its error (to log it, say), so a failure
// noted on its way still goes on in one line:
//   ZV_TRY(store, core::on_failure(parse_store(text), [&](const core::Error& e) { log_broken(e); }));
template <class R, class F>
std::remove_cvref_t<R> on_failure(R&& result, F&& seen) {
  if (!result) seen(result.error());
  return std::forward<R>(result);
}

// Text of errno as the system gives it ("No such file or directory").
std::string errno_text(int err);

}  // namespace core
