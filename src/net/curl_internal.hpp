#pragma once
// What both transfer loops of this module share: libcurl's set-up of one request. Included only by
// this module's sources, so that nothing outside sees libcurl.
//
// Safe to call from any thread: libcurl's global set-up runs once, whichever transfer comes
// first; a request's handle belongs to the thread of its transfer, and the caches it shares lock
// themselves.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "net/http.hpp"

namespace net::detail {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void global_init();

// The header lines in order, plus "Expect:" (no 100-continue round trip for bodies). A name or
// value holding a line break (which would let it write headers of its own) is refused.
core::Result<HeaderList> header_list(const Headers& headers);

// What a request shares with the requests before it to the same origin through the same proxy
// (with the same trusted authorities): the TLS sessions, so that its new connection resumes one
// instead of making the whole handshake again, and the names resolved. Never the connections:
// each request still opens its own, so a change of the proxy settings holds from the next one.
class SharedCaches;

// One request's handle with the caches it shares, which outlive it (the handle goes first).
struct Easy {
  std::shared_ptr<SharedCaches> caches;
  std::unique_ptr<CURL, EasyDeleter> handle;
};

// A handle for a request to url with these options, its origin's caches attached (none for an
// address that does not parse); an empty handle when the library has no memory.
Easy new_easy(const HttpOptions& options, const std::string& url);

// Address, schemes, TLS verification, limits, compression and the proxy of options.
void apply_options(CURL* e, const HttpOptions& options, const std::string& url, char* errbuf);

// One turn of a transfer on its own multi handle: lets curl work, then tells whether the transfer
// has ended, with its result in *result (a failing multi handle ends it as CURLE_FAILED_INIT).
bool drive_transfer(CURLM* multi, CURLcode* result);

}  // namespace net::detail
