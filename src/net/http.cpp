#include "net/http.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "core/strings.hpp"
#include "net/curl_internal.hpp"

namespace net {

using detail::EasyDeleter;
using detail::MultiDeleter;

namespace {

struct Transfer {
  CURL* easy = nullptr;
  HttpResponse response;
  bool read_body = true;
  std::size_t max_body = 0;
  bool too_large = false;
  bool headers_done = false;  // the final response's header block has ended
  std::chrono::steady_clock::time_point started;
  bool status_seen = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) block before it is forgotten.
    t->response.headers.clear();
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
    if (code >= 200) {
      t->headers_done = true;
      t->response.status = static_cast<int>(code);
      // Stopping here ends the transfer with a write error that send() takes as success.
      if (!t->read_body) return 0;
    }
    return len;
  }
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
  if (t->max_body != 0 && size * n > t->max_body - t->response.body.size()) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, size * n);
  return size * n;
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::ascii_iequals(k, name)) return &v;
  return nullptr;
}

core::Result<Proxy> make_proxy(std::string url, std::string no_proxy) {
  detail::global_init();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return core::fail("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return core::fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return core::fail("missing scheme");
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https" && s != "socks4" && s != "socks4a" && s != "socks5" && s != "socks5h") {
    return core::fail("Unsupported proxy scheme: " + s);
  }
  return Proxy{std::move(url), std::move(no_proxy)};
}

HttpClientBuilder::HttpClientBuilder() {
  if (const char* ca = std::getenv("ZELVIK_CA_FILE"); ca && *ca) options_.ca_file = ca;
}

core::Result<HttpClient> HttpClientBuilder::build() const {
  detail::global_init();
  if (options_.proxy) {
    auto p = make_proxy(options_.proxy->url, options_.proxy->no_proxy);
    if (!p) return std::unexpected(p.error());
  }
  return HttpClient(options_);
}

core::Result<HttpResponse> HttpClient::send(const HttpRequest& request, const core::CancelToken& cancel) const {
  detail::global_init();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return core::fail("初始化网络客户端失败");
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.read_body = request.read_body;
  t.max_body = request.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  detail::apply_options(e, options_, request.url, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  auto headers = detail::header_list(request.headers);
  if (!headers) return std::unexpected(headers.error());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

  curl_multi_add_handle(multi.get(), e);
  std::atomic<bool> stop{false};
  CURLM* m = multi.get();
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
  cancel.remove_callback(cb);
  curl_multi_remove_handle(m, e);

  if (!finished) {
    if (stop) return std::unexpected(core::Error("请求已取消", "cancelled"));
    return core::fail(curl_easy_strerror(result));
  }
  if (t.too_large) return std::unexpected(core::Error("响应体过大", "too_large"));
  const bool stopped_after_headers = !t.read_body && t.headers_done && result == CURLE_WRITE_ERROR;
  if (result != CURLE_OK && !stopped_after_headers) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return std::unexpected(core::Error(std::move(text), result == CURLE_OPERATION_TIMEDOUT ? "timeout" : ""));
  }
  if (!t.headers_done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
  }
  return std::move(t.response);
}

}  // namespace net
