/*
 * Lets libcurl do the proxy handshake for a target, then gives the caller a duplicate of the
 * connected socket. The easy handle lives for one call: it is set up, performed once in
 * connect-only mode, asked for its socket and destroyed on return. Failure text from libcurl is
 * redacted with the proxy's secrets before it leaves.
 */
#include "net/tunnel.hpp"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/curl_internal.hpp"

namespace net {

core::Result<int> open_proxy_tunnel(const Proxy& proxy, std::string_view host, int port,
                                    std::chrono::milliseconds connect_timeout,
                                    const std::optional<std::string>& pinned_address) {
  const std::string lower = core::ascii_lower(core::trim(proxy.url));
  if (lower.starts_with("https://")) return core::fail("HTTPS 代理不能用于转发连接");
  detail::global_init();
  std::unique_ptr<CURL, detail::EasyDeleter> e(curl_easy_init());
  if (!e) return core::fail("无法创建连接");
  const bool v6 = host.find(':') != std::string_view::npos;
  // A colon marks a bare IPv6 literal: "::1" and 443 give "[::1]:443", so callers pass the host
  // without brackets.
  const std::string authority = fmt::format("{}{}{}:{}", v6 ? "[" : "", host, v6 ? "]" : "", port);
  const std::string url = "http://" + authority + "/";
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e.get(), CURLOPT_PROXY, proxy.url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_NOPROXY, "");
  curl_easy_setopt(e.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  detail::HeaderList pin;
  if (pinned_address) {
    const bool pin_v6 = pinned_address->find(':') != std::string::npos;
    const std::string entry =
        fmt::format("{}:{}:{}{}{}", v6 ? "[" + std::string(host) + "]" : std::string(host), port, pin_v6 ? "[" : "",
                    *pinned_address, pin_v6 ? "]" : "");
    // libcurl keeps the list by pointer, so pin has to outlive the perform call. Host h.example,
    // port 443 and address ::1 give "h.example:443:[::1]".
    pin.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(e.get(), CURLOPT_RESOLVE, pin.get());
  }
  const CURLcode rc = curl_easy_perform(e.get());
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return core::fail(core::redact_secrets(text, proxy_secrets(proxy.url)));
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(e.get(), CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
    return core::fail("代理连接没有可用的套接字");
  // Our own copy: the handle closes its descriptor with it.
  const int fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::fail(core::errno_text(errno));
  // The duplicate shares the status flags of libcurl's socket, non-blocking mode included.
  return fd;
}

}  // namespace net
