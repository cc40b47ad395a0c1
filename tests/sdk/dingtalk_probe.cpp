// Our DingTalk Stream loop for the official SDK to hold against.
//   zelvik_dingtalk_probe certs DIR  → {"ca","cert","key"}
//   zelvik_dingtalk_probe run BASE CA → runs the loop against BASE (the authority CA trusted) in
//                                       a home of its own until stdin closes; a line
//                                       {"delivered":{...}} per robot message handed to the relay
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "connectors/dingtalk.hpp"
#include "core/json.hpp"
#include "net/tls_env.hpp"
#include "relay/connection.hpp"
#include "relay/env.hpp"
#include "relay_probe.hpp"
#include "testing/temp_home.hpp"

using core::Json;

namespace {

// The loop's side of the conversation: messages go to stdout as JSON lines and errors to stderr,
// while the other notices are dropped. The loop runs on its own thread and main calls stop from
// another, so cancelling goes through the shared source and token.
class PrintingHost final : public relay::RelayHost {
 public:
  bool deliver(std::vector<relay::RemoteIncomingMessage> ms) override {
    std::lock_guard lock(mu_);
    for (const auto& m : ms)
      std::puts(Json::object({{"delivered", Json::object({{"message_id", m.message_id},
                                                          {"event_id", m.event_id},
                                                          {"chat_id", m.chat_id},
                                                          {"text", m.text},
                                                          {"sender_id", m.sender_id},
                                                          {"reply_target", m.reply_target}})}})
                    .dump()
                    .c_str());
    // A piped stdout is buffered in blocks, so without the flush a script waiting for a delivered
    // line could hang while the loop keeps running.
    std::fflush(stdout);
    return true;
  }
  void connected(bool, const std::string&) override {}
  void error(const std::string& text) override {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "dingtalk_probe: %s\n", text.c_str());
  }
  void log(const std::string&, const std::string&, const std::string&) override {}
  void ignored(const std::string&) override {}
  // The token goes along with the length so that the environment can notice a stop during the
  // wait.
  void wait(std::chrono::milliseconds length) override { relay::relay_env()->wait(length, token_); }
  const core::CancelToken& cancel() const override { return token_; }
  void stop() { source_.cancel(); }

 private:
  std::mutex mu_;
  core::CancelSource source_;
  // Members are initialised in declaration order, so source_ has to stay above token_.
  core::CancelToken token_ = source_.token();
};

}  // namespace

int main(int argc, char** argv) {
  if (print_probe_certificates(argc, argv)) return 0;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "run" && argc > 3) {
    zv_testing::TempHome home;
    // Installed before the thread starts, so the loop's first connection already finds the given
    // authority.
    net::install_tls_env({.ca_file = argv[3]});
    relay::RelayRunContext ctx;
    ctx.registry_key = "__legacy__";
    ctx.platform = relay::Platform::Dingtalk;
    ctx.app_id = "ding_probe";
    ctx.secret = "probe-secret";
    ctx.base_url = argv[2];
    // The thread holds references to ctx, host and connector, so all three must live until the
    // join.
    PrintingHost host;
    connectors::DingtalkConnector connector;
    std::thread loop([&] { relay::run_connector_link(connector, ctx, host); });
    // The lines themselves are ignored; only the end of stdin matters, as the signal to shut down.
    for (std::string line; std::getline(std::cin, line);) {
    }
    // Cancel comes before join, which would otherwise wait on a loop nobody has told to end.
    host.stop();
    loop.join();
    return 0;
  }
  std::fputs("usage: zelvik_dingtalk_probe certs DIR | run BASE CA\n", stderr);
  return 2;
}
