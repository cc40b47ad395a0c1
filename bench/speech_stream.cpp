// Streamed synthesis through the loopback transport, against fake vendors on 127.0.0.1 in this
// process:
//  - first byte to page: each audio piece the fake Alibaba gateway writes, to the "audio_chunk"
//    message carrying it, read by a client of the loopback event stream;
//  - command to vendor: a synthesize_tts call posted to /invoke, to the signed Tencent request
//    arriving at the fake (the store read, the credentials decrypted, the request signed).
//
//   bench_speech_stream [calls=200]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "core/strings.hpp"
#include "shell/serve/serve.hpp"
#include "speech/commands.hpp"
#include "speech/tts_settings.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Shared by the fake, which writes this many pieces per streamed reply, and by main, which waits
// for calls * kPieces chunks.
constexpr int kPieces = 4;

// Guards g_sent and g_requests: connection threads fill them while the reader thread and main look
// things up.
std::mutex g_mu;
std::map<std::string, Clock::time_point> g_sent;  // piece text -> when the fake wrote it
std::vector<Clock::time_point> g_requests;        // Tencent requests as they arrived

// MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the whole
// benchmark.
void send_all(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// One connection of the fake vendors: a streamed Alibaba reply in pieces, or a Tencent JSON reply.
void serve_vendor(int c) {
  // Without TCP_NODELAY the kernel could hold a small piece back until earlier data is
  // acknowledged, and that wait would show up in the measured latency.
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req = zv_testing::read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); });
  // Taken once the whole request is in, but before the search and the lock, so neither adds to the
  // command figure.
  const auto arrived = Clock::now();
  if (req.find("X-TC-Action") != std::string::npos) {
    {
      std::lock_guard lock(g_mu);
      g_requests.push_back(arrived);
    }
    send_all(c, zv_testing::http_reply(200, "{\"Response\":{\"Audio\":\"" + core::base64_encode("audio") + "\"}}"));
  } else {
    // The call's text doubles as its id: "text=r12&" yields "r12", the 5 being the length of
    // "text=".
    const auto text_at = req.find("text=");
    const std::string id = req.substr(text_at + 5, req.find('&', text_at) - text_at - 5);
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int k = 0; k < kPieces; ++k) {
      // Call r12, piece 3 becomes "r12-3" plus 200 letters, 205 bytes, so its chunk size line
      // reads "cd". Call id and piece number keep each key in g_sent distinct.
      const std::string piece = id + "-" + std::to_string(k) + std::string(200, 'a');
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      {
        // The time is stored before the send, so the reader cannot receive a piece that has no
        // entry yet. The lock is released before writing to the socket.
        std::lock_guard lock(g_mu);
        g_sent[piece] = Clock::now();
      }
      send_all(c, size + piece + "\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The zero-length chunk ends the chunked body.
    send_all(c, "0\r\n\r\n");
  }
  zv_testing::close_after_peer(core::UniqueFd(c));
}

