#include "net/curl_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "net/url.hpp"

namespace net::detail {

class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~SharedCaches() {
    if (share_) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  CURLSH* get() const { return share_; }

 private:
  // Transfers on several threads reach the same caches; libcurl asks for each kind of data
  // apart (and for its own count of users, CURL_LOCK_DATA_SHARE).
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<SharedCaches*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<SharedCaches*>(self)->locks_[data].unlock();
  }

  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

namespace {

// The origins whose caches are kept, the one used last at the back; past this many the oldest
// goes (its sessions and names with it, once no transfer holds it).
constexpr std::size_t kCachedOrigins = 32;

// What tells one origin's caches from another's: the origin, the authorities trusted, and the
// proxy the request takes (its own, the environment's variables as they are now, or none),
// hashed so that a proxy's credentials are not kept in the clear.
std::string cache_key(const HttpOptions& options, const Url& url) {
  const auto port = url.port ? url.port : default_port(url.scheme);
  std::string key = url.scheme + "://" + url.host + ":" + std::to_string(port.value_or(0)) + "\n" + options.ca_file + "\n";
  if (options.proxy) {
    key += "proxy\n" + options.proxy->url + "\n" + options.proxy->no_proxy;
  } else if (options.env_proxy) {
    key += "environment";
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      const char* v = std::getenv(name);
      key += "\n";
      key += v ? v : "";
    }
  } else {
    key += "direct";
  }
  return core::sha256_hex(key);
}

std::shared_ptr<SharedCaches> caches_for(const HttpOptions& options, const std::string& url) {
  const auto parsed = parse_url(url);
  if (!parsed) return nullptr;
  const std::string key = cache_key(options, *parsed);
  // Never destroyed: a transfer may still start on a worker as the process exits.
  struct Kept {
    std::mutex mu;
    std::vector<std::pair<std::string, std::shared_ptr<SharedCaches>>> origins;
  };
  static Kept* const kept = new Kept;
  std::lock_guard lock(kept->mu);
  auto& origins = kept->origins;
  for (auto it = origins.begin(); it != origins.end(); ++it) {
    if (it->first != key) continue;
    std::rotate(it, it + 1, origins.end());
    return origins.back().second;
  }
  auto caches = std::make_shared<SharedCaches>();
  if (!caches->get()) return nullptr;
  if (origins.size() >= kCachedOrigins) origins.erase(origins.begin());
  origins.emplace_back(key, caches);
  return caches;
}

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

Easy new_easy(const HttpOptions& options, const std::string& url) {
  Easy easy{caches_for(options, url), std::unique_ptr<CURL, EasyDeleter>(curl_easy_init())};
  if (easy.handle && easy.caches) curl_easy_setopt(easy.handle.get(), CURLOPT_SHARE, easy.caches->get());
  return easy;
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
