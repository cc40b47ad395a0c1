#pragma once
// The fake model provider of tests/fixtures (provider_server.mjs) for the turn tests: one node
// process per test binary, scripted conversations posted to it, the requests it saw read back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "net/http.hpp"
#include "settings/credentials.hpp"
#include "settings/providers.hpp"
#include "testing/child_process.hpp"
#include "testing/source_tree.hpp"

namespace chat::testing {

class FakeProvider {
 public:
  // Shared by the tests of one binary; the process ends with the binary.
  static FakeProvider& instance() {
    static FakeProvider p;
    return p;
  }

  int port() const { return port_; }
  // Why it did not start (what it looked for and where), or empty once it runs.
  const std::string& start_error() const { return start_error_; }
  // The base URL a provider endpoint of that protocol points at for script `name`.
  std::string base_url(const std::string& name, const std::string& protocol) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/s/" + name + "/" + protocol;
  }

  // Posts {"replies": replies, "repeat_last": repeat_last}; the script's request count restarts.
  void script(const std::string& name, const core::Json& replies, bool repeat_last = false) {
    core::Json body = core::Json::object({{"replies", replies}, {"repeat_last", repeat_last}});
    auto r = send("POST", "/_script/" + name, body.dump());
    ASSERT_TRUE(r && r->status == 204) << name << ": " << (r ? r->body : r.error().message);
  }
  // Lets a gated answer ({"gate": gate, ...}) go on; a gate opened first never closes.
  void open_gate(const std::string& gate) {
    auto r = send("POST", "/_open/" + gate, "");
    ASSERT_TRUE(r && r->status / 100 == 2) << gate << ": " << (r ? r->body : r.error().message);
  }
  // What the script's requests carried, in arrival order (bodies parsed).
  std::vector<core::Json> requests(const std::string& name) {
    auto r = send("GET", "/_script/" + name, "");
    std::vector<core::Json> out;
    if (!r || r->status != 200) return out;
    auto parsed = core::parse_json(r->body);
    if (!parsed || !parsed->is_array()) return out;
    for (const auto& q : parsed->items()) out.push_back(q);
    return out;
  }

 private:
  // Where it cannot start, start_error_ says what was looked for and where, and every call
  // fails with it.
  FakeProvider() {
    auto script = zv_testing::find_source_file("tests/fixtures/provider_server.mjs");
    if (!script) {
      start_error_ = script.error().message;
      return;
    }
    // Its stdin is held open by this process alone: a binary that ends without its destructor (a
    // crash) takes the provider along, which would hold the runner's output pipe open otherwise.
    auto child = zv_testing::spawn_child({"node", script->string(), "--delay", "0", "--until-stdin-ends"}, true);
    if (child.pid < 0) {
      start_error_ = child.error;
      return;
    }
    pid_ = child.pid;
    stdin_ = std::move(child.stdin_fd);
    std::string line;
    char c;
    while (::read(child.stdout_fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = line.empty() ? 0 : std::atoi(line.c_str());
    if (port_ == 0) {
      start_error_ = "node " + script->string() + " printed no port (its stderr is above)";
      return;
    }
    auto client = net::HttpClientBuilder().env_proxy(false).build();
    if (client) client_.emplace(std::move(*client));
    else start_error_ = client.error().message;
  }
  ~FakeProvider() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  core::Result<net::HttpResponse> send(const std::string& method, const std::string& path, const std::string& body) {
    if (!client_) return core::fail("the fake provider did not start: " + start_error_);
    net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    return client_->send(req);
  }

  pid_t pid_ = -1;
  core::UniqueFd stdin_;
  int port_ = 0;
  std::string start_error_;
  std::optional<net::HttpClient> client_;
};

// providers.toml with one provider "fake" (key "sk-fake-key-123456") whose endpoints point at
// script `name`, and active.toml binding every tier to its model "m-1" on `protocol`.
inline void use_fake_provider(const std::string& name, settings::ProviderApiKind protocol,
                              std::vector<settings::ModelModality> capabilities = {settings::ModelModality::text}) {
  auto& fp = FakeProvider::instance();
  ASSERT_EQ(fp.start_error(), "") << "the fake provider did not start";
  settings::ProviderConfig p;
  p.id = "fake";
  p.name = "Fake";
  p.encrypted_key = *settings::encrypt_secret_v2("sk-fake-key-123456");
  for (auto [kind, word] : {std::pair{settings::ProviderApiKind::openai, "openai"},
                            {settings::ProviderApiKind::anthropic, "anthropic"},
                            {settings::ProviderApiKind::gemini, "gemini"}}) {
    p.endpoints.push_back({kind, fp.base_url(name, word)});
  }
  p.endpoints.push_back({settings::ProviderApiKind::openai_response, fp.base_url(name, "openai")});
  p.models = {{"m-1", std::move(capabilities)}};
  ASSERT_TRUE(settings::save_provider_store({p}));
  settings::ModelRoleBinding b{"fake", protocol, "m-1"};
  ASSERT_TRUE(settings::save_active_config({b, b, b}));
}

}  // namespace chat::testing