// Returns the raw reply, headers included. The request asks for Connection: close, so reading to
// end of stream finds the end of the reply without parsing its length.
std::string post_invoke(int port, const std::string& token, const std::string& body) {
  const int fd = zv_testing::connect_to_loopback(port, true);
  send_all(fd, "POST /invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
  std::string got;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Takes its own copy to sort. The vector must hold at least one sample, as both the percentile
// index and back() rely on it.
void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index is truncated, not interpolated: with 200 samples the median is sorted element 99
  // (99.5 cut) and p99 is element 197.
  auto pct = [&](double p) { return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]; };
  std::printf("%s over %zu samples: median %.3f ms, p99 %.3f ms, max %.3f ms\n", what, v.size(), pct(0.5), pct(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
  zv_testing::TempHome home;

  int vendor_port = 0;
  const int vendor_fd = zv_testing::listen_on_loopback(&vendor_port);
  std::atomic<bool> stop{false};
  std::vector<std::thread> connections;  // one per vendor connection, joined at the end
  std::thread vendor([&] {
    while (!stop) {
      // The bounded wait brings the loop back to check stop even when no connection comes.
      const int c = zv_testing::accept_within(vendor_fd, 50);
      if (c >= 0) connections.emplace_back(serve_vendor, c);
    }
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(vendor_port);
  speech::UpdateTtsProviderRequest ali;
  ali.provider_id = "aliyun";
  ali.endpoint = base + "/stream/v1/tts";
  ali.credentials = speech::TextMap{{"access_key_id", "LTAIbench"}, {"access_key_secret", "s"}, {"app_key", "k"}, {"token", "t"}};
  speech::UpdateTtsProviderRequest tc;
  tc.provider_id = "tencent";
  tc.endpoint = base + "/";
  tc.credentials = speech::TextMap{{"secret_id", "AKIDbench"}, {"secret_key", "secret"}, {"app_id", "1"}};
  if (!speech::update_tts_provider_cmd(ali) || !speech::update_tts_provider_cmd(tc)) return 1;

  core::CommandTable table;
  speech::register_commands(table);
  auto context = app::build_app_context(app::embedded_assets());
  // Port 0 lets the system choose a free port, so the real one is read from the shell after build.
  // The token must match the one sent with the requests below.
  shell::serve::ServeShell shell({0, "bench-token"});
  if (!shell.build(context, table)) return 1;
  std::thread loop([&] { shell.run_event_loop(); });
  const int port = shell.port();

  // The page's event stream, read as it arrives.
  std::vector<double> first_byte_ms;
  std::atomic<int> chunks_seen{0};
  const int events_fd = zv_testing::connect_to_loopback(port, true);
  send_all(events_fd, "GET /events?token=bench-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::thread reader([&] {
    std::string buf;
    char tmp[65536];
    for (;;) {
      const auto n = ::recv(events_fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      // One timestamp per read, taken before parsing, serves each frame completed by that read.
      const auto now = Clock::now();
      buf.append(tmp, static_cast<std::size_t>(n));
      // A read may hold several frames or part of one. Complete frames end in a blank line and are
      // erased with it; an unfinished tail stays in buf for the next read.
      for (std::size_t end; (end = buf.find("\n\n")) != std::string::npos; buf.erase(0, end + 2)) {
        const std::string frame = buf.substr(0, end);
        const auto data = frame.find("data: ");
        if (frame.find("event: __channel__") == std::string::npos || data == std::string::npos) continue;
        auto doc = core::parse_json(frame.substr(data + 6));
        if (!doc) continue;
        const core::Json* chunk = doc->find("message")->find("chunk_base64");
        if (!chunk || !chunk->is_string()) continue;
        const std::string piece = *core::base64_decode(chunk->as_string());
        std::lock_guard lock(g_mu);
        // A sample needs the decoded chunk to equal a written piece exactly. Other chunks still
        // count in chunks_seen, which is raised last so that main sees the full total only after
        // the samples are stored.
        if (auto it = g_sent.find(piece); it != g_sent.end())
          first_byte_ms.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        ++chunks_seen;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stream is open

  // Each call gets its own text, r0, r1 and so on, which the fake turns into piece keys.
  for (int i = 0; i < calls; ++i) {
    post_invoke(port, "bench-token",
                "{\"cmd\":\"synthesize_tts_stream\",\"args\":{\"req\":{\"text\":\"r" + std::to_string(i) +
                    "\",\"provider_id\":\"aliyun\",\"enable_fallback\":false},\"onEvent\":\"__CHANNEL__:9\"}}");
  }
  while (chunks_seen < calls * kPieces) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<double> command_ms;
  for (int i = 0; i < calls; ++i) {
    // Started before post_invoke, so the figure includes connecting to the shell and sending the
    // request.
    const auto t0 = Clock::now();
    post_invoke(port, "bench-token",
                "{\"cmd\":\"synthesize_tts\",\"args\":{\"req\":{\"text\":\"hi\",\"provider_id\":\"tencent\",\"enable_fallback\":false}}}");
    std::lock_guard lock(g_mu);
    // Calls run one at a time and the fake records an arrival before replying, so the newest entry
    // belongs to this call.
    command_ms.push_back(std::chrono::duration<double, std::milli>(g_requests.back() - t0).count());
  }

  ::shutdown(events_fd, SHUT_RDWR);
  // The shutdown above wakes the reader's blocked recv. Closing the descriptor waits for the join,
  // so the reader never uses a closed or reused number.
  reader.join();
  ::close(events_fd);
  shell.quit();
  loop.join();
  stop = true;
  // The vendor thread is the one that appends to connections, so it must finish before the loop
  // below walks the vector.
  vendor.join();
  for (auto& t : connections) t.join();
  ::close(vendor_fd);
  report("vendor audio piece written -> audio_chunk read on the event stream", first_byte_ms);
  report("synthesize_tts posted -> signed Tencent request at the vendor", command_ms);
  return 0;
}
