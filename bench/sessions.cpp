// The session store and the file listing at scale, on fixtures made here in a temporary home:
//   list     list_sessions over 10,000 sessions: the first (cold) call of the process, cold calls
//            after the list cache is dropped, and warm calls; once with message_count in every
//            state.json and once with it 0 (the count then comes from messages.jsonl). Then at
//            10,000 and 100,000 sessions (or the counts given), the first call of a fresh process
//            and its peak resident memory, beside bench/session_scan.py scanning the same folder
//            in alternating pairs (its own time after the interpreter's start, its peak)
//   log      a 200 MB messages.jsonl (300,000 lines): get_session_detail with the last 50
//            messages, and get_session_messages_page at offsets within the last 10,000 lines
//   listing  list_directory_entries of a folder of 10,000 files (or the count given), and the
//            command's reply text made from it
//   biglog   logs of the sizes given in MB (default 200 and 2000) written through the program's own
//            writer: a turn's append of two lines to it (its count kept beside it) and to a small
//            log; the first page of 50 messages near the end of the log as a new process asks for
//            it (the count the writer left), beside `tail -n | head -n 50` reading the same lines
//            in the same run; then as a log written elsewhere (no count beside it), in pairs beside
//            tail: listed (its count starts on the task pool), then its detail and first older page
//            once counted, its detail asked at once after the list (before its count is done: the
//            last messages, the count pending) with the time to the count's event and the detail
//            then, its detail and its page asked with no list before it; the pages of the
//            processes after it; the process's resident memory while 200 pages are read all over
//            the log
//   biglog-write DIR MB, page LOG OFFSET
//            the same log left in DIR, and one page read by a process of its own, for timing
//            whole processes beside `tail`
//
//   build/bench/bench_sessions [list [N...]|log|listing [N]|biglog [MB...]|all]
//
// The files are in the page cache when measured (just written): "cold" is the process's caches.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/commands.hpp"
#include "core/events.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/files.hpp"
#include "session/env.hpp"
#include "session/session.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double status_mib(const char* key);

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// User and system time of the whole process (every thread), which a loaded machine does not stretch.
double cpu_ms() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Nothing known of any message log from now on, as a new process would find them.
void forget_message_logs() {
  static std::uint64_t generation = 0;
  session::SessionEnv env = *session::session_env();
  env.log_generation = ++generation;
  session::install_session_env(std::move(env));
}

double time_once(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  std::string text(const char* unit = "ms") {
    std::sort(ms.begin(), ms.end());
    return fmt::format("median {:.3f} {}, min {:.3f}, max {:.3f} over {}", ms[ms.size() / 2], unit, ms.front(), ms.back(),
                       ms.size());
  }
};

// The counts of session logs the store told of.
class CountsTold : public core::EventSink {
 public:
  void emit(std::string_view name, const core::Json&) override {
    if (name == session::kMessagesCountedEvent) ++n_;
  }
  std::size_t count() const { return n_.load(); }

 private:
  std::atomic<std::size_t> n_{0};
};

void write_text(const fs::path& p, const std::string& text) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

std::string message_content(std::size_t i, std::size_t content_bytes) {
  std::string content = fmt::format("第 {} 条消息 message {} ", i, i);
  while (content.size() < content_bytes) content += "这是一段用于测量的对话内容 some ascii text as well. ";
  return content;
}

std::string message_timestamp(std::size_t i) { return fmt::format("2026-01-01T00:00:{:02}.000000+00:00", i % 60); }

std::string message_line(std::size_t i, std::size_t content_bytes) {
  return fmt::format(R"({{"content":"{}","role":"{}","timestamp":"{}"}})", message_content(i, content_bytes),
                     i % 2 ? "assistant" : "user", message_timestamp(i)) +
         "\n";
}

// Messages [first, first + n) of the big logs appended through the program's own writer in one
// call, as a turn appends its two lines.
void append_through_writer(const fs::path& log, std::size_t first, std::size_t n) {
  std::vector<std::string> contents, stamps;
  for (std::size_t i = first; i < first + n; ++i) {
    contents.push_back(message_content(i, 560 + i % 400));
    stamps.push_back(message_timestamp(i));
  }
  std::vector<session::MessageLine> lines;
  for (std::size_t k = 0; k < n; ++k)
    lines.push_back({(first + k) % 2 ? "assistant" : "user", contents[k], stamps[k]});
  if (!session::append_message_lines(log, lines)) std::abort();
}

