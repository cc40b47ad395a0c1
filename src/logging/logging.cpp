/*
 * Sets up logging for the process and writes each record to its outputs. init_logging reads the
 * environment, opens the files through open_outputs, installs the resulting LogSink and registers
 * its writers, which the flush and stop functions later reach through g_writers. A file that
 * cannot be opened does not stop the start: the problem is collected and logged as a warning once
 * the sink exists. Records go as JSON lines to the main file, errors also to the error file, and
 * plain lines go to stderr when the main file is unavailable.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/time.hpp"

namespace logging {

namespace {

using core::log::Level;

std::atomic<bool> g_verbose{false};
// Set by the first init_logging and never reset.
std::atomic<bool> g_started{false};

// The installed writers. Never emptied and never destroyed, so both writer threads run until the
// process ends and a record logged by a late static destructor still finds a live writer.
std::mutex g_writers_mu;
std::vector<std::shared_ptr<FileWriter>>* g_writers = nullptr;

// Returns a copy, so callers can wait on a writer without holding the lock. Before init_logging
// has registered any writers the result is empty and flushing does nothing.
std::vector<std::shared_ptr<FileWriter>> installed_writers() {
  std::lock_guard lock(g_writers_mu);
  return g_writers ? *g_writers : std::vector<std::shared_ptr<FileWriter>>{};
}

// On a normal exit, give the writers a moment to write what is queued instead of losing the
// last lines.
void drain_at_exit() { flush_file_writers(std::chrono::steady_clock::now() + std::chrono::seconds(2)); }

void emit(core::log::Sink& sink, Level level, std::string_view message, const core::log::Fields& fields) {
  // LogSink::write does not filter, so the check has to come first.
  if (!sink.enabled(level, kTarget)) return;
  sink.write(core::log::Record{level, kTarget, message, fields, core::clock().now()});
}

std::string dir_error_text(const core::Error& e) { return e.cause.empty() ? e.message : e.cause; }

// A write may take only part of the bytes, so it repeats with the rest and retries after a signal.
// On any other error the remainder is dropped, since there is nowhere left to report it.
void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

const std::string& run_stamp() {
  // Computed once, on the first call, so that both file names and the startup record agree. A
  // stamp S gives S.log and errors/S.error.log; the four UUID characters keep apart processes
  // started in the same millisecond.
  static const std::string stamp =
      fmt::format("{}-{}", core::local_stamp_millis(core::clock().now()), core::uuid_v4().substr(0, 4));
  return stamp;
}

std::filesystem::path logs_dir() { return core::work_root_dir() / "logs"; }
std::filesystem::path error_logs_dir() { return logs_dir() / "errors"; }
std::filesystem::path current_log_file_path() { return logs_dir() / fmt::format("{}.log", run_stamp()); }
std::filesystem::path current_error_log_file_path() {
  return error_logs_dir() / fmt::format("{}.error.log", run_stamp());
}

// Relaxed is enough because the flag publishes no other data.
bool verbose_logging_enabled() { return g_verbose.load(std::memory_order_relaxed); }

void flush_file_writers(std::chrono::steady_clock::time_point deadline) {
  for (const auto& w : installed_writers()) w->flush(deadline);
}

void stop_file_writers() {
  // One deadline is shared by all writers, so a slow first one leaves less time for the next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (const auto& w : installed_writers()) {
    // Flush comes before stop so that queued lines get their chance to be written.
    w->flush(deadline);
    w->stop();
  }
}

LogSink::LogSink(Filter filter, std::shared_ptr<FileWriter> main_file, std::shared_ptr<FileWriter> error_file,
                 int stderr_fd)
    : filter_(std::move(filter)),
      main_file_(std::move(main_file)),
      error_file_(std::move(error_file)),
      stderr_fd_(stderr_fd) {}

bool LogSink::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

void LogSink::write(const core::log::Record& record) {
  // The JSON line is built only if a file will take it.
  if (main_file_ || error_file_) {
    std::string line = format_json_line(record);
    if (error_file_ && record.level == Level::Error) {
      // The main file still needs the line, so the error file gets a copy; without a main file it
      // can be moved.
      if (main_file_) error_file_->submit(line);
      else error_file_->submit(std::move(line));
    }
    if (main_file_) main_file_->submit(std::move(line));
  }
  if (stderr_fd_ >= 0) {
    const std::string line = format_plain_line(record);
    // write_whole may need several writes, and the lock keeps lines from different threads from
    // mixing.
    std::lock_guard lock(stderr_mu_);
    write_whole(stderr_fd_, line);
  }
}

Outputs open_outputs(Filter filter, const std::filesystem::path& log_dir, const std::filesystem::path& error_log_dir,
                     const std::filesystem::path& log_file, const std::filesystem::path& error_log_file,
                     int stderr_fd) {
  Outputs out;
  // A failure here is only noted; opening the files is still tried.
  if (auto st = core::ensure_dir(log_dir); !st)
    out.problems.push_back(fmt::format("创建日志目录失败: {}", dir_error_text(st.error())));
  if (auto st = core::ensure_dir(error_log_dir); !st)
    out.problems.push_back(fmt::format("创建错误日志目录失败: {}", dir_error_text(st.error())));

  std::shared_ptr<FileWriter> main_file;
  if (auto w = FileWriter::open(log_file)) {
    main_file = std::move(*w);
  } else {
    out.problems.push_back(
        fmt::format("无法打开日志文件 {}: {}", core::path_display_string(log_file), w.error().message));
  }
  std::shared_ptr<FileWriter> error_file;
  if (auto w = FileWriter::open(error_log_file)) {
    error_file = std::move(*w);
  } else {
    out.problems.push_back(
        fmt::format("无法打开错误日志文件 {}: {}", core::path_display_string(error_log_file), w.error().message));
  }

  // Stderr replaces the main file only, so it stays unused when just the error file failed. This
  // must be read before main_file is moved from below.
  const int plain_fd = main_file ? -1 : stderr_fd;
  out.sink = std::make_shared<LogSink>(std::move(filter), std::move(main_file), std::move(error_file), plain_fd);
  return out;
}

void emit_startup_records(core::log::Sink& sink, const StartupInfo& info, const std::vector<std::string>& problems) {
  emit(sink, Level::Info, "日志系统已初始化",
       {{"instance_id", info.instance_id},
        {"log_file", core::path_display_string(info.log_file)},
        {"error_log_file", core::path_display_string(info.error_log_file)},
        {"verbose", info.verbose}});
  // These are warnings, so a filter set to error or off hides them.
  for (const auto& p : problems) emit(sink, Level::Warn, "日志系统已降级运行", {{"detail", p}});
}

void init_logging() {
  // A second call is a caller's mistake; it must not take the process down or reopen files.
  if (g_started.exchange(true)) return;

  const bool verbose = verbose_from_env_value(std::getenv("ZELVIK_VERBOSE"));
  g_verbose.store(verbose, std::memory_order_relaxed);
  Filter filter = Filter::from_env_value(std::getenv("ZELVIK_LOG"));

  Outputs out = open_outputs(std::move(filter), logs_dir(), error_logs_dir(), current_log_file_path(),
                             current_error_log_file_path());
  // Returning here leaves g_writers null, so the flush and stop functions find nothing to do.
  if (!core::log::install(out.sink)) return;  // another sink is already in place; keep it

  {
    std::lock_guard lock(g_writers_mu);
    g_writers = new std::vector<std::shared_ptr<FileWriter>>();
    if (out.sink->main_file()) g_writers->push_back(out.sink->main_file());
    if (out.sink->error_file()) g_writers->push_back(out.sink->error_file());
  }
  // Registered after the writers are in place, so the handler finds them on exit.
  std::atexit(drain_at_exit);

  // Written straight to the new sink, and last, so that the problems met while opening the files
  // reach whichever output did open.
  emit_startup_records(*out.sink,
                       {run_stamp(), current_log_file_path(), current_error_log_file_path(), verbose},
                       out.problems);
}

}  // namespace logging
