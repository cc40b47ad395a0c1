#pragma once
// Test helpers of the model clients: a message maker, a recorder of streamed pieces in their
// order, and a fixture that sends one short conversation to a local server under a fresh home.

#include <string>
#include <string_view>
#include <vector>

#include "llm/stream.hpp"
#include "llm/types.hpp"
#include "testing/commands.hpp"
#include "testing/http_server.hpp"

namespace llm::testing {

inline LlmMessage msg(std::string role, std::string content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

struct Collected {
  std::string text, reasoning;
  std::vector<std::string> order;
  TextFn on_text() {
    return [this](std::string_view s) {
      text += s;
      order.push_back("t:" + std::string(s));
    };
  }
  TextFn on_reasoning() {
    return [this](std::string_view s) {
      reasoning += s;
      order.push_back("r:" + std::string(s));
    };
  }
};

class StreamCall : public zv_testing::HomeTest {
 protected:
  LlmEndpoint endpoint(const zv_testing::TestServer& s, settings::ProviderApiKind kind,
                       const std::string& base_path) {
    LlmEndpoint ep;
    ep.base_url = s.url(base_path);
    ep.api_key = "sk-test-SECRET-123";
    ep.model = "m-1";
    ep.protocol = kind;
    ep.custom_headers = {{"Authorization", "Extra"}, {"X-Custom", "v"}};
    return ep;
  }
  std::vector<LlmMessage> conversation() {
    LlmMessage sys;
    sys.role = "system";
    sys.content = "  be brief \n";
    return {sys, make_user_message("hello")};
  }
  std::string text, reasoning;
  TextFn on_text = [this](std::string_view s) { text += s; };
  TextFn on_reasoning = [this](std::string_view s) { reasoning += s; };
  // The fixture's conversation to ep, its pieces collected in text and reasoning.
  LlmStreamRequest request(LlmEndpoint ep) {
    return {.endpoint = std::move(ep), .messages = conversation(), .on_text = on_text, .on_reasoning = on_reasoning};
  }
};

}  // namespace llm::testing
