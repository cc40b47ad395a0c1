#pragma once
// A connector that talks to no platform, for tests, benchmarks and the browser tests: messages
// are pushed to it (in process, or as JSON files in an inbox folder), and its replies are kept.
// Registered only by tests, or by app when ZELVIK_RELAY_TEST_CONNECTOR=1.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "relay/connection.hpp"
#include "relay/connector.hpp"

namespace relay {

class TestConnector final : public Connector {
 public:
  struct Sent {
    std::string registry_key;
    std::string chat_id;
    std::string message_id;
    std::string text;
    std::string reply_target;
    std::string send_id;
  };

  std::unique_ptr<Link> make_link(const RelayRunContext& ctx) override;
  std::string new_send_id() override;
  core::Status send_reply(const RelayRunContext& ctx, const RemoteIncomingMessage& to, const std::string& text,
                          const std::string& send_id) override;
  core::Result<std::string> fetch_image(const RelayRunContext& ctx, const std::string& ref) override;
  core::Result<OnboardProof> prove_credentials(const PlatformRow& platform, const std::string& base_url,
                                               const std::string& app_id, const std::string& secret) override;
  core::Result<QrCode> qr_login_start(const std::string& base_url) override;
  core::Result<QrLogin> qr_login_confirm(const std::string& base_url, const std::string& ticket) override;

  // Queues a message for the run of that registry key (taken when the run looks next).
  void push(const std::string& registry_key, RemoteIncomingMessage m);
  std::vector<Sent> sent();
  // The next n sends fail.
  void fail_sends(int n);
  // What prove_credentials answers: an error text, or success.
  void set_proof_error(std::optional<std::string> error);
  std::vector<std::string> proved_secrets();
  void set_connects(bool connects);
  // The loop runs but never reports a connection.
  void set_silent(bool silent);
  // Waits until n replies were sent, or the timeout.
  bool wait_sent(std::size_t n, std::chrono::milliseconds timeout);
  // Waits until runs have taken n pushed messages into their queues, or the timeout.
  bool wait_delivered(std::size_t n, std::chrono::milliseconds timeout);
  // The bytes fetch_image answers for a ref (an image a message holds only by its ref).
  void set_image(const std::string& ref, std::string bytes);

 private:
  class TestLink;
  // One run's link: waits for pushes (or the cancel) and hands them over.
  void pump(const RelayRunContext& ctx, RelayHost& host);
  std::map<std::string, std::string> images_;
  std::uint64_t send_ids_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<RemoteIncomingMessage>> inbox_;
  std::vector<Sent> sent_;
  std::size_t delivered_ = 0;
  int fail_sends_ = 0;
  std::optional<std::string> proof_error_;
  std::vector<std::string> proved_;
  bool connects_ = true;
  bool silent_ = false;
};

// The process's test connector, registered for all three platforms.
std::shared_ptr<TestConnector> install_test_connector();

}  // namespace relay
