/*
 * Runs one HTTP request at a time through libcurl and hands back the status, headers and body, or
 * an error with a kind the caller can test. send() sets up an easy handle and a multi handle, then
 * drives them in a loop that a cancel from elsewhere can wake. While it runs, the callbacks fill
 * one Transfer on send()'s stack, and the flags they leave there decide afterwards how libcurl's
 * result code is read. The proxy helpers check a proxy's URL and list the credentials in it, so
 * that send() can strip them from error texts.
 */
#include "net/http.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/curl_internal.hpp"
#include "net/tls_env.hpp"

namespace net {

using detail::MultiDeleter;

namespace {

// The state of one send(), shared with the callbacks through their user pointer. It has to outlive
// the transfer, and it holds the reasons libcurl's result code cannot carry.
struct Transfer {
  CURL* easy = nullptr;
  HttpResponse response;
  // When false, the transfer is cut off on purpose at the end of the final headers.
  bool read_body = true;
  // In bytes; 0 means no limit.
  std::size_t max_body = 0;
  bool too_large = false;
  bool headers_done = false;  // the final response's header block has ended
  std::chrono::steady_clock::time_point started;
  bool status_seen = false;
  const HttpOptions* options = nullptr;
  // The last address the peer filter turned down, "?" if it could not be written out, empty if
  // none was refused.
  std::string refused_peer;
};

// Opens the socket only for an address the client's peer filter accepts.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  // The filter sees the numeric address about to be connected to, after name resolution, so a host
  // name cannot hide where it leads. With a proxy in use that address is the proxy's.
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->options->peer_filter) {
    char text[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    // A family other than IPv4 or IPv6 leaves the text empty and is refused without asking the
    // filter.
    if (!text[0] || !t->options->peer_filter(text, port)) {
      t->refused_peer = text[0] ? text : "?";
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

// A body of announced length is read into one buffer instead of one grown by doubling (which
// copies it over and over and holds up to twice its size). The announced length comes from the
// server, so it is trusted only up to the request's limit (and never past a ceiling), or a modest
// size without one. Nothing may throw through the library's frames.
constexpr std::size_t kUnlimitedReserveCap = 16u << 20;
// Applies when the request has a limit of its own: with a limit and an announced length of 1 GiB
// each, 256 MiB is reserved and the rest grows as it arrives.
constexpr std::size_t kReserveCeiling = 256u << 20;
constexpr std::size_t kHugeBody = 4u << 20;

// Called once the final headers have ended and before the body arrives, since only then is the
// length known and the buffer still empty. An unknown or zero length reserves nothing.
void reserve_body(Transfer& t) {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced <= 0) return;
  const std::size_t cap = t.max_body != 0 ? std::min(t.max_body, kReserveCeiling) : kUnlimitedReserveCap;
  const std::size_t n = std::min(static_cast<std::size_t>(announced), cap);
  try {
    t.response.body.reserve(n);
  } catch (const std::exception&) {
    return;  // without the room reserved the body still grows as it comes
  }
  // Filling fresh memory faults once per page, which costs more than the copy itself: a large
  // body asks for huge pages (a hint; the system may ignore it).
  if (n >= kHugeBody) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(t.response.body.data());
    // Rounds the start up and the end down, so that the advice covers only whole pages inside the
    // buffer. With 4 KiB pages, a buffer at 0x1010 of 0x400000 bytes gives 0x2000 to 0x401000.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1), last = (begin + n) & ~(page - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

// Called by libcurl once per header line. Any return other than the line's full length makes
// libcurl abort the transfer, so lines that are of no interest still return len.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) block before it is forgotten.
    t->response.headers.clear();
    // Only the first status line is timed, so an interim response counts as the first sign of the
    // server.
    if (!t->status_seen) {
      t->status_seen = true;
      t->response.time_to_status =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t->started);
    }
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim block also ends in an empty line; its code is below 200, and the wait goes on for
    // the real one.
    if (code >= 200) {
      t->headers_done = true;
      t->response.status = static_cast<int>(code);
      // Stopping here ends the transfer with a write error that send() takes as success.
      if (!t->read_body) return 0;
      reserve_body(*t);
    }
    return len;
  }
  // Only the first colon splits, so a value such as "localhost:8080" stays whole. A line without a
  // colon is dropped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.emplace_back(std::string(name), std::string(value));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->read_body) return 0;
  // The body never exceeds max_body, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 is taken and a chunk of 3 ends the transfer.
  if (t->max_body != 0 && size * n > t->max_body - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  try {
    t->response.body.append(data, size * n);
  } catch (const std::exception&) {
    t->too_large = true;  // the memory ran out before the body did
    return 0;
  }
  return size * n;
}

}  // namespace

// Names match without regard to case and the first of several wins. The pointer is into this
// response's own list, so it lasts only as long as that list is unchanged; nullptr means the
// header is absent.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::ascii_iequals(k, name)) return &v;
  return nullptr;
}

core::Result<Proxy> make_proxy(std::string url, std::string no_proxy) {
  detail::global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return core::fail("out of memory");
  // The flag lets schemes unknown to libcurl parse, so that the list below decides and can name
  // the scheme it rejects.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return core::fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return core::fail("missing scheme");
  // Copied before curl_free(), since the string belongs to libcurl's allocator.
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h") {
    return core::fail("Unsupported proxy scheme: " + s);
  }
  return Proxy{std::move(url), std::move(no_proxy)};
}

