// Start to first served page: spawn `zelvik --serve --port 0` on a fresh HOME, read the address
// it prints, fetch "/" and stop it. Repeated; prints median and worst.
//
//   bench_startup <path to zelvik> [runs=20]
//
// Start to first answered command, beside a node `http` server (bench/startup_peer.mjs) doing the
// same: spawn, read the address line, POST /invoke with the token until the first 200 answer.
// The two alternate, one pair after the other; prints each side's median and their ratio.
//
//   bench_startup command <path to zelvik> [pairs=9]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "testing/http_server.hpp"

namespace {

bool fetch_root(int port) {
  const std::string got = zv_testing::get_from_loopback(port, "/");
  return got.starts_with("HTTP/1.1 200") && got.find("id=\"root\"") != std::string::npos;
}

// One POST /invoke of `get_zelvik_info` with the token; true on a 200 answer with a JSON body.
bool invoke_first(int port, const std::string& token) {
  const int fd = zv_testing::connect_to_loopback(port);
  if (fd < 0) return false;
  const std::string body = R"({"cmd":"get_zelvik_info","args":{}})";
  std::string req = "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                    token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), 0);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200") && got.find("\r\n\r\n{") != std::string::npos;
}

// Spawn → address line → first answered command, in ms; -1 when the program did not answer.
double first_command_ms(const std::vector<std::string>& argv, const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  const auto t0 = std::chrono::steady_clock::now();
  bench::StartedProgram p = bench::start_until_first_line(argv, home);
  int port = 0;
  char token[129] = {};
  std::sscanf(p.line.c_str(), "http://127.0.0.1:%d/#token=%128s", &port, token);
  const bool ok = port && *token && invoke_first(port, token);
  const double ms = bench::ms_since(t0);
  bench::stop_program(p);
  std::filesystem::remove_all(home);
  return ok ? ms : -1;
}

// The one-minute load average, printed beside the figures.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int command_pairs(const std::string& zelvik, int pairs) {
  const std::string peer = std::string(ZV_SOURCE_DIR) + "/bench/startup_peer.mjs";
  const std::array<std::vector<std::string>, 2> sides = {
      std::vector<std::string>{zelvik, "--serve", "--port", "0"},
      std::vector<std::string>{ZV_NODE, peer},
  };
  std::array<std::vector<double>, 2> ms;
  const std::string load_before = load_average();
  // One start of each first, not counted: the page cache holds both programs' files after it.
  for (int r = -1; r < pairs; ++r) {
    // Alternating which side goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      const int side = (r & 1) ? 1 - k : k;
      auto home = std::filesystem::temp_directory_path() /
                  ("zv-bench-first-" + std::to_string(getpid()) + "-" + std::to_string(side) + "-" + std::to_string(r + 1));
      const double t = first_command_ms(sides[side], home);
      if (t < 0) {
        std::fprintf(stderr, "pair %d: %s gave no answer\n", r + 1, side == 0 ? "zelvik" : "the node peer");
        return 1;
      }
      if (r >= 0) ms[side].push_back(t);
    }
  }
  const double z = median(ms[0]), n = median(ms[1]);
  std::printf("spawn to first answered command over %d alternating pairs: zelvik --serve median %.1f ms (min %.1f, max %.1f), "
              "node http median %.1f ms (min %.1f, max %.1f), ratio %.2f (load average %s to %s)\n",
              pairs, z, *std::min_element(ms[0].begin(), ms[0].end()), *std::max_element(ms[0].begin(), ms[0].end()), n,
              *std::min_element(ms[1].begin(), ms[1].end()), *std::max_element(ms[1].begin(), ms[1].end()), z / n, load_before.c_str(),
              load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "command") return command_pairs(argv[2], argc > 3 ? std::atoi(argv[3]) : 9);
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_startup <zelvik> [runs] | bench_startup command <zelvik> [pairs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto home = std::filesystem::temp_directory_path() / ("zv-bench-start-" + std::to_string(getpid()) + "-" + std::to_string(r));
    std::filesystem::create_directories(home);
    const auto t0 = std::chrono::steady_clock::now();
    bench::StartedProgram p = bench::start_until_first_line({argv[1], "--serve", "--port", "0"}, home);
    int port = 0;
    std::sscanf(p.line.c_str(), "http://127.0.0.1:%d/", &port);
    const bool ok = port && fetch_root(port);
    const double run_ms = bench::ms_since(t0);
    bench::stop_program(p);
    std::filesystem::remove_all(home);
    if (!ok) {
      std::fprintf(stderr, "run %d: no page served\n", r);
      return 1;
    }
    ms.push_back(run_ms);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first served page over %d runs: median %.1f ms, max %.1f ms\n", runs, ms[ms.size() / 2],
              ms.back());
  return 0;
}
