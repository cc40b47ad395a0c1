// WeChat connector figures against the fake iLink interface and CDN of tests/fixtures/relay
// (Node, TLS on 127.0.0.1): long-poll throughput with 50 messages per poll into a host that
// takes each at once (the loop's 500 ms pause between polls is skipped by the test clock, so the
// figure is the loop's own cost), and the download and decryption of a 50 MiB image with the
// peak resident memory it adds. Run by hand: bench_wechat [polls] [image MiB].
// bench_wechat memory [minutes]: resident memory of an idle connected loop whose long polls the
// fake holds until the client gives up (50 s) and polls again; read before the loop starts
// (after a first poll has loaded TLS, HTTP and the relay log), once connected and each minute.
#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connectors/env.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_api.hpp"
#include "connectors/wechat_crypto.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "measure.hpp"
#include "net/tls_env.hpp"
#include "relay/log.hpp"
#include "relay/connection.hpp"
#include "relay/env_test_support.hpp"
#include "relay/text.hpp"
#include "testing/files.hpp"
#include "testing/scoped_install.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls.hpp"
#include "testing/wait.hpp"

namespace {

using core::Json;

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The fake as a child; its first line gives the port.
class Fake {
 public:
  Fake(const zv_testing::TempDir& dir, const Json& script) {
    auto certs = zv_testing::make_test_certificates(dir.path());
    const auto file = dir.path() / "script.json";
    zv_testing::write_file(file, script.dump());
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string fake = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/relay/wechat_fake.mjs";
      execlp("node", "node", fake.c_str(), "--cert", certs.cert_file.c_str(), "--key", certs.key_file.c_str(), "--script",
             file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    char line[256];
    if (!std::fgets(line, sizeof line, out_)) std::abort();
    port_ = static_cast<int>(core::parse_json(line)->find("ready")->as_int());
    // Drain the request lines so the fake never blocks on a full pipe.
    drain_ = std::thread([f = out_] {
      char buf[65536];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
    trust_.emplace(net::tls_env, net::install_tls_env, net::TlsEnv{.ca_file = certs.ca_file.string()});
  }
  ~Fake() {
    close(stdin_);
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    drain_.join();
    std::fclose(out_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::FILE* out_ = nullptr;
  std::thread drain_;
  std::optional<zv_testing::ScopedInstall<net::TlsEnv>> trust_;  // its authority, while it lives
};

class CountingHost final : public relay::RelayHost {
 public:
  bool deliver(std::vector<relay::RemoteIncomingMessage> ms) override {
    delivered += static_cast<long>(ms.size());
    return true;
  }
  void connected(bool is_up, const std::string&) override { up = is_up; }
  void error(const std::string&) override {}
  void log(const std::string& direction, const std::string& text, const std::string& status) override {
    relay::append_relay_log(relay::kLegacyKey, direction, {}, {}, {}, text, status);
  }
  void ignored(const std::string& text) override { log("incoming", text, "ignored"); }
  void wait(std::chrono::milliseconds length) override { relay::relay_env()->wait(length, token); }
  const core::CancelToken& cancel() const override { return token; }
  std::atomic<long> delivered{0};
  std::atomic<bool> up{false};
  core::CancelSource source;
  core::CancelToken token = source.token();
};

void throughput(int polls) {
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"bench-wechat"};
  Json list = Json::array();
  long id = 0;
  for (int p = 0; p < polls; ++p) {
    Json msgs = Json::array();
    for (int i = 0; i < 50; ++i, ++id)
      msgs.push(Json::object({{"message_id", id}, {"from_user_id", fmt::format("u{}", id % 7)}, {"context_token", "ct"},
                              {"create_time_ms", 1700000000000 + id},
                              {"item_list", Json(core::JsonArray{Json::object(
                                                {{"type", 1}, {"text_item", Json::object({{"text", fmt::format("消息 {}", id)}})}})})}}));
    list.push(Json::object({{"status", 200}, {"body", Json::object({{"ret", 0}, {"msgs", msgs}, {"get_updates_buf", fmt::format("c{}", p)}})}}));
  }
  list.push(Json::object({{"status", 200}, {"body", Json::object({{"ret", -14}})}}));
  Fake fake(dir, Json::object({{"/ilink/bot/getupdates", list}}));
  auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::now());
  core::set_clock(clock);
  const auto passed_waits = relay::testing::use_wait_observer([clock](std::chrono::milliseconds d) { clock->advance(d); });
  relay::RelayRunContext ctx;
  ctx.registry_key = "__legacy__";
  ctx.platform = relay::Platform::Wechat;
  ctx.secret = "tok";
  ctx.base_url = fake.base();
  CountingHost host;
  connectors::WechatConnector c;
  const auto t0 = std::chrono::steady_clock::now();
  relay::run_connector_link(c, ctx, host);
  const double ms = bench::ms_since(t0);
  core::set_clock(nullptr);
  std::printf("long poll: %ld messages in %d polls of 50: %.1f ms, %.0f messages/s (target >= 1000)\n", host.delivered.load(),
              polls, ms, host.delivered.load() * 1000.0 / ms);
}

// The CDN here is a TLS server of our own test library answering one prepared ciphertext: a
// Node server spends most of the time in its own TLS writes and would be measured instead. It
// runs in a child process, so its copy of the body and its CPU time are not counted as ours.
class CdnServer {
 public:
  CdnServer(const zv_testing::TestCertificates& certs, const std::string& response) {
    int port_pipe[2], stop_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(stop_pipe) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(port_pipe[0]);
      close(stop_pipe[1]);
      // The handler hands out a copy of the body per request: keep freed memory in the heap so
      // that copy is not a new mapping faulted in page by page before the first byte goes out.
      mallopt(M_MMAP_THRESHOLD, 512 << 20);
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      {
        zv_testing::TlsTestServer server(certs, [&](const std::string&) { return response; });
        const int port = std::stoi(server.url("").substr(server.url("").rfind(':') + 1));
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(1);
        char c;
        while (read(stop_pipe[0], &c, 1) > 0) {
        }
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    if (read(port_pipe[0], &port_, sizeof port_) != sizeof port_) std::abort();
    close(port_pipe[0]);
  }
  ~CdnServer() {
    close(stop_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

void cdn(int mib) {
  zv_testing::TempDir dir{"bench-wechat-cdn"};
  const connectors::AesKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  auto certs = zv_testing::make_test_certificates(dir.path());
  const zv_testing::ScopedInstall trust(net::tls_env, net::install_tls_env, {.ca_file = certs.ca_file.string()});
  std::unique_ptr<CdnServer> server;
  {
    const std::string cipher = connectors::wechat_aes_encrypt(std::string(bytes, 'z'), key);
    const std::string response =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                    cipher.size()) + cipher;
    server = std::make_unique<CdnServer>(certs, response);
  }
  const zv_testing::ScopedInstall cdn_base(connectors::connectors_env, connectors::install_connectors_env,
                                           {.wechat_cdn_base = server->url("/c2c")});
  connectors::WechatImageItem item;
  item.media = connectors::WechatCdnMedia{"big", core::base64_encode(std::string(reinterpret_cast<const char*>(key.data()), 16)), 0};
  (void)connectors::download_wechat_image(item);  // warm the connection set-up and the allocator
  for (int run = 0; run < 3; ++run) {
    reset_peak();
    const long before = bench::rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = connectors::download_wechat_image(item);
    const double ms = bench::ms_since(t0);
    const long peak = peak_kib();
    if (!r || r->size() != bytes) {
      std::printf("cdn: failed: %s\n", r ? "wrong size" : r.error().message.c_str());
      return;
    }
    std::string cipher = connectors::wechat_aes_encrypt(*r, key);
    const auto d0 = std::chrono::steady_clock::now();
    (void)connectors::wechat_aes_decrypt_in_place(cipher, key);
    std::printf("cdn: %d MiB downloaded and decrypted in %.1f ms, %.0f MiB/s (target >= 200); peak resident +%.1f MiB "
                "(target < %d); decryption alone %.1f ms\n",
                mib, ms, mib * 1000.0 / ms, (peak - before) / 1024.0, 2 * mib, bench::ms_since(d0));
  }
  // The same transfer by the curl program (the same libcurl and OpenSSL, no client of ours): the
  // ceiling the TLS stack sets on this machine.
  for (int run = 0; run < 3; ++run) {
    const std::string cmd = fmt::format("curl -s --cacert '{}' -o /dev/null -w '%{{speed_download}}' '{}'", certs.ca_file.string(),
                                        server->url("/c2c/download?encrypted_query_param=big"));
    std::FILE* p = popen(cmd.c_str(), "r");
    char out[64] = {0};
    const bool read = p && std::fgets(out, sizeof out, p);
    if (p) pclose(p);
    if (!read) {
      std::printf("cdn: the curl program did not run\n");
      break;
    }
    std::printf("cdn: the curl program on the same server: %.0f MiB/s\n", std::atof(out) / (1 << 20));
  }
}

int memory(int minutes) {
  zv_testing::TempHome home;
  zv_testing::TempDir dir{"bench-wechat-idle"};
  const Json empty = Json::object({{"status", 200}, {"body", Json::object({{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", "c"}})}});
  // The first poll is ours (a running app has TLS, HTTP and the relay log loaded), the second
  // the loop's; every later one is held.
  Fake fake(dir, Json::object({{"/ilink/bot/getupdates", Json(core::JsonArray{empty, empty, Json::object({{"hold", true}})})}}));
  relay::append_relay_log("__legacy__", "system", {}, {}, {}, "bench", "info");
  core::CancelSource warm;
  if (auto r = connectors::wechat_get_updates(fake.base(), "tok", "", warm.token()); !r) {
    std::fprintf(stderr, "first poll: %s\n", r.error().message.c_str());
    return 1;
  }
  relay::RelayRunContext ctx;
  ctx.registry_key = "__legacy__";
  ctx.platform = relay::Platform::Wechat;
  ctx.secret = "tok";
  ctx.base_url = fake.base();
  CountingHost host;
  connectors::WechatConnector c;
  const long before = bench::rss_kib();
  auto loop = std::async(std::launch::async, [&] { relay::run_connector_link(c, ctx, host); });
  int result = 0;
  if (!zv_testing::until([&] { return host.up.load(); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the loop did not come up\n");
    result = 1;
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the next poll is held by now
    const long connected = bench::rss_kib();
    std::printf("memory: before %ld KiB, connected %ld KiB (+%ld KiB)\n", before, connected, connected - before);
    long peak = connected;
    for (int m = 1; m <= minutes; ++m) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      const long now = bench::rss_kib();
      peak = std::max(peak, now);
      std::printf("  minute %d: %ld KiB (%+ld KiB since connected)\n", m, now, now - connected);
      std::fflush(stdout);
    }
    std::printf("  peak growth over %d minutes: %+ld KiB\n", minutes, peak - connected);
  }
  host.source.cancel();
  loop.wait();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "memory") return memory(argc > 2 ? std::atoi(argv[2]) : 10);
  const int polls = argc > 1 ? std::atoi(argv[1]) : 200;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 50;
  throughput(polls);
  cdn(mib);
}
