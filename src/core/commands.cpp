/*
 * Carries a named call from the page to its body and turns the result into reply text.
 * handle_invoke finds the row and queues a job on the command thread or the task pool; the job
 * calls run_row, whose row function checks the shape of the arguments, reads them through
 * ArgReader and builds the reply with the detail helpers. Rows must be added before calls arrive,
 * since the table has no lock of its own.
 */
#include "core/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/executor.hpp"

namespace core {

void CommandTable::add(CommandRow row) {
  // Copied before the move: emplace may have moved from the row even when it refuses it, and the
  // message still needs the name.
  auto name = row.name;
  auto [it, inserted] = rows_.emplace(name, std::move(row));
  if (!inserted) {
    std::fprintf(stderr, "command %s registered twice\n", name.c_str());
    std::abort();
  }
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

CommandTable& command_table() {
  static CommandTable table;
  return table;
}

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// Fills in only the id; ArgReader::read attaches the calling view's sender afterwards. On failure
// out keeps its old value.
bool Codec<Channel>::read(const Json& v, Channel& out, std::string& err) {
  constexpr std::string_view kPrefix = "__CHANNEL__:";
  if (v.is_string()) {
    std::string_view text = v.as_string();
    if (text.starts_with(kPrefix)) {
      std::string_view digits = text.substr(kPrefix.size());
      std::uint64_t id = 0;
      // At most 19 digits: 9999999999999999999 still fits in 64 bits, while some 20-digit numbers
      // do not. A longer text may wrap id in the loop, but good is already false and the value is
      // dropped.
      bool good = !digits.empty() && digits.size() <= 19;
      for (char c : digits) {
        if (c < '0' || c > '9') good = false;
        else id = id * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (good) {
        out.id = id;
        return true;
      }
    }
  }
  err = invalid_value(v, "a channel reference (\"__CHANNEL__:<number>\")");
  return false;
}

Json Codec<Channel>::write(const Channel& c) { return Json("__CHANNEL__:" + std::to_string(c.id)); }

std::string envelope_ok(const Json& data) {
  std::string out = "{\"ok\":true,\"data\":";
  out += data.dump();
  out += ",\"error\":null}";
  return out;
}

std::string envelope_error(std::string_view message) {
  std::string out = "{\"ok\":false,\"data\":null,\"error\":";
  append_json_quoted(out, message);
  out += "}";
  return out;
}

Outcome run_row(const CommandRow& row, const Call& call) {
  try {
    return row.run(call);
  } catch (const std::exception& e) {
    // Bodies report failures as values; an escaped exception is a fault, but it must not take
    // the process or the command thread down.
    std::string text = fmt::format("命令执行失败: {}", e.what());
    if (row.form == Form::Bare) return Outcome{false, text};
    return Outcome{true, envelope_error(text)};
  } catch (...) {
    if (row.form == Form::Bare) return Outcome{false, "命令执行失败"};
    return Outcome{true, envelope_error("命令执行失败")};
  }
}

bool handle_invoke(const CommandTable& table, Call call, Responder respond) {
  const CommandRow* row = table.find(call.name);
  if (!row) return false;
  // The job keeps a pointer to the row, not a copy, so the table must outlive the queued jobs.
  // Later insertions leave the pointer valid, as unordered_map does not move its elements.
  auto job = [row, call = std::move(call), respond = std::move(respond)]() mutable {
    respond(run_row(*row, call));
  };
  if (row->mode == Mode::Sync) command_thread().post(std::move(job));
  else task_pool().post(std::move(job));
  return true;
}

// Null means an absent key unless failed_ was set here. ArgReader::read tests failed_ right after
// the call to tell the two apart, so a bytes call is rejected even for an optional argument
// instead of giving none.
const Json* ArgReader::lookup(std::string_view key) {
  if (call_.bytes_payload) {
    failed_ = true;
    rejection_ = fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                             call_.name, key);
    return nullptr;
  }
  return call_.args.find(key);
}

void ArgReader::reject_missing(std::string_view key) {
  failed_ = true;
  rejection_ = fmt::format("command {} missing required key {}", call_.name, key);
}

void ArgReader::reject_invalid(std::string_view key, const std::string& err) {
  failed_ = true;
  rejection_ = fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, err);
}

namespace detail {

Outcome reply_status(Form form, const Status& s) {
  if (form == Form::Bare) return s ? Outcome{true, "null"} : Outcome{false, s.error().message};
  return Outcome{true, s ? envelope_ok(Json()) : envelope_error(s.error().message)};
}

Outcome reply_value(Form form, Result<Json> r) {
  if (form == Form::Bare) return r ? Outcome{true, r->dump()} : Outcome{false, r.error().message};
  return Outcome{true, r ? envelope_ok(*r) : envelope_error(r.error().message)};
}

// Bytes calls pass here so that the first key looked up can reject them by name.
bool args_shape_ok(const Call& call) { return call.bytes_payload || call.args.is_null() || call.args.is_object(); }

std::string args_shape_rejection(const Call& call) {
  return fmt::format("invalid args for command `{}`: `args` must be an object", call.name);
}

// Runs from make_command, so a mismatch stops the program at registration; read_args indexes the
// key list by parameter position and relies on equal counts.
void check_arity(std::string_view name, std::size_t keys, std::size_t params) {
  if (keys != params) {
    std::fprintf(stderr, "command %.*s declares %zu keys for %zu parameters\n", static_cast<int>(name.size()),
                 name.data(), keys, params);
    std::abort();
  }
}

}  // namespace detail

namespace {
std::mutex g_app_handle_mutex;
std::shared_ptr<AppHandle> g_app_handle;
}  // namespace

void publish_app_handle(std::shared_ptr<AppHandle> handle) {
  std::lock_guard lock(g_app_handle_mutex);
  // A null handle leaves the slot open for a later one.
  if (!g_app_handle) g_app_handle = std::move(handle);
}

std::shared_ptr<AppHandle> global_app_handle() {
  std::lock_guard lock(g_app_handle_mutex);
  return g_app_handle;
}

}  // namespace core
