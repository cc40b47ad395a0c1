#include "net/curl_internal.hpp"

#include <mutex>
#include <string_view>

namespace net::detail {

namespace {

bool valid_header_part(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (name && (c == ':' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

}  // namespace

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

core::Result<HeaderList> header_list(const Headers& headers) {
  HeaderList list;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& [k, v] : headers) {
    if (!valid_header_part(k, true) || !valid_header_part(v, false)) return core::fail("invalid HTTP header: " + k);
    // curl drops "Name:" and sends an empty value for "Name;".
    if (!append(v.empty() ? k + ";" : k + ": " + v)) return core::fail("out of memory");
  }
  if (!append("Expect:")) return core::fail("out of memory");
  return list;
}

void apply_options(CURL* e, const HttpOptions& options, const std::string& url, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (options.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, options.proxy->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, options.proxy->no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else if (!options.env_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
}

bool drive_transfer(CURLM* multi, CURLcode* result) {
  int running = 0;
  if (curl_multi_perform(multi, &running) != CURLM_OK) {
    *result = CURLE_FAILED_INIT;
    return true;
  }
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      *result = msg->data.result;
      finished = true;
    }
  }
  return finished;
}

}  // namespace net::detail
