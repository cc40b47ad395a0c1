// Round trip of a trivial command through the loopback transport: HTTP over 127.0.0.1, the
// dispatcher, the command thread and back. Twice: each call on a connection of its own (the
// connect in the time), and every call on one connection the server keeps between them, as the
// page's fetch keeps it.
//
//   bench_loopback [calls=10000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "shell/serve/serve.hpp"

// Serves a ping command from a shell running on a second thread, while the main thread acts as its
// HTTP client over a raw socket. Two passes send the same requests and differ only in whether the
// socket is closed after each answer. Every pass sorts its own timings and prints them, and the
// first failed call ends the run with exit code 1.
int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  core::CommandTable table;
  core::add_sync(table, "ping", {"n"}, [](std::uint32_t n) -> core::Result<std::uint32_t> { return n; });
  auto context = app::build_app_context(app::embedded_assets());
  shell::serve::ServeShell shell({0, "bench-token"});
  if (!shell.build(context, table)) return 1;
  std::thread loop([&] { shell.run_event_loop(); });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The shell was given port 0, so the number to connect to is read back from it after build.
  addr.sin_port = htons(shell.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const std::string host = "127.0.0.1:" + std::to_string(shell.port());
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::string buf(65536, '\0');
  bool ok = true;
  for (const bool kept : {false, true}) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    int fd = -1;
    // The first 200 calls are warm-up and are not recorded, so micros ends up with exactly `calls`
    // entries.
    for (int i = 0; i < calls + 200 && ok; ++i) {
      const std::string body = "{\"cmd\":\"ping\",\"args\":{\"n\":" + std::to_string(i) + "}}";
      const std::string req = "POST /invoke HTTP/1.1\r\nHost: " + host +
                              "\r\nAuthorization: Bearer bench-token\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto t0 = std::chrono::steady_clock::now();
      // On the kept connection only the first warm-up call connects, so no recorded time there
      // includes it.
      if (fd < 0) fd = connect();
      ok = fd >= 0 && ::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
      std::string got;
      while (ok) {  // read one response: headers, then Content-Length bytes
        auto n = ::recv(fd, buf.data(), buf.size(), 0);
        ok = n > 0;
        if (!ok) break;
        got.append(buf.data(), static_cast<std::size_t>(n));
        auto end = got.find("\r\n\r\n");
        // The head can arrive split over several reads, so nothing is parsed until its blank line
        // is in.
        if (end == std::string::npos) continue;
        auto cl = got.find("Content-Length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        // With the blank line at offset 80 and a length of 20, the answer is complete at 104
        // bytes.
        if (got.size() >= end + 4 + len) break;
      }
      auto t1 = std::chrono::steady_clock::now();
      if (!kept && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      if (i >= 200) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // after warm-up
    }
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "a call failed (%s)\n", kept ? "one kept connection" : "a connection per call");
      break;
    }
    std::sort(micros.begin(), micros.end());
    // Picks a sorted sample by rounding the index down: for 10000 calls, p99 is index 9899.
    auto pct = [&](double p) { return micros[static_cast<std::size_t>(p * static_cast<double>(micros.size() - 1))]; };
    std::printf("loopback round trip over %d calls, %s: median %.1f us, p99 %.1f us, max %.1f us\n", calls,
                kept ? "one kept connection" : "a connection per call", pct(0.5), pct(0.99), micros.back());
  }
  // Failed calls break out to here too, because the loop thread must be joined before its
  // std::thread is destroyed.
  shell.quit();
  loop.join();
  return ok ? 0 : 1;
}
