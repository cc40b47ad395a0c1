#pragma once
// The command interface of the page: a table of named commands, the argument readers with the
// exact rejection texts the page knows, and the reply forms (the {ok,data,error} envelope, or the
// bare value some commands reply with).
//
// A module registers its commands with typed bodies; argument kinds come from the parameter
// types, keys from the list given with them:
//
//   core::add_sync(table, "rename_session_cmd", {"sessionId", "title"}, rename_session_cmd);
//
// A module's commands.cpp holds only such rows: each body is a named function of the module's own
// files, so other modules call the same function directly. A body is named as its command; where
// that name is already taken by the store function the command wraps, the body adds "_cmd".
//
// Parameter types and their kinds: std::string or std::string_view (text), std::uint32_t
// (integer, 0..4294967295), bool (flag), std::vector<std::string> (list of texts), core::Channel
// (a page channel, "__CHANNEL__:N", bound to the calling view), a record
// (object or array form), core::Json (any present value), std::optional<...> of those (absent or
// null gives none), and std::shared_ptr<core::AppHandle> (the calling application; its key is
// ignored, write "app"). Bodies return core::Status, core::Result<T> or a plain T; T is written by
// its codec. A body that writes its whole reply itself returns core::WrittenReply (a failed
// envelope that still carries a response), or core::Result<core::WrittenReply>
// when it may fail like any other (a long list written straight to text).
//
// Rows are added at start-up, before any command arrives; the table is then only read, from any
// thread. The published application handle is read and set under a mutex.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/record.hpp"

namespace core {

// The application that owns the calling window. Transports give their own; commands that need
// windows, the tray or dialogs reach them through it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual bool has_windows() const = 0;
  // Starts the program again in place of this process; returns only when that failed.
  virtual Status restart() = 0;
};

// The application's handle for code that is handed none (a tool that opens a window of its own).
// The shell publishes it once at start-up; the first value stays. Empty before that, and in a
// shell that publishes none.
void publish_app_handle(std::shared_ptr<AppHandle> handle);
std::shared_ptr<AppHandle> global_app_handle();

// Delivers messages of page channels to the view that made the call, in the order sent. Each
// transport gives its own (a window's bridge, a loopback event stream).
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  // False when the message cannot be delivered (the view is gone).
  virtual bool send(std::uint64_t channel, const Json& message) = 0;
};

// An argument that names a channel of the page: the text "__CHANNEL__:" and the channel's number.
struct Channel {
  std::uint64_t id = 0;
  std::shared_ptr<ChannelSender> sender;  // the calling view's; none: every send fails
  bool send(const Json& message) const { return sender && sender->send(id, message); }
};

template <>
struct Codec<Channel> {
  static bool read(const Json& v, Channel& out, std::string& err);
  static Json write(const Channel& c);
};

struct Call {
  std::string name;
  Json args;                   // the argument object; null when absent (reads as an empty one)
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON object
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<ChannelSender> channels;  // the calling view's channel messages
};

struct Outcome {
  bool resolved = true;  // false: the page's call is rejected
  std::string body;      // resolved: the reply's JSON text; rejected: the rejection text
};

using Responder = std::function<void(Outcome)>;

// A reply the body wrote whole; the page's call is resolved with exactly this text.
struct WrittenReply {
  std::string body;
};

enum class Mode {
  Sync,  // one at a time, in arrival order, on the command thread
  Task,  // on the task pool (async commands, and the sync ones that block for long)
};
enum class Form { Envelope, Bare };

struct CommandRow {
  std::string name;
  Mode mode = Mode::Sync;
  Form form = Form::Envelope;
  std::function<Outcome(const Call&)> run;
};

class CommandTable {
 public:
  // A name can be registered once; a second row of the same name is a programming error.
  void add(CommandRow row);
  const CommandRow* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandRow, Hash, std::equal_to<>> rows_;
};

// The process-wide table that start-up fills.
CommandTable& command_table();

// Dispatches one call: a name not in the table returns false and leaves the call unanswered (the
// transport then rejects it with unknown_command_text). Otherwise the call is answered exactly
// once through respond, from the command thread or a task.
bool handle_invoke(const CommandTable& table, Call call, Responder respond);
// Runs a row on the calling thread (tests, benchmarks).
Outcome run_row(const CommandRow& row, const Call& call);

std::string unknown_command_text(std::string_view name);  // "Command {} not found"

std::string envelope_ok(const Json& data);
std::string envelope_error(std::string_view message);

// ---- argument reading ------------------------------------------------------------------------

class ArgReader {
 public:
  explicit ArgReader(const Call& call) : call_(call) {}