// The end the count beside a log covers (0: none there).
std::uint64_t counted_end(const fs::path& log) {
  std::FILE* f = std::fopen((log.parent_path() / ".messages.jsonl.count").c_str(), "r");
  if (!f) return 0;
  char buf[600] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\"end\":");
  return at ? std::strtoull(at + 6, nullptr, 10) : 0;
}

void make_sessions(std::size_t n, bool with_count) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = fmt::format("bench-{:05}", i);
    const fs::path dir = session::sessions_dir() / id;
    fs::create_directories(dir);
    session::SessionInfo info;
    info.id = id;
    info.created_at = fmt::format("2026-01-{:02}T00:00:00+00:00", 1 + i % 28);
    info.updated_at = fmt::format("2026-01-{:02}T{:02}:{:02}:00+00:00", 1 + i % 28, i % 24, i % 60);
    info.title = fmt::format("会话 {}", i);
    info.character_id = i % 3 ? "zelvik" : "other";
    info.message_count = with_count ? 12 : 0;
    write_text(dir / "state.json", session::serialize_session_info(info));
    std::string log;
    for (std::size_t m = 0; m < 12; ++m) log += message_line(m, 200);
    write_text(dir / "messages.jsonl", log);
  }
}

void bench_list() {
  for (const bool with_count : {true, false}) {
    zv_testing::TempHome home;
    make_sessions(10000, with_count);
    session::drop_all_session_caches();
    const double first = time_once([] { (void)session::list_sessions(80, std::nullopt, std::nullopt); });
    Figures cold, cold_cpu, warm;
    for (int r = 0; r < 10; ++r) {
      session::drop_all_session_caches();
      const double cpu0 = cpu_ms();
      cold.add(time_once([] { (void)session::list_sessions(80, std::nullopt, std::nullopt); }));
      cold_cpu.add(cpu_ms() - cpu0);
    }
    for (int r = 0; r < 1000; ++r) warm.add(time_once([] { (void)session::list_sessions(80, std::nullopt, std::nullopt); }));
    std::printf("list_sessions, 10,000 sessions, message_count %s: first call %.1f ms; cold %s (processor time of the "
                "process %s); warm %s\n",
                with_count ? "stored" : "0", first, cold.text().c_str(), cold_cpu.text().c_str(), warm.text().c_str());
  }
}

// One line of a child's standard output, the child waited for; empty when it failed.
std::string run_for_line(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return text;
}

// "key value" out of a child's line.
double field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + " ");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 1);
}

// The first list_sessions of this process (a child of bench_list_first_calls), and its peak.
int list_first_call() {
  const auto t0 = Clock::now();
  const core::Json page = session::list_sessions(80, std::nullopt, std::nullopt);
  const double ms = ms_since(t0);
  std::printf("first-ms %.3f rows %zu peak-kib %.0f\n", ms, page.size(), status_mib("VmHWM:") * 1024);
  return page.size() == 80 ? 0 : 1;
}

void bench_list_first_calls(std::size_t n, int pairs) {
  zv_testing::TempHome home;
  make_sessions(n, true);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string script = std::string(ZV_SOURCE_DIR) + "/bench/session_scan.py";
  Figures ours, theirs, our_peak, their_peak;
  auto run_ours = [&] {
    const std::string line = run_for_line({self, "list-first"});
    if (line.empty()) std::abort();
    ours.add(field(line, "first-ms"));
    our_peak.add(field(line, "peak-kib") / 1024);
  };
  auto run_theirs = [&] {
    const std::string line = run_for_line({"python3", script, session::sessions_dir().string()});
    if (line.empty() || field(line, "rows") != static_cast<double>(n)) std::abort();
    theirs.add(field(line, "scan-ms"));
    their_peak.add(field(line, "peak-kib") / 1024);
  };
  run_ours();  // both read the folders once before the figures
  run_theirs();
  ours = {};
  theirs = {};
  our_peak = {};
  their_peak = {};
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) run_ours(), run_theirs();
    else run_theirs(), run_ours();
  }
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  const std::string ours_text = ours.text(), theirs_text = theirs.text();
  std::printf("list_sessions, first call of a process, %zu sessions, %d alternating pairs (load %.2f): ours %s, peak "
              "%s; Python scan %s, peak %s; ratio of medians %.2f\n",
              n, pairs, load, ours_text.c_str(), our_peak.text("MiB").c_str(), theirs_text.c_str(), their_peak.text("MiB").c_str(),
              ours.ms[ours.ms.size() / 2] / theirs.ms[theirs.ms.size() / 2]);
}

