#pragma once
// Test helpers for the HTTPS path: a throw-away certificate authority with one server certificate,
// written as PEM files, and a one-request-per-connection TLS server on 127.0.0.1 using them.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"

struct ssl_ctx_st;

namespace zv_testing {

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority's certificate: what a client trusts
  std::filesystem::path cert_file;  // the server's certificate, signed by the authority
  std::filesystem::path key_file;   // the server's private key
};

// A fresh authority and a server certificate for the names of san (e.g. "IP:127.0.0.1").
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const char* san = "IP:127.0.0.1,DNS:localhost");

// Answers every connection's request with the handler's bytes over TLS, then closes it. A client
// that refuses the certificate simply ends the handshake; the server goes on to the next one.
class TlsTestServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  TlsTestServer(const TestCertificates& certs, Handler h);
  ~TlsTestServer();
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  int handshakes_done() const { return handshakes_; }
  // Of those, the ones that resumed an earlier session instead of making a new one.
  int sessions_resumed() const { return resumed_; }

 private:
  void loop();

  Handler handler_;
  ssl_ctx_st* ctx_ = nullptr;
  core::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> resumed_{0};
  std::thread thread_;
};

}  // namespace zv_testing
