/*
 * Starts a scripted Node server as a child process and turns what it prints into data a test can
 * query. The constructor writes the certificates and the script, forks the child with pipes on its
 * stdin and stdout, and waits for the `ready` line that carries the port; only then does it point
 * the CA variable and the CDN base at the child. A reader thread parses the output line by line
 * into a list under a mutex, which the query methods filter. Both settings belong to the whole
 * process, so two of these objects must not live at once.
 */
#pragma once
// The fake iLink interface and CDN of tests/fixtures/relay/wechat_fake.mjs as a child process on
// 127.0.0.1 with TLS of a throw-away authority (trusted through ZELVIK_CA_FILE while it lives).
// Its stdout lines are collected; closing its stdin ends it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/wechat_api.hpp"
#include "core/json.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"
#include "testing/tls.hpp"
#include "testing/wait.hpp"

namespace connectors::testing {

class WechatFake {
 public:
  WechatFake(const zv_testing::TempDir& dir, const core::Json& script) {
    auto certs = zv_testing::make_test_certificates(dir.path());
    const auto script_file = dir.path() / "script.json";
    zv_testing::write_file(script_file, script.dump());
    // The parent keeps in[1] to write and out[0] to read; the child gets the other two ends.
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // If the child kept this write end, its stdin would never reach end of file and the
      // destructor would wait for ever.
      close(in[1]);
      close(out[0]);
      const std::string fake = std::string(ZV_SOURCE_DIR) + "/tests/fixtures/relay/wechat_fake.mjs";
      execl(ZV_NODE, ZV_NODE, fake.c_str(), "--cert", certs.cert_file.c_str(), "--key", certs.key_file.c_str(),
            "--script", script_file.c_str(), static_cast<char*>(nullptr));
      // Reached only when exec failed. `_exit` leaves without running the exit handlers copied
      // from the test process.
      _exit(127);
    }
    close(in[0]);
    // While the parent holds a write end, the reader's `read` cannot report end of file.
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char tmp[65536];
      for (;;) {
        const ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(n));
        // One read may bring several lines or part of one; what follows the last newline stays in
        // `buf` for the next read.
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
          auto j = core::parse_json(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          if (!j) continue;
          std::lock_guard lock(mu_);
          lines_.push_back(std::move(*j));
        }
      }
      close(fd);
    });
    EXPECT_TRUE(zv_testing::until([&] { return !find("ready").empty(); })) << "the fake did not start";
    auto r = find("ready");
    if (!r.empty()) port_ = static_cast<int>(r[0].as_int());
    setenv("ZELVIK_CA_FILE", certs.ca_file.c_str(), 1);
    // Needs `port_`, so it comes after the ready line.
    set_wechat_cdn_base_url(base() + "/c2c");
  }
  // Closing stdin ends the child, and the child's end closes the stdout that the reader waits on.
  // Joining before the close would therefore block.
  ~WechatFake() {
    set_wechat_cdn_base_url(std::nullopt);
    unsetenv("ZELVIK_CA_FILE");
    close(stdin_);
    int status = 0;
    if (waitpid(pid_, &status, 0) < 0) kill(pid_, SIGKILL);
    reader_.join();
  }
  WechatFake(const WechatFake&) = delete;
  WechatFake& operator=(const WechatFake&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Returns copies taken under the lock, so the caller may keep them while the reader appends.
  std::vector<core::Json> find(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<core::Json> out;
    for (const auto& l : lines_)
      if (const core::Json* v = l.find(key)) out.push_back(*v);
    return out;
  }
  // The requests of one path, in order.
  std::vector<core::Json> requests(const std::string& path) {
    std::vector<core::Json> out;
    for (auto& h : find("http"))
      if (h.find("path")->as_string() == path) out.push_back(h);
    return out;
  }
  // The JSON bodies of those requests.
  std::vector<core::Json> bodies(const std::string& path) {
    std::vector<core::Json> out;
    // A body that is not JSON becomes a default value instead of being dropped, so the results
    // keep the same indexes as `requests`.
    for (auto& r : requests(path)) out.push_back(core::parse_json(r.find("body")->as_string()).value_or(core::Json()));
    return out;
  }
  // The paths of every request, in order.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& h : find("http")) out.push_back(h.find("path")->as_string());
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<core::Json> lines_;
};

inline core::Json answers(std::initializer_list<core::Json> list) { return core::Json(core::JsonArray(list)); }
inline core::Json ok(core::Json body) { return core::Json::object({{"status", 200}, {"body", std::move(body)}}); }
inline core::Json status(int code, core::Json body) { return core::Json::object({{"status", code}, {"body", std::move(body)}}); }

}  // namespace connectors::testing
