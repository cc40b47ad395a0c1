/*
 * Runs one POST on its own libcurl multi handle and blocks the calling thread until the transfer
 * ends, is stopped, is cancelled or goes silent for too long. libcurl calls the header and body
 * callbacks from inside that loop, and they pass what they learn to it through one State on the
 * stack. Afterwards the function turns the flags and the curl result into a single outcome.
 * Another thread touches only the waker: it sets the stop flag and interrupts the poll.
 */
#include "net/stream.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/curl_internal.hpp"

namespace net {

namespace {

// An error body is cut off at 1 MiB, while the transfer itself still runs to its end.
constexpr std::size_t kMaxErrorBody = 1 << 20;

struct State {
  CURL* easy = nullptr;
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  std::chrono::steady_clock::time_point last_activity;
  // 0 means no status has been read yet.
  int status = 0;
  bool stopped = false;
  std::string error_body;
  std::string retry_after;
  std::string content_type;
  const std::function<void(int, std::string_view)>* on_response = nullptr;
  bool told = false;
};

// Keeps a delta-seconds Retry-After of the last response (a new status line starts afresh, so an
// interim or redirected response's header does not stick).
void note_retry_after(State& s, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    s.retry_after.clear();
    s.content_type.clear();
    return;
  }
  constexpr std::string_view kType = "content-type:";
  if (line.size() > kType.size() && core::ascii_iequals(line.substr(0, kType.size()), kType)) {
    s.content_type = std::string(core::trim(line.substr(kType.size())));
    return;
  }
  constexpr std::string_view kName = "retry-after:";
  if (line.size() <= kName.size() || !core::ascii_iequals(line.substr(0, kName.size()), kName)) return;
  std::string_view v = core::trim(line.substr(kName.size()));
  // At most nine digits pass, so the number fits a 32-bit int: "120" is kept, while "1.5" or a
  // date leaves the field as it was.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  s.retry_after = std::string(v);
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  s->last_activity = std::chrono::steady_clock::now();
  note_retry_after(*s, std::string_view(data, size * n));
  return size * n;
}

// The proxy's own refusal is a tunnel it would not open (libcurl's CONNECT code) or a 407, the one
// status only a proxy sends. Any other status is the server's, whatever its body or headers: a CDN
// or firewall in front of a provider answers with a page and a Via header of its own too.
int refusing_proxy_status(const StreamOutcome& out, long connect_code) {
  // The CONNECT code is 0 when no tunnel was asked for and 2xx when it opened, so both fall
  // through to the status check.
  if (connect_code >= 300) return static_cast<int>(connect_code);
  if (out.kind == StreamOutcome::Kind::ErrorStatus && out.status == 407) return 407;
  return 0;
}

void tell_response(State& s) {
  // The default argument is an empty function, so the pointer being set is not enough to make the
  // call.
  if (s.told || !s.on_response || !*s.on_response) return;
  s.told = true;
  (*s.on_response)(s.status, s.content_type);
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const std::size_t len = size * n;
  s->last_activity = std::chrono::steady_clock::now();
  // The status is looked up at the first body bytes, when the headers are already in, and kept for
  // later chunks.
  if (s->status == 0) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    s->status = static_cast<int>(code);
  }
  if (s->status < 200 || s->status > 299) {
    // With 1,048,570 bytes held and 100 arriving, only 6 are appended.
    if (s->error_body.size() < kMaxErrorBody) s->error_body.append(data, std::min(len, kMaxErrorBody - s->error_body.size()));
    // The full length is reported even for dropped bytes: libcurl takes a smaller count as a write
    // error and would end the transfer.
    return len;
  }
  tell_response(*s);
  if (!(*s->on_chunk)(std::string_view(data, len))) {
    // The abort below surfaces as a curl error, and this flag is what tells a wanted stop from a
    // failed read.
    s->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

}  // namespace

StreamOutcome stream_request(const HttpOptions& options, const StreamRequest& request,
                             const core::CancelToken& cancel, std::chrono::milliseconds idle_limit,
                             const std::function<bool(std::string_view)>& on_chunk,
                             const ResponseStart& on_response) {
  using Kind = StreamOutcome::Kind;
  detail::global_init();
  StreamOutcome out;
  if (cancel.cancelled()) {
    out.kind = Kind::Cancelled;
    return out;
  }
  auto headers = detail::header_list(request.headers);
  if (!headers) {
    out.kind = Kind::SendFailed;
    out.error = headers.error().message;
    return out;
  }

  const detail::Easy easy = detail::new_easy(options, request.url);
  std::unique_ptr<CURLM, detail::MultiDeleter> multi(curl_multi_init());
  if (!easy.handle || !multi) {
    out.kind = Kind::SendFailed;
    out.error = "out of memory";
    return out;
  }
  CURL* e = easy.handle.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  State st;
  st.easy = e;
  st.on_chunk = &on_chunk;
  st.on_response = &on_response;
  detail::apply_options(e, options, request.url, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so request must stay unchanged until the transfer is over. The
  // explicit size lets it contain zero bytes.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());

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
  // The callback shares ownership, so the mutex and flag outlive this call if a canceller is still
  // running.
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  const auto cb = cancel.on_cancel([waker] {
    // The flag is set before the wakeup, so the loop finds it when the poll returns.
    waker->stop = true;
    std::lock_guard lock(waker->mu);
    if (waker->multi) curl_multi_wakeup(waker->multi);
  });
  std::atomic<bool>& stop = waker->stop;
  st.last_activity = std::chrono::steady_clock::now();

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool idle = false;
  while (!stop) {
    finished = detail::drive_transfer(m, &result);
    if (finished || stop) break;
    const auto silent = std::chrono::steady_clock::now() - st.last_activity;
    if (silent >= idle_limit) {
      idle = true;
      break;
    }
    // The cast rounds down, so 0.4 ms left would become a poll of 0 and a busy loop; the extra
    // millisecond makes it 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit - silent) + std::chrono::milliseconds(1);
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)), nullptr);
  }
  cancel.remove_callback(cb);
  {
    // Taking the lock waits out a wakeup in progress; later callbacks find null and leave the
    // handle alone.
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(m, e);

  // Without body bytes the callback never looked the status up. It stays 0 if no response came.
  if (st.status == 0) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    st.status = static_cast<int>(code);
  }
  out.status = st.status;
  out.retry_after = st.retry_after;
  // A transfer that finished just as the cancel came keeps its own result. Stopped must be tested
  // before the curl result, which is an error in that case too.
  if (stop && !finished) {
    out.kind = Kind::Cancelled;
  } else if (idle) {
    out.kind = Kind::IdleTimeout;
  } else if (st.stopped) {
    out.kind = Kind::Stopped;
  } else if (result != CURLE_OK) {
    // With no status nothing was answered; with one, the response broke off partway.
    out.kind = st.status == 0 ? Kind::SendFailed : Kind::ReadFailed;
    out.error = core::redact_secrets(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)),
                                     proxy_secrets(options));
  } else if (st.status < 200 || st.status > 299) {
    out.kind = Kind::ErrorStatus;
    out.error_body = std::move(st.error_body);
  } else {
    tell_response(st);  // a 2xx without a body
    out.kind = Kind::Ended;
  }
  out.content_type = st.content_type;
  long connect_code = 0;
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // This needs out.kind and out.status already set, since a 407 counts only as an ErrorStatus.
  out.proxy_refusal = refusing_proxy_status(out, connect_code);
  return out;
}

}  // namespace net
