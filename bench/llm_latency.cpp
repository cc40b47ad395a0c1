// Latency of the streamed model call against a server on 127.0.0.1 in this process:
//  - cancel: the server takes the request and then says nothing (not even headers, or the SSE
//    headers and no event); after a random wait of 0-20 ms the call is cancelled. Time from
//    cancel() to the call returning.
//  - first token: the server sends the headers, waits 3 ms (the client idles in its poll), then
//    sends the first data line, stamping the moment just before send(). Time from that stamp to
//    our on_text callback, through libcurl, the line reader and the protocol's read state.
//
//   bench_llm_latency [cancel runs=300] [first-token runs=500]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "llm/stream.hpp"
#include "net/stream.hpp"
#include "testing/http_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using zv_testing::kSseHead;

// One connection at a time: read the request, then answer as the script says.
class Server {
 public:
  struct Script {
    bool headers = false;     // send kSseHead (and prelude) once the request is in
    std::string prelude;      // sent with the headers
    std::string first;        // empty: then say nothing more, hold the connection
    std::string rest;         // after the client saw the first event; then close
  };

  explicit Server(Script script) : script_(std::move(script)) {
    fd_.reset(zv_testing::listen_on_loopback(&port_));
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until the server has read request number n (from 1); false after 5 s without.
  bool wait_request(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return requests_ >= n; });
  }
  // The client tells that its first event arrived; the server then finishes the reply.
  void first_seen() {
    {
      std::lock_guard lock(mu_);
      first_seen_ = true;
    }
    cv_.notify_all();
  }
  Clock::time_point first_sent_at() {
    std::lock_guard lock(mu_);
    return first_sent_at_;
  }

 private:
  static bool read_request(int c) {
    return zv_testing::request_complete(
        zv_testing::read_whole_request([c](char* b, std::size_t n) { return ::recv(c, b, n, 0); }));
  }
  static void send_all(int c, const std::string& s) { ::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

  void loop() {
    while (!stop_) {
      const int c = zv_testing::accept_within(fd_.get(), 20);
      if (c < 0) continue;
      held_.reset();  // the previous client is gone by now
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!read_request(c)) {
        ::close(c);
        continue;
      }
      if (script_.headers) send_all(c, kSseHead + script_.prelude);
      {
        std::lock_guard lock(mu_);
        ++requests_;
        first_seen_ = false;
      }
      cv_.notify_all();
      if (script_.first.empty()) {
        held_.reset(c);
        continue;
      }
      std::this_thread::sleep_for(3ms);
      const auto t0 = Clock::now();
      send_all(c, script_.first);
      {
        std::unique_lock lock(mu_);
        first_sent_at_ = t0;
        cv_.wait_for(lock, 5s, [&] { return first_seen_; });
      }
      send_all(c, script_.rest);
      zv_testing::close_after_peer(core::UniqueFd(c));
    }
  }

  Script script_;
  core::UniqueFd fd_;
  core::UniqueFd held_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool first_seen_ = false;
  Clock::time_point first_sent_at_;
};

void print(const char* what, std::vector<double> ms, int anomalies) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1))]; };
  std::printf("%-56s median %7.3f ms, p99 %7.3f ms, max %7.3f ms over %zu runs", what, pct(0.5), pct(0.99), ms.back(),
              ms.size());
  if (anomalies) std::printf(" (%d runs ended otherwise than expected)", anomalies);
  std::printf("\n");
}

llm::LlmEndpoint endpoint(const std::string& base, settings::ProviderApiKind kind) {
  llm::LlmEndpoint ep;
  ep.base_url = base;
  ep.api_key = "sk-bench";
  ep.model = "m-1";
  ep.protocol = kind;
  return ep;
}

std::vector<llm::LlmMessage> conversation() { return {llm::make_user_message("写一份周报")}; }

// Runs call(token) on a worker thread, cancels it at a random moment after the server read the
// request, and times cancel() to the call's return. call returns true when it ended as cancelled.
template <class Call>
void cancel_runs(const char* what, bool headers, int runs, Call call) {
  Server server({headers, "", "", ""});
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> wait_us(0, 20000);
  std::vector<double> ms;
  int anomalies = 0;
  for (int i = 1; i <= runs; ++i) {
    core::CancelSource source;
    Clock::time_point returned;
    bool cancelled = false;
    std::thread worker([&] {
      cancelled = call(server.base(), source.token());
      returned = Clock::now();
    });
    if (!server.wait_request(i)) ++anomalies;
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    const auto t0 = Clock::now();
    source.cancel();
    worker.join();
    if (!cancelled) ++anomalies;
    ms.push_back(std::chrono::duration<double, std::milli>(returned - t0).count());
  }
  print(what, std::move(ms), anomalies);
}