void bench_log() {
  zv_testing::TempHome home;
  const std::string id = "bench-big-log";
  const fs::path dir = session::sessions_dir() / id;
  fs::create_directories(dir);
  constexpr std::size_t kLines = 300000;
  {
    const int fd = ::open((dir / "messages.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string chunk;
    for (std::size_t i = 0; i < kLines; ++i) {
      chunk += message_line(i, 560);
      if (chunk.size() > (1 << 20) || i + 1 == kLines) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        chunk.clear();
      }
    }
    ::close(fd);
  }
  const double mb = static_cast<double>(fs::file_size(dir / "messages.jsonl")) / 1e6;
  for (const bool with_count : {true, false}) {
    session::SessionInfo info;
    info.id = id;
    info.created_at = "2026-01-01T00:00:00+00:00";
    info.updated_at = "2026-01-02T00:00:00+00:00";
    info.message_count = with_count ? static_cast<std::uint32_t>(kLines) : 0;
    write_text(dir / "state.json", session::serialize_session_info(info));
    session::drop_all_session_caches();
    bool pending = false;
    const double first = time_once([&] {
      auto d = session::get_session_detail(id, 50);
      pending = d && d->find("omitted_count_pending")->as_bool();
    });
    Figures later;
    for (int r = 0; r < 200; ++r) later.add(time_once([&] { (void)session::get_session_detail(id, 50); }));
    std::printf("get_session_detail, last 50 of %.0f MB (%zu lines), message_count %s, no list yet: first %.2f ms (its "
                "count %s); then %s\n",
                mb, kLines, with_count ? "stored" : "0", first, pending ? "still being made" : "known", later.text().c_str());
  }
  const double first_page = time_once([&] { (void)session::get_session_messages_page(id, kLines - 5000, 50); });
  Figures pages;
  for (int r = 0; r < 200; ++r) {
    const std::uint32_t offset = static_cast<std::uint32_t>(kLines - 10000 + (r * 7919) % 9950);
    pages.add(time_once([&] {
      auto p = session::get_session_messages_page(id, offset, 50);
      if (!p || p->find("messages")->size() != 50) std::abort();
    }));
  }
  // A message appended before each page: the page reads only what was added.
  Figures appended;
  for (int r = 0; r < 20; ++r) {
    const int fd = ::open((dir / "messages.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string line = message_line(kLines + r, 560);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::close(fd);
    appended.add(time_once([&] { (void)session::get_session_messages_page(id, kLines - 20, 50); }));
  }
  std::printf("get_session_messages_page, 50 within the last 10,000 of %zu lines: first call %.1f ms (reads the log "
              "once); then %s; each after an append: %s\n",
              kLines, first_page, pages.text().c_str(), appended.text().c_str());
}

// Resident memory of the process, and its peak since the last reset_peak_rss, in MiB.
double status_mib(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) std::abort();
  char row[256];
  double kib = -1;
  const std::size_t n = std::strlen(key);
  while (std::fgets(row, sizeof row, f))
    if (std::strncmp(row, key, n) == 0) kib = std::atof(row + n + 1);
  std::fclose(f);
  return kib / 1024;
}

void reset_peak_rss() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "5", 1) != 1) std::abort();
  ::close(fd);
}