// Gives nullptr for a code it does not know, so callers must check before using the text.
const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

std::vector<std::string> proxy_secrets(std::string_view proxy_url) {
  detail::global_init();
  std::vector<std::string> out;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return out;
  const std::string text(proxy_url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return out;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u.get(), which, &v, flags) == CURLUE_OK && v) s = v;
    curl_free(v);
    return s;
  };
  for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
    const std::string user = part(CURLUPART_USER, flags);
    const std::string password = part(CURLUPART_PASSWORD, flags);
    if (user.empty() && password.empty()) continue;
    const std::string pair = user + ":" + password;
    out.push_back(pair);
    // What goes out in Proxy-Authorization is built from the decoded pair.
    if (flags != 0) out.push_back(core::base64_encode(pair));
    // A shorter password is listed only as part of the pair: blanking a string of a few letters by
    // itself would also hit ordinary words.
    if (password.size() >= 6) out.push_back(password);
  }
  // Credentials without percent escapes come out the same from both passes; sorting brings the
  // duplicates together for unique().
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An explicit proxy takes precedence, and the environment is then not read. Otherwise its
// variables count only if the options allow them, and both spellings are read.
std::vector<std::string> proxy_secrets(const HttpOptions& options) {
  if (options.proxy) return proxy_secrets(options.proxy->url);
  std::vector<std::string> out;
  if (!options.env_proxy) return out;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v)
      for (auto& s : proxy_secrets(v)) out.push_back(std::move(s));
  }
  return out;
}

HttpClientBuilder::HttpClientBuilder() { options_.ca_file = tls_env()->ca_file; }

core::Result<HttpClient> HttpClientBuilder::build() const {
  detail::global_init();
  if (options_.proxy) {
    // Parsed only as a check, so that a bad proxy URL fails here and not at the first request; the
    // client gets the options unchanged.
    ZV_TRY(p, make_proxy(options_.proxy->url, options_.proxy->no_proxy));
  }
  return HttpClient(options_);
}

core::Result<HttpResponse> HttpClient::send(const HttpRequest& request, const core::CancelToken& cancel) const {
  detail::global_init();
  const detail::Easy easy = detail::new_easy(options_, request.url);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy.handle || !multi) return core::fail("初始化网络客户端失败");
  CURL* e = easy.handle.get();

  Transfer t;
  t.easy = e;
  t.read_body = request.read_body;
  t.max_body = request.max_body;
  t.options = &options_;
  char errbuf[CURL_ERROR_SIZE] = {0};

  detail::apply_options(e, options_, request.url, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options_.peer_filter) {
    // Installed only with a filter; otherwise libcurl opens its sockets itself.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // These three methods set a body even when it is empty, so that a length of 0 is sent.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // libcurl keeps this pointer and does not copy the bytes, so request.body must stay unchanged
    // until the transfer ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The list has to live until the transfer is over, as libcurl does not copy it. A failure here
  // returns before the handle has joined the multi handle, so there is nothing to detach.
  ZV_TRY(headers, detail::header_list(request.headers));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

  curl_multi_add_handle(multi.get(), e);
  std::atomic<bool> stop{false};
  CURLM* m = multi.get();
  // May run on another thread. The flag is set before the wakeup, so the loop finds it set when
  // the poll returns; without the wakeup a cancel could wait out the poll's full second.
  const auto cb = cancel.on_cancel([&stop, m] {
    stop = true;
    curl_multi_wakeup(m);
  });
  t.started = std::chrono::steady_clock::now();

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished && !stop) {
    finished = detail::drive_transfer(m, &result);
    if (finished || stop) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (stop) break;
  }
  // The callback refers to stop and the multi handle, both local to this call, so it has to be
  // gone before they are.
  cancel.remove_callback(cb);
  curl_multi_remove_handle(m, e);

  // Tested before the cancel flag: a transfer that finished just as the cancel came keeps its
  // result.
  if (!finished) {
    if (stop) return std::unexpected(core::Error("请求已取消", core::ErrorKind::cancelled));
    return core::fail(core::redact_secrets(curl_easy_strerror(result), proxy_secrets(options_)));
  }
  if (!t.refused_peer.empty() && result != CURLE_OK)
    return std::unexpected(core::Error("目标地址不允许访问: " + t.refused_peer, core::ErrorKind::peer_refused));
  // Checked ahead of the result code, which would show only a write error for a body that
  // on_body() cut short.
  if (t.too_large) return std::unexpected(core::Error("响应体过大", core::ErrorKind::too_large));
  // All three must hold, so a write error from any other cause is still reported as a failure.
  const bool stopped_after_headers = !t.read_body && t.headers_done && result == CURLE_WRITE_ERROR;
  if (result != CURLE_OK && !stopped_after_headers) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    // libcurl's text can quote the proxy's URL, so the credentials are removed before the message
    // leaves this function.
    text = core::redact_secrets(text, proxy_secrets(options_));
    return std::unexpected(core::Error(std::move(text), result == CURLE_OPERATION_TIMEDOUT ? core::ErrorKind::timeout : core::ErrorKind::none));
  }
  // The transfer succeeded without an end of final headers being seen, so the status is what
  // libcurl recorded, 0 if it got none.
  if (!t.headers_done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  return std::move(t.response);
}

}  // namespace net