  // Reads one argument. After the first rejection nothing more is read and defaults come back.
  template <class T>
  T read(std::string_view key) {
    if constexpr (std::is_same_v<T, std::shared_ptr<AppHandle>>) {
      return call_.app;
    } else {
      if (failed_) return T{};
      const Json* v = lookup(key);
      if (failed_) return T{};
      T out{};
      if constexpr (is_optional<T>::value) {
        if (!v || v->is_null()) return out;
      } else if (!v) {
        reject_missing(key);
        return out;
      }
      std::string err;
      if (!Codec<T>::read(*v, out, err)) reject_invalid(key, err);
      if constexpr (std::is_same_v<T, Channel>) out.sender = call_.channels;
      return out;
    }
  }

  bool failed() const { return failed_; }
  const std::string& rejection() const { return rejection_; }

 private:
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};

  const Json* lookup(std::string_view key);
  void reject_missing(std::string_view key);
  void reject_invalid(std::string_view key, const std::string& err);

  const Call& call_;
  bool failed_ = false;
  std::string rejection_;
};

// ---- typed registration ----------------------------------------------------------------------

namespace detail {

// What an argument is read into: its own type, but a text view reads into an owned text that
// outlives the call.
template <class A>
struct arg_value {
  using type = A;
};
template <>
struct arg_value<std::string_view> {
  using type = std::string;
};
template <>
struct arg_value<std::optional<std::string_view>> {
  using type = std::optional<std::string>;
};
template <class A>
using arg_value_t = typename arg_value<std::decay_t<A>>::type;

template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using args = std::tuple<arg_value_t<A>...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> {
  using args = std::tuple<arg_value_t<A>...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using args = std::tuple<arg_value_t<A>...>;
};

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class Tuple, std::size_t... I>
Tuple read_args(ArgReader& r, const std::vector<std::string_view>& keys, std::index_sequence<I...>) {
  // Braced initialisation reads the arguments strictly in declared order.
  return Tuple{r.read<std::tuple_element_t<I, Tuple>>(keys[I])...};
}

Outcome reply_status(Form form, const Status& s);
Outcome reply_value(Form form, Result<Json> r);
void check_arity(std::string_view name, std::size_t keys, std::size_t params);
// Arguments are an object, or absent (null); anything else is refused before a key is read.
bool args_shape_ok(const Call& call);
std::string args_shape_rejection(const Call& call);

template <class R>
Outcome reply(Form form, R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    return reply_status(form, result);
  } else if constexpr (std::is_same_v<T, WrittenReply>) {
    return Outcome{true, std::move(result.body)};
  } else if constexpr (std::is_same_v<T, Result<WrittenReply>>) {
    if (!result) return reply_value(form, std::unexpected(result.error()));
    return Outcome{true, std::move(result->body)};
  } else if constexpr (is_result<T>::value) {
    using V = typename T::value_type;
    if (!result) return reply_value(form, std::unexpected(result.error()));
    return reply_value(form, Codec<V>::write(*result));
  } else {
    return reply_value(form, Codec<T>::write(result));
  }
}

}  // namespace detail

template <class F>
CommandRow make_command(std::string name, Mode mode, Form form, std::initializer_list<std::string_view> keys,
                        F body) {
  using Args = typename detail::fn_traits<F>::args;
  constexpr std::size_t n = std::tuple_size_v<Args>;
  detail::check_arity(name, keys.size(), n);
  std::vector<std::string_view> key_list(keys);
  CommandRow row;
  row.name = std::move(name);
  row.mode = mode;
  row.form = form;
  row.run = [key_list = std::move(key_list), body = std::move(body), form](const Call& call) -> Outcome {
    if (!detail::args_shape_ok(call)) return Outcome{false, detail::args_shape_rejection(call)};
    ArgReader reader(call);
    Args args = detail::read_args<Args>(reader, key_list, std::make_index_sequence<n>{});
    if (reader.failed()) return Outcome{false, reader.rejection()};
    return detail::reply(form, std::apply(body, std::move(args)));
  };
  return row;
}

template <class F>
void add_sync(CommandTable& t, std::string name, std::initializer_list<std::string_view> keys, F body,
              Form form = Form::Envelope) {
  t.add(make_command(std::move(name), Mode::Sync, form, keys, std::move(body)));
}

template <class F>
void add_task(CommandTable& t, std::string name, std::initializer_list<std::string_view> keys, F body,
              Form form = Form::Envelope) {
  t.add(make_command(std::move(name), Mode::Task, form, keys, std::move(body)));
}

}  // namespace core