// The log of `megabytes` MB written through the program's own writer, 1,000 messages to a call;
// its message count.
std::size_t write_big_log(const fs::path& log, std::size_t megabytes) {
  std::size_t lines = 0;
  while (!fs::exists(log) || fs::file_size(log) < megabytes * 1000000) {
    append_through_writer(log, lines, 1000);
    lines += 1000;
  }
  // The writer left the count of all of it beside the log.
  if (counted_end(log) != fs::file_size(log)) std::abort();
  return lines;
}

void bench_big_log(std::size_t megabytes) {
  zv_testing::TempHome home;
  const std::string id = "bench-big-log";
  const fs::path dir = session::sessions_dir() / id;
  fs::create_directories(dir);
  const fs::path log = dir / "messages.jsonl";
  std::size_t lines = write_big_log(log, megabytes);

  // A turn's append of its two lines: to the big log, whose count the writer moves on, beside the
  // same to a log below the size from which a count is kept (nothing but the lines), in pairs.
  const fs::path small_dir = session::sessions_dir() / "bench-small-log";
  fs::create_directories(small_dir);
  const fs::path small_log = small_dir / "messages.jsonl";
  append_through_writer(small_log, 0, 100);
  Figures big_append, small_append;
  for (int r = 0; r < 200; ++r) {
    big_append.add(time_once([&] { append_through_writer(log, lines, 2); }) * 1000);
    lines += 2;
    small_append.add(time_once([&] { append_through_writer(small_log, 100 + 2 * static_cast<std::size_t>(r), 2); }) * 1000);
  }
  if (counted_end(log) != fs::file_size(log)) std::abort();

  const double mb = static_cast<double>(fs::file_size(log)) / 1e6;
  session::SessionInfo info;
  info.id = id;
  info.created_at = "2026-01-01T00:00:00+00:00";
  info.updated_at = "2026-01-02T00:00:00+00:00";
  info.message_count = static_cast<std::uint32_t>(lines);
  write_text(dir / "state.json", session::serialize_session_info(info));
  // Read once so that both readers find the file in the page cache.
  (void)std::system(fmt::format("cat '{}' > /dev/null", log.string()).c_str());

  const double rss_before = status_mib("VmRSS:");
  reset_peak_rss();
  const std::uint32_t offset = static_cast<std::uint32_t>(lines - 100);
  const std::string tail = fmt::format("tail -n 100 '{}' | head -n 50 > /dev/null", log.string());
  auto first_page = [&] {
    auto p = session::get_session_messages_page(id, offset, 50);
    if (!p || p->find("messages")->size() != 50 ||
        p->find("messages")->items().front().find("content")->as_string().find(fmt::format("第 {} 条", offset)) != 0)
      std::abort();
  };
  // The first page of a new process (its caches dropped) in pairs beside tail.
  auto pairs = [&](const char* what) {
    Figures tail_ms, first_ms, first_cpu;
    for (int r = 0; r < 5; ++r) {
      tail_ms.add(time_once([&] {
        if (std::system(tail.c_str()) != 0) std::abort();
      }));
      forget_message_logs();
      session::drop_all_session_caches();
      const double cpu0 = cpu_ms();
      first_ms.add(time_once(first_page));
      first_cpu.add(cpu_ms() - cpu0);
    }
    const std::string first_text = first_ms.text();  // sorts the figures
    const std::string tail_text = tail_ms.text();
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%lf", &load) != 1) load = -1;
      std::fclose(f);
    }
    const double tail_median = tail_ms.ms[tail_ms.ms.size() / 2];
    std::printf("first page of 50 at %u of %.0f MB (%zu lines, load %.2f), %s: %s (processor time %s); tail -n 100 | "
                "head -n 50: %s; ratio of medians %.3f\n",
                offset, mb, lines, load, what, first_text.c_str(), first_cpu.text().c_str(), tail_text.c_str(),
                first_ms.ms[first_ms.ms.size() / 2] / tail_median);
    return tail_median;
  };
  pairs("in a new process, the log written by the program (the count its writer kept)");
  // The same log as a program of its own (or an older version) left it, no count beside it, as a
  // new process meets it, in pairs beside tail: the page lists the session, which starts its count
  // on the task pool, then opens it (the detail with the last 50 messages, then the first older
  // page, 50 before them) once the count is there; the same detail asked at once after the list,
  // before the count is done (its last messages, the count pending), then the time from the list
  // to the count's event and the detail asked again then (placed); the detail asked with no list
  // before it (it starts the count itself); and the page near the end asked with no list before it
  // (it reads the log once itself). Each leaves the count for the processes after it.
  auto as_written_elsewhere = [&] {
    fs::remove(dir / ".messages.jsonl.count");
    forget_message_logs();
    session::drop_all_session_caches();
  };
  auto detail = [&] {
    auto d = session::get_session_detail(id, 50);
    if (!d || d->find("messages")->size() != 50 || d->find("omitted_message_count")->as_uint() != lines - 50) std::abort();
  };
  // Before the count is done: the last 50, the count said to be pending.
  auto detail_before_count = [&] {
    auto d = session::get_session_detail(id, 50);
    if (!d || d->find("messages")->size() != 50 || !d->find("omitted_count_pending")->as_bool() ||
        d->find("messages")->items().back().find("content")->as_string().find(fmt::format("第 {} 条", lines - 1)) != 0)
      std::abort();
  };
  auto told = std::make_shared<CountsTold>();
  core::add_event_sink(told);
  auto older_page = [&] {
    auto p = session::get_session_messages_page(id, static_cast<std::uint32_t>(lines - 100), 50);
    if (!p || p->find("messages")->size() != 50 || !p->find("has_more")->as_bool()) std::abort();
  };
  auto listed = [&] {
    if (session::list_sessions(std::nullopt, std::nullopt, std::nullopt).size() != 2) std::abort();
  };
  Figures tail_ms, counting, opened, older, ratio, at_once, at_once_ratio, to_event, after_event, no_list, alone;
  for (int r = 0; r < 7; ++r) {
    tail_ms.add(time_once([&] {
      if (std::system(tail.c_str()) != 0) std::abort();
    }));
    as_written_elsewhere();
    counting.add(time_once([&] {
      listed();
      while (counted_end(log) != fs::file_size(log)) ::usleep(200);
    }));
    opened.add(time_once(detail));
    ratio.add(opened.ms.back() / tail_ms.ms.back());
    older.add(time_once(older_page));
    as_written_elsewhere();
    const std::size_t told_before = told->count();
    const auto listed_at = std::chrono::steady_clock::now();
    listed();
    at_once.add(time_once(detail_before_count));
    at_once_ratio.add(at_once.ms.back() / tail_ms.ms.back());
    while (told->count() == told_before) ::usleep(100);
    to_event.add(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - listed_at).count());
    after_event.add(time_once(detail));
    as_written_elsewhere();
    const std::size_t told_then = told->count();
    no_list.add(time_once(detail_before_count));
    while (told->count() == told_then) ::usleep(100);
    as_written_elsewhere();
    alone.add(time_once(first_page));
  }
  double load_now = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load_now) != 1) load_now = -1;
    std::fclose(f);
  }
  core::remove_event_sink(told.get());
  const std::string tail_text = tail_ms.text();
  std::printf("a log written elsewhere (no count beside it), %.0f MB, load %.2f, in pairs beside tail -n 100 | head -n 50 "
              "(%s): listed, its count on the task pool %s; then opened: the detail %s (ratio to tail %s), the first "
              "older page %s; the detail asked at once after the list, before its count is done %s (ratio to tail %s), "
              "the list to the count's event %s, the detail asked then %s; the detail with no list before it %s; the "
              "page near the end with no list before it %s\n",
              mb, load_now, tail_text.c_str(), counting.text().c_str(), opened.text().c_str(), ratio.text("x").c_str(),
              older.text().c_str(), at_once.text().c_str(), at_once_ratio.text("x").c_str(), to_event.text().c_str(),
              after_event.text().c_str(), no_list.text().c_str(), alone.text().c_str());
  const double tail_median = pairs("in a new process after one that read a log written elsewhere");
  std::printf("a turn's append of two lines: to the %.0f MB log, its count kept, %s; to a log of 100 messages %s (tail "
              "median %.3f ms)\n",
              mb, big_append.text("us").c_str(), small_append.text("us").c_str(), tail_median);

  // Memory: the pages hold their own lines; what stays is the index of message offsets.
  forget_message_logs();
  Figures pages;
  for (int r = 0; r < 200; ++r) {
    const auto at = static_cast<std::uint32_t>((static_cast<std::uint64_t>(r) * 7919 * 1000003) % (lines - 50));
    pages.add(time_once([&] {
      auto p = session::get_session_messages_page(id, at, 50);
      if (!p || p->find("messages")->size() != 50) std::abort();
    }));
  }
  std::printf("200 pages all over the %.0f MB log: %s; resident memory before the first page %.1f MiB, after the "
              "last %.1f, peak %.1f (the message offsets: %.1f MiB)\n",
              mb, pages.text().c_str(), rss_before, status_mib("VmRSS:"), status_mib("VmHWM:"),
              static_cast<double>(lines) * 8 / (1 << 20));
}

