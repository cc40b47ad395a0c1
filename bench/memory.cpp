// Structured memory at scale, in a temporary home:
//   inject    the structured-memory block of a turn over 2,000 stored entries (the newest 400 are
//             scored), with a query and a role, the use count of the chosen entries written back
//   capture   capture of a 2,000-character remember-intent user message next to 2,000 entries
//             (its duplicate search, conflict and merge passes over the scope)
//   startup   `zelvik --serve` start to the first served page with 1,000 sessions holding a
//             pending maintenance marker, against the same home without the markers
//
//   build/bench/bench_memory [inject|capture|all] [runs=200]
//   build/bench/bench_memory startup <path to zelvik> [runs=10]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sqlite.hpp"
#include "core/strings.hpp"
#include "memory/hooks.hpp"
#include "memory/store.hpp"
#include "memory/text.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"
#include "measure.hpp"
#include "testing/http_server.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> ms;
  std::string text() {
    std::sort(ms.begin(), ms.end());
    return fmt::format("median {:.3f} ms, p90 {:.3f}, max {:.3f} over {}", ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                       ms.back(), ms.size());
  }
};

double time_once(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 2,000 entries of mixed kinds, scopes and roles, updated over the last 60 days.
void fill_entries() {
  auto r = usage_db::with_usage_db([](core::Db& db) -> core::Status {
    return db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO memory_entries (id, title, content, tags, enabled, source, created_at, updated_at, memory_type, "
        "scope, salience, confidence, hit_count, character_id) "
        "SELECT 'e' || i, '记忆条目 ' || i, '以后回答问题时请保持简洁，并优先给出代码示例和中文说明，条目编号 ' || i, "
        "'[\"输出风格\",\"语言偏好\"]', 1, CASE WHEN i % 3 = 0 THEN 'manual' ELSE 'auto' END, '2026-01-01 00:00:00', "
        "strftime('%Y-%m-%d %H:%M:%S', 1773000000 - i * 2500, 'unixepoch'), "
        "CASE i % 3 WHEN 0 THEN 'procedural' WHEN 1 THEN 'semantic' ELSE 'episodic' END, 'global', 0.6, 0.7, i % 17, "
        "CASE WHEN i % 2 = 0 THEN 'zelvik' ELSE NULL END FROM n");
  });
  if (!r) {
    std::fprintf(stderr, "fill: %s\n", r.error().message.c_str());
    std::exit(1);
  }
}

void bench_inject(int runs) {
  zv_testing::TempHome home;
  fill_entries();
  const memory::MemoryInjectContext ctx{.mode = "agent",
                                        .session_id = "bench",
                                        .query = std::string_view("请用中文简洁地解释这段代码的作用"),
                                        .character_id = std::string_view("zelvik")};
  Figures f;
  for (int i = 0; i < runs + 5; ++i) {
    std::size_t size = 0;
    const double ms = time_once([&] {
      auto r = memory::inject_structured_memory(ctx);
      if (!r || !*r) std::exit(1);
      size = (*r)->content.size();
    });
    if (i >= 5) f.ms.push_back(ms);
    if (i == 0) std::printf("inject block: %zu bytes\n", size);
  }
  std::printf("inject over 2,000 entries (400 scored): %s\n", f.text().c_str());
  // Its parts: reading the 400 newest rows, and scoring them.
  Figures read, score;
  for (int i = 0; i < runs; ++i) {
    std::vector<memory::MemoryEntry> rows;
    read.ms.push_back(time_once([&] { rows = std::move(*memory::list_memory_entries(true, 400, 0, std::nullopt)); }));
    const memory::BigramKeys q = memory::bigram_keys(*ctx.query);
    score.ms.push_back(time_once([&] {
      double sum = 0;
      for (const auto& e : rows) sum += memory::bigram_similarity(q, memory::bigram_keys(e.title + " " + e.content));
      if (sum < 0) std::exit(1);
    }));
  }
  std::printf("  of which reading 400 rows: %s\n  and their text similarity: %s\n", read.text().c_str(), score.text().c_str());
}

void bench_capture(int runs) {
  zv_testing::TempHome home;
  fill_entries();
  std::string message = "以后回答都用中文，";
  while (core::char_count(message) < 2000) message += "并且请记住我偏好简短的说明和完整的代码示例。";
  Figures f;
  for (int i = 0; i < runs + 5; ++i) {
    const std::string user = message + std::to_string(i % 7);
    const memory::MemoryCaptureContext ctx{.mode = "chat", .session_id = "bench", .user_content = user,
                                           .assistant_reply = "好的", .character_id = std::string_view("zelvik")};
    const double ms = time_once([&] {
      if (!memory::capture_structured_memory(ctx)) std::exit(1);
    });
    if (i >= 5) f.ms.push_back(ms);
  }
  std::printf("capture of a 2,000-character message next to 2,000 entries: %s\n", f.text().c_str());
}

bool fetch_root(int port) {
  const std::string got = zv_testing::get_from_loopback(port, "/");
  return got.starts_with("HTTP/1.1 200");
}

double start_once(const char* zelvik, const fs::path& home) {
  const auto t0 = Clock::now();
  bench::StartedProgram p = bench::start_until_first_line({zelvik, "--serve", "--port", "0"}, home);
  int port = 0;
  std::sscanf(p.line.c_str(), "http://127.0.0.1:%d/", &port);
  const bool ok = port && fetch_root(port);
  const double ms = bench::ms_since(t0);
  bench::stop_program(p);
  if (!ok) {
    std::fprintf(stderr, "no page served\n");
    std::exit(1);
  }
  return ms;
}

// Markers whose texts are blank and whose sessions have no log: each resumed job finds no turn
// and ends at once, so every run starts with all 1,000 markers in place again.
void write_markers(const fs::path& home, bool with_markers) {
  const fs::path sessions = home / ".zelvik" / "work" / "sessions";
  for (int i = 0; i < 1000; ++i) {
    const fs::path dir = sessions / fmt::format("bench-{:04}", i);
    fs::create_directories(dir);
    const fs::path marker = dir / ".pending_maintenance";
    if (!with_markers) {
      fs::remove(marker);
      continue;
    }
    FILE* f = std::fopen(marker.c_str(), "w");
    std::fprintf(f, R"({"assistant_reply":"","character_id":"","mode":"chat","session_id":"bench-%04d","user_content":"","workspace_id":"","written_at":"2026-03-10T00:00:00+00:00"})", i);
    std::fclose(f);
  }
}

void bench_startup(const char* zelvik, int runs) {
  const fs::path home = fs::temp_directory_path() / fmt::format("zv-bench-memory-{}", getpid());
  fs::create_directories(home);
  start_once(zelvik, home);  // the first start makes the persona files and the database
  Figures without, with;
  for (int r = 0; r < runs; ++r) {
    write_markers(home, false);
    without.ms.push_back(start_once(zelvik, home));
    write_markers(home, true);
    with.ms.push_back(start_once(zelvik, home));
  }
  fs::remove_all(home);
  std::printf("start to first page, 1,000 sessions without markers: %s\n", without.text().c_str());
  std::printf("start to first page, 1,000 sessions with markers:    %s\n", with.text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "startup") {
    if (argc < 3) {
      std::fprintf(stderr, "usage: bench_memory startup <zelvik> [runs]\n");
      return 2;
    }
    bench_startup(argv[2], argc > 3 ? std::atoi(argv[3]) : 10);
    return 0;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (what == "inject" || what == "all") bench_inject(runs);
  if (what == "capture" || what == "all") bench_capture(runs);
  return 0;
}
