// Start to first served page: spawn `zelvik --serve --port 0` on a fresh HOME, read the address
// it prints, fetch "/" and stop it. Repeated; prints median and worst.
//
//   bench_startup <path to zelvik> [runs=20]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

bool fetch_root(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got.starts_with("HTTP/1.1 200") && got.find("id=\"root\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_startup <zelvik> [runs]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    auto home = std::filesystem::temp_directory_path() / ("zv-bench-start-" + std::to_string(getpid()) + "-" + std::to_string(r));
    std::filesystem::create_directories(home);
    int out[2];
    if (pipe(out) != 0) return 1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      setenv("HOME", home.c_str(), 1);
      dup2(out[1], 1);
      close(out[0]);
      execl(argv[1], argv[1], "--serve", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    int port = 0;
    std::sscanf(line.c_str(), "http://127.0.0.1:%d/", &port);
    bool ok = port && fetch_root(port);
    auto t1 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    std::filesystem::remove_all(home);
    if (!ok) {
      std::fprintf(stderr, "run %d: no page served\n", r);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to first served page over %d runs: median %.1f ms, max %.1f ms\n", runs, ms[ms.size() / 2],
              ms.back());
  return 0;
}