void first_token_runs(const char* what, settings::ProviderApiKind kind, const std::string& base_path,
                      Server::Script script, int runs) {
  Server server(std::move(script));
  const auto ep = endpoint(server.base() + base_path, kind);
  std::vector<double> ms;
  int anomalies = 0;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point seen{};
    llm::TextFn on_text = [&](std::string_view) {
      if (seen == Clock::time_point{}) {
        seen = Clock::now();
        server.first_seen();
      }
    };
    auto r = llm::stream_llm_turn({.endpoint = ep, .messages = conversation(), .on_text = on_text});
    if (!r || seen == Clock::time_point{}) {
      ++anomalies;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(seen - server.first_sent_at()).count());
  }
  if (ms.empty()) {
    std::printf("%s: no run got its first token\n", what);
    return;
  }
  print(what, std::move(ms), anomalies);
}

}  // namespace

int main(int argc, char** argv) {
  const int cancel_n = argc > 1 ? std::atoi(argv[1]) : 300;
  const int first_n = argc > 2 ? std::atoi(argv[2]) : 500;
  // A fresh HOME, so that no settings or proxy of this machine's user take part.
  char tmpl[] = "/tmp/zv-bench-llm-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ::setenv("HOME", home.c_str(), 1);
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);

  net::HttpOptions options;
  options.env_proxy = false;
  const auto transport = [&](const std::string& base, const core::CancelToken& token) {
    net::StreamRequest req{base + "/v1/chat/completions", {{"Content-Type", "application/json"}}, R"({"stream":true})"};
    auto out = net::stream_request(options, req, token, 60s, [](std::string_view) { return true; });
    return out.kind == net::StreamOutcome::Kind::Cancelled;
  };
  const auto whole_call = [&](const std::string& base, const core::CancelToken& token) {
    auto r = llm::stream_llm_turn({.endpoint = endpoint(base + "/v1", settings::ProviderApiKind::openai),
                                   .messages = conversation(),
                                   .cancel = token});
    return !r && r.error().message == llm::kStreamCancelled;
  };
  cancel_runs("cancel, stream_request, server silent before headers", false, cancel_n, transport);
  cancel_runs("cancel, stream_request, server silent after headers", true, cancel_n, transport);
  cancel_runs("cancel, stream_llm_turn (OpenAI), silent after headers", true, cancel_n, whole_call);

  using K = settings::ProviderApiKind;
  first_token_runs("first token, OpenAI chat completions", K::openai, "/v1",
                   {true, ": OPENROUTER PROCESSING\n\n",
                    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1765843200,"
                    "\"model\":\"gpt-4.1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"本周\"},"
                    "\"logprobs\":null,\"finish_reason\":null}]}\n\n",
                    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1765843200,"
                    "\"model\":\"gpt-4.1\",\"choices\":[{\"index\":0,\"delta\":{},\"logprobs\":null,"
                    "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"},
                   first_n);
  first_token_runs("first token, Anthropic messages", K::anthropic, "",
                   {true,
                    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":"
                    "\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5\",\"content\":[],\"usage\":"
                    "{\"input_tokens\":9,\"output_tokens\":1}}}\n\nevent: content_block_start\ndata: {\"type\":"
                    "\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n",
                    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                    "{\"type\":\"text_delta\",\"text\":\"本周\"}}\n\n",
                    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
                    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
                    "\"usage\":{\"output_tokens\":2}}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"},
                   first_n);
  first_token_runs("first token, Gemini", K::gemini, "",
                   {true, "",
                    "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"本周\"}],\"role\": \"model\"},"
                    "\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 9,\"candidatesTokenCount\": 1,"
                    "\"totalTokenCount\": 10},\"modelVersion\": \"gemini-2.5-flash\"}\r\n\r\n",
                    "data: {\"candidates\": [{\"content\": {\"parts\": [{\"text\": \"完成\"}],\"role\": \"model\"},"
                    "\"finishReason\": \"STOP\",\"index\": 0}],\"usageMetadata\": {\"promptTokenCount\": 9,"
                    "\"candidatesTokenCount\": 2,\"totalTokenCount\": 11},\"modelVersion\": \"gemini-2.5-flash\"}\r\n\r\n"},
                   first_n);
  std::filesystem::remove_all(home);
  return 0;
}
