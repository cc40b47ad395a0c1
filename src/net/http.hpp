#pragma once
// Outbound HTTP: a client is built per use with its limits and its proxy, then sends blocking
// requests that a cancel token can stop at any moment. TLS certificates and host names are
// always verified; nothing here can turn that off. Every request opens a connection of its own;
// requests to the same origin through the same proxy share the TLS sessions (a new connection
// resumes one) and the names resolved, across clients (curl_internal.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One proxy for every request of a client, whatever the target's scheme, with the hosts of
// no_proxy (the conventional comma-separated NO_PROXY list) reached directly.
struct Proxy {
  std::string url;
  std::string no_proxy;
};

// Checks that the HTTP library takes url as a proxy address (http, https, socks4/5 schemes).
// Error: the library's own text.
core::Result<Proxy> make_proxy(std::string url, std::string no_proxy);

// The credentials of a proxy address in every form a text may carry them: "user:password" as
// written and decoded, the Basic credentials of its Proxy-Authorization header, and the password
// alone when it is long enough not to match ordinary words (6 bytes). None without credentials.
std::vector<std::string> proxy_secrets(std::string_view proxy_url);

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{0};  // whole request, 0 = no limit
  std::optional<Proxy> proxy;            // set: this proxy only
  bool env_proxy = true;                 // no proxy set: honour HTTP(S)_PROXY/NO_PROXY of the environment
  // Trusted certificate authorities in place of the system's; empty: the system's. The builder
  // sets the installed TLS environment's (tls_env.hpp).
  std::string ca_file;
  // Set: HttpClient::send shows it the numeric address and port of every connection before it is
  // opened, after name resolution, and a refused one is never opened (the request fails with
  // "目标地址不允许访问: {address}", code "peer_refused"; another address of the same name may
  // still be tried). With a proxy the connection shown is the one to the proxy.
  std::function<bool(const std::string& address, int port)> peer_filter;
};

// The credentials of the proxy a client with these options uses: its own, or those of the
// environment's proxy variables when it honours them.
std::vector<std::string> proxy_secrets(const HttpOptions& options);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  bool read_body = true;  // false: the request ends once the final status line and headers arrived
  // 0: any size. Otherwise a body longer than this many bytes ends the request with the code
  // "too_large" ("响应体过大"), so an outside server cannot fill the memory.
  std::size_t max_body = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final response, names as sent
  std::string body;
  std::chrono::milliseconds time_to_status{0};  // from the start of the request to the status line
  // The first header of that name (ASCII case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// The standard reason phrase of a status code ("Proxy Authentication Required"), or nullptr.
const char* reason_phrase(int status);

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options) : options_(std::move(options)) {}
  const HttpOptions& options() const { return options_; }
  // Errors: the library's text of the failure ("Timeout was reached", "Couldn't connect to
  // server", ...) with the code "timeout" when a limit ran out; a cancelled request fails with
  // "请求已取消" and the code "cancelled". The proxy's credentials never show in them.
  core::Result<HttpResponse> send(const HttpRequest& request, const core::CancelToken& cancel = {}) const;

 private:
  HttpOptions options_;
};

// Builder of a client: the limits first, the proxy settings add their part, build() checks.
class HttpClientBuilder {
 public:
  HttpClientBuilder();
  HttpClientBuilder& connect_timeout(std::chrono::milliseconds d) {
    options_.connect_timeout = d;
    return *this;
  }
  HttpClientBuilder& timeout(std::chrono::milliseconds d) {
    options_.timeout = d;
    return *this;
  }
  HttpClientBuilder& proxy(Proxy p) {
    options_.proxy = std::move(p);
    return *this;
  }
  HttpClientBuilder& env_proxy(bool on) {
    options_.env_proxy = on;
    return *this;
  }
  const HttpOptions& options() const { return options_; }
  core::Result<HttpClient> build() const;

 private:
  HttpOptions options_;
};

}  // namespace net
