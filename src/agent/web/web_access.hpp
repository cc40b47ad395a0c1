#pragma once
// What the web tools share: their HTTP client, the two web-service keys, the local Chromium
// browser and one headless run of it (the addresses of the outside services are the network
// environment's: net_env.hpp).
//
// The client only reaches public addresses (net/address_guard.hpp). Every connection is checked
// on the address actually connected (after name resolution), so neither a name that resolves to
// 127.0.0.1 nor a redirect can reach this machine's own services or the local network: loopback,
// link-local, private, unique-local, multicast, unspecified and reserved addresses are refused.
// With a proxy the target of every hop is resolved here and checked the same way. Redirects are
// followed by hand, at most 10, each one checked; bodies stop at 5 MiB; TLS is always verified.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace agent {

// The Accept and Accept-Language a page is asked for with, as a desktop browser asks.
inline constexpr const char* kPageAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr const char* kPageLanguage = "zh-CN,zh;q=0.9,en;q=0.8";

inline constexpr std::string_view kDesktopUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::size_t kWebBodyLimit = 5 * 1024 * 1024;
inline constexpr int kWebMaxRedirects = 10;

// Whether a URL may be handed to the third-party reader service: http(s) without userinfo, whose
// host is a public address or a name that is not local (one label, localhost, .local, .internal,
// .lan, .home.arpa and the like stay here). Anything else only goes to the guarded direct fetch.
bool may_offer_to_reader_service(std::string_view address);

class WebClient {
 public:
  // Sends the request and follows redirects (301, 302 and 303 turn a POST into a GET). Errors:
  // the HTTP client's texts; a refused destination: "目标地址不允许访问: {}"; more than 10
  // redirects: "重定向次数过多"; a body over 5 MiB: "响应体过大" (code "too_large").
  core::Result<net::HttpResponse> send(net::HttpRequest request) const;
  const net::HttpOptions& options() const { return client_.options(); }

 private:
  friend core::Result<WebClient> build_web_http_client();
  explicit WebClient(net::HttpClient client) : client_(std::move(client)) {}
  net::HttpClient client_;
};

// A client with a 30-second limit per request, the desktop user agent and the proxy of the
// settings when `enabled` and its address is set (http, https, socks4(a), socks5(h); an address
// without a scheme is an HTTP proxy, a SOCKS one without a port uses 1080; an address that cannot
// be used means no proxy). Error: "创建 HTTP 客户端失败: {}".
core::Result<WebClient> build_web_http_client();

// The response body as text, decoded by the charset its Content-Type names (UTF-8 when none or
// an unknown one), malformed bytes replaced by U+FFFD.
std::string response_text(const net::HttpResponse& response);

struct SearchApiKeys {
  std::optional<std::string> tavily;
  std::optional<std::string> jina;
};
// Read from the settings (decrypted from their stored form) at each call, trimmed; blank is none.
SearchApiKeys read_search_api_keys();

// The first installed Chromium-family browser (Edge, Chrome, Brave, Chromium), or nothing.
std::optional<std::filesystem::path> find_local_browser();

struct HeadlessRunOutcome {
  enum class Kind { Output, StartFailed, TimedOut, ExitCode };
  Kind kind = Kind::StartFailed;
  std::string output;      // Output: standard output as UTF-8 (U+FFFD for malformed bytes)
  std::string error;       // StartFailed: the system's text
  std::int32_t code = 0;   // ExitCode
};

// Runs the browser with args (each one argv element) plus its own throw-away profile folder, in
// its own process group with the program's secrets removed from its environment, killed with
// its group when `limit` passes. The browser's sandbox stays on unless this process runs as root.
HeadlessRunOutcome run_headless_browser(const std::filesystem::path& browser, const std::vector<std::string>& args,
                                        std::chrono::seconds limit);

}  // namespace agent
