#pragma once
// Process-wide log outputs: one JSON-lines file per run under <work root>/logs, the ERROR
// records again in logs/errors, plain text on stderr only when the main file cannot be opened.
// init_logging() installs them behind core::log once; the pieces below are usable on their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace logging {

inline constexpr std::string_view kTarget = "zelvik_work_lib::logging";
inline constexpr std::size_t kQueueCapacity = 128000;  // lines per file writer

// Sets up logging from ZELVIK_VERBOSE and ZELVIK_LOG. Never fails: problems become warning
// records after the start-up record. A second call returns without changing anything.
void init_logging();

// "%Y%m%d-%H%M%S.mmm-xxxx" (local start time, 4 random hex digits); fixed for the process.
const std::string& run_stamp();
std::filesystem::path logs_dir();
std::filesystem::path error_logs_dir();
std::filesystem::path current_log_file_path();
std::filesystem::path current_error_log_file_path();
bool verbose_logging_enabled();

// Waits until every line queued so far on the installed writers is written. Tests read the files
// after it; production code never needs it.
void flush_for_tests();
// Writes what the file writers hold and stops them; later lines to the files are dropped. The data
// reset uses it before deleting the log folder.
void stop_file_writers();

// ZELVIK_VERBOSE: true only for "true", "yes" or "1" after trimming white space; nullptr is unset.
bool verbose_from_env_value(const char* value);

// Which records pass: comma-separated directives, each a level ("off", "error", "warn", "info",
// "debug", "trace") or "target_prefix=level". For a target the directive with the longest
// matching prefix decides (a bare level has the empty prefix; on a tie the later one wins); a
// target no directive matches is off.
class Filter {
 public:
  // nullopt when any directive does not parse. Empty directives are skipped.
  static std::optional<Filter> parse(std::string_view text);
  // ZELVIK_LOG: unset (nullptr), empty, not UTF-8 or not parsing all give "info".
  static Filter from_env_value(const char* value);
  static Filter info();

  bool enabled(core::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<core::log::Level> min_level;  // nullopt: off
  };
  std::vector<Directive> directives_;  // longest prefix first; among equals, the later-given first
};

// One JSON object and a line feed:
// {"timestamp":"…Z","level":"INFO","fields":{"message":"…",…},"target":"…"}
std::string format_json_line(const core::log::Record& record);
// "<timestamp> <level, 5 wide> <target>: <message> name=value …" and a line feed. Text values
// are quoted and escaped; control characters in the message are escaped so a record stays one line.
std::string format_plain_line(const core::log::Record& record);

// Bounded queue of lines between loggers and one writer thread. A full queue refuses the new line
// at once instead of making the logger wait. It also counts finished lines, so a caller can wait
// until what was queued before it has been written.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity);

  bool try_push(std::string line);  // false when full or closed (the line is dropped)
  // Blocks until there is a line or the queue is closed; moves every queued line into out.
  // Returns false once the queue is closed and empty.
  bool pop_all(std::vector<std::string>& out);
  void mark_written(std::size_t lines);  // the consumer finished lines taken by pop_all
  void close();
  // Waits until every line accepted before the call is marked written; false if the deadline passed.
  bool wait_written(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  std::uint64_t dropped() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable written_cv_;
  std::vector<std::string> lines_;
  std::size_t capacity_;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

// An append-mode file owned by its own writer thread, fed through a LineQueue.
class FileWriter {
 public:
  // Opens (creating with mode 0600) for appending. Error message: the system's error text.
  static core::Result<std::shared_ptr<FileWriter>> open(const std::filesystem::path& path,
                                                         std::size_t capacity = kQueueCapacity);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Writes what is queued, then stops the thread. Installed writers are never destroyed.
  ~FileWriter();

  bool submit(std::string line) { return queue_.try_push(std::move(line)); }
  bool flush(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    return queue_.wait_written(deadline);
  }
  std::uint64_t dropped() const { return queue_.dropped(); }
  // Writes what is queued and ends the thread; later submits are dropped.
  void stop();

 private:
  FileWriter(core::UniqueFd fd, std::size_t capacity);
  void run();

  core::UniqueFd fd_;
  LineQueue queue_;
  std::thread thread_;
};

// The composed outputs behind one filter. Either file writer may be absent; stderr_fd >= 0 adds
// the plain-text output (used when the main file is missing).
class LogSink final : public core::log::Sink {
 public:
  LogSink(Filter filter, std::shared_ptr<FileWriter> main_file, std::shared_ptr<FileWriter> error_file,
          int stderr_fd);

  bool enabled(core::log::Level level, std::string_view target) const override;
  void write(const core::log::Record& record) override;

  const std::shared_ptr<FileWriter>& main_file() const { return main_file_; }
  const std::shared_ptr<FileWriter>& error_file() const { return error_file_; }

 private:
  Filter filter_;
  std::shared_ptr<FileWriter> main_file_;
  std::shared_ptr<FileWriter> error_file_;
  int stderr_fd_;
  std::mutex stderr_mu_;  // keeps concurrent plain lines whole
};

struct Outputs {
  std::shared_ptr<LogSink> sink;
  std::vector<std::string> problems;  // in the order met
};

// Creates the folders, opens both files and composes the sink; every failure becomes a problem
// text. Plain text goes to stderr_fd when the main file cannot be opened.
Outputs open_outputs(Filter filter, const std::filesystem::path& log_dir, const std::filesystem::path& error_log_dir,
                     const std::filesystem::path& log_file, const std::filesystem::path& error_log_file,
                     int stderr_fd = 2);

struct StartupInfo {
  std::string instance_id;
  std::filesystem::path log_file;
  std::filesystem::path error_log_file;
  bool verbose = false;
};

// The start-up record, then one degradation record per problem, each only if the sink's filter
// lets it through.
void emit_startup_records(core::log::Sink& sink, const StartupInfo& info, const std::vector<std::string>& problems);

}  // namespace logging
