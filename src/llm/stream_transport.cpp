/*
 * Sends one HTTP POST through libcurl and hands the body of a 2xx response to on_chunk piece by
 * piece, blocking until the exchange is over. stream_request builds the header list, configures
 * one easy handle and drives it through a multi handle, so that it can check for cancellation and
 * silence between rounds. on_header and on_body run inside curl_multi_perform on the calling
 * thread and report through a State on its stack, which therefore needs no lock. After the loop,
 * that State, the curl result and the loop's flags are reduced to one StreamOutcome.
 */
#include "llm/stream_transport.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace llm {

namespace {

constexpr std::size_t kMaxErrorBody = 1 << 20;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct State {
  CURL* easy = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::chrono::steady_clock::time_point last_activity;
  int status = 0;
  bool stopped = false;
  std::string error_body;
};

// A header line restarts the idle clock too, so a server that has answered but not yet sent any
// body is not counted as silent.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  (void)data;
  auto* s = static_cast<State*>(user);
  s->last_activity = std::chrono::steady_clock::now();
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const std::size_t len = size * n;
  s->last_activity = std::chrono::steady_clock::now();
  // The status must be known before the first body bytes are routed, since it decides between
  // on_chunk and error_body. 0 means not read yet.
  if (s->status == 0) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    s->status = static_cast<int>(code);
  }
  if (s->status < 200 || s->status > 299) {
    // Keeps at most 1,048,576 bytes: with 1,048,570 stored and 100 arriving, 6 are appended. The
    // full length is still returned, because a smaller count would make curl abort the transfer.
    if (s->error_body.size() < kMaxErrorBody) s->error_body.append(data, std::min(len, kMaxErrorBody - s->error_body.size()));
    return len;
  }
  // The view points into curl's buffer and is valid only during this call.
  if (!(*s->on_chunk)(std::string_view(data, len))) {
    // curl reports the abort below as a write error; this flag lets stream_request tell a caller's
    // stop from a real failure.
    s->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// Names are held to stricter rules than values: a value may be empty or contain colons and blanks,
// a name may not. NUL is refused in both because the line reaches curl as a C string and would be
// cut there.
bool valid_header_part(std::string_view s, bool name) {
  if (name && s.empty()) return false;
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
    if (name && (c == ':' || c == ' ' || c == '\t')) return false;
  }
  return true;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

StreamOutcome stream_request(const net::HttpOptions& options, const StreamRequest& request,
                             const core::CancelToken& cancel, std::chrono::milliseconds idle_limit,
                             const std::function<bool(std::string_view)>& on_chunk) {
  using Kind = StreamOutcome::Kind;
  global_init();
  StreamOutcome out;
  if (cancel.cancelled()) {
    out.kind = Kind::Cancelled;
    return out;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    // A line break in a header would let the value write headers of its own.
    if (!valid_header_part(k, true) || !valid_header_part(v, false)) {
      out.kind = Kind::SendFailed;
      out.error = "invalid HTTP header: " + k;
      return out;
    }
    // curl drops "Name:" and sends an empty value for "Name;".
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // Append returns the head of the same list, so the old pointer must be released before reset,
    // or reset would free the list just extended. On failure the list is unchanged and still owned
    // by headers.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      out.kind = Kind::SendFailed;
      out.error = "out of memory";
      return out;
    }
    (void)headers.release();
    headers.reset(next);
  }
  // Stops curl from adding "Expect: 100-continue" to larger bodies and waiting for the server's
  // go-ahead.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    out.kind = Kind::SendFailed;
    out.error = "out of memory";
    return out;
  }
  CURL* e = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  State st;
  st.easy = e;
  st.on_chunk = &on_chunk;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Limits the whole transfer, streaming time included; curl takes 0 as no limit. Silence is
  // limited separately by idle_limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  // An explicit proxy wins over env_proxy. With no proxy given and env_proxy set, neither branch
  // runs and curl reads the proxy environment variables itself.
  if (options.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, options.proxy->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, options.proxy->no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // Keeps the proxy's CONNECT response headers away from on_header.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else if (!options.env_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so the body must stay unchanged until the transfer
  // ends. The explicit size lets it contain NUL bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* m = multi.get();
  curl_multi_add_handle(m, e);
  // The canceller may still be inside its callback after remove_callback (CancelSource runs the
  // callbacks outside its lock), so the callback reaches the multi handle only through this
  // guard, which is cleared before the handle goes.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
    std::atomic<bool> stop{false};
  };
  // Shared ownership keeps the mutex and flag alive for a callback that is still running after
  // this function has returned.
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  const auto cb = cancel.on_cancel([waker] {
    // Set before the wakeup, so the loop sees the flag once its poll returns.
    waker->stop = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  std::atomic<bool>& stop = waker->stop;
  // The idle clock starts before connecting, so connecting and waiting for the first header count
  // as silence.
  st.last_activity = std::chrono::steady_clock::now();

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool idle = false;
  while (!stop) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      finished = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || stop) break;
    const auto silent = std::chrono::steady_clock::now() - st.last_activity;
    if (silent >= idle_limit) {
      idle = true;
      break;
    }
    // The extra millisecond makes up for truncation: with 0.4 ms left the cast gives 0, and
    // polling with 0 would spin. The 1000 ms cap also keeps the value within int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - silent) + std::chrono::milliseconds(1);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)), nullptr);
  }
  cancel.remove_callback(cb);
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(m, e);

  // A response without a body, such as a 204, never reached on_body, so its status is read here.
  // It stays 0 when no response arrived.
  if (st.status == 0) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    st.status = static_cast<int>(code);
  }
  out.status = st.status;
  // The order of these tests matters. A transfer that finished before the cancel was noticed keeps
  // its own result, and a caller's stop must be tested before result, which then holds a write
  // error.
  if (stop && !finished) {
    out.kind = Kind::Cancelled;
  } else if (idle) {
    out.kind = Kind::IdleTimeout;
  } else if (st.stopped) {
    out.kind = Kind::Stopped;
  } else if (result != CURLE_OK) {
    // Without a status the failure came before any response; with one, the response broke off
    // while being read.
    out.kind = st.status == 0 ? Kind::SendFailed : Kind::ReadFailed;
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  } else if (st.status < 200 || st.status > 299) {
    out.kind = Kind::ErrorStatus;
    out.error_body = std::move(st.error_body);
  } else {
    out.kind = Kind::Ended;
  }
  return out;
}

}  // namespace llm