// For a timing of whole processes: `biglog-write DIR MB` writes DIR/messages.jsonl through the
// program's writer and prints the page's offset (100 before the end); `page LOG OFFSET` reads
// the page of 50 there once, as the first page of a new process.
int big_log_write(const fs::path& dir, std::size_t megabytes) {
  fs::create_directories(dir);
  const std::size_t lines = write_big_log(dir / "messages.jsonl", megabytes);
  std::printf("%zu\n", lines - 100);
  return 0;
}

int page_once(const fs::path& log, std::size_t offset) {
  const auto page = session::read_messages_page(log, offset, 50);
  if (page.size() != 50 || page.front().content.as_string().find(fmt::format("第 {} 条", offset)) != 0) return 1;
  return 0;
}

void bench_listing(int count) {
  zv_testing::TempHome home;
  const fs::path folder = home.dir() / "many";
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    if (i % 50 == 0) fs::create_directories(folder / fmt::format("folder-{:06}", i));
    else write_text(folder / fmt::format("文件-{:06}.{}", i, i % 3 ? "txt" : "MD"), "x");
  }
  file_manager::FileRootStore store;
  store.default_allowed_roots = {home.dir().string()};
  if (!file_manager::save_file_root_store(store)) std::abort();
  const int runs = count > 20000 ? 10 : 30;
  // In alternating pairs: the command as the page calls it (the reply written straight to text)
  // and, beside it, the listing's values with the reply made from them (the tree, then its text).
  Figures written, tree, reply;
  std::size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    written.add(time_once([&] {
      auto w = file_manager::list_directory_entries_cmd(folder.string());
      if (!w) std::abort();
      bytes = w->body.size();
    }));
    std::optional<core::Json> listed;
    tree.add(time_once([&] {
      auto l = file_manager::list_directory_entries(folder.string());
      if (!l || l->size() != static_cast<std::size_t>(count)) std::abort();
      listed = std::move(*l);
    }));
    reply.add(time_once([&] {
      if (core::envelope_ok(*listed).size() != bytes) std::abort();
    }));
  }
  std::printf("list_directory_entries, %d entries, reply %.1f MB: written straight %s; values %s, then their text %s\n",
              count, static_cast<double>(bytes) / 1e6, written.text().c_str(), tree.text().c_str(), reply.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "list-first") return list_first_call();
  if (what == "biglog-write" && argc == 4) return big_log_write(argv[2], static_cast<std::size_t>(std::atol(argv[3])));
  if (what == "page" && argc == 4) return page_once(argv[2], static_cast<std::size_t>(std::atol(argv[3])));
  if (what == "list" || what == "all") {
    bench_list();
    std::vector<std::size_t> counts;
    for (int i = 2; what == "list" && i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::atol(argv[i])));
    if (counts.empty()) counts = {10000, 100000};
    for (const std::size_t n : counts) bench_list_first_calls(n, 7);
  }
  if (what == "log" || what == "all") bench_log();
  if (what == "listing" || what == "all") bench_listing(argc > 2 && what == "listing" ? std::atoi(argv[2]) : 10000);
  if (what == "biglog" || what == "all") {
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
    if (sizes.empty()) sizes = {200, 2000};
    for (const std::size_t mb : sizes) bench_big_log(mb);
  }
  return 0;
}
