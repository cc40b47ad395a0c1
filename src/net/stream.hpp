#pragma once
// A POST whose response body is handed over chunk by chunk as it arrives, with a limit on the
// silence between chunks and a cancel that ends the transfer at once, also while the server says
// nothing.
//
// Safe to call from any thread; a transfer's cancel may come from another thread than the one it
// runs on.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "net/http.hpp"

namespace net {

struct StreamRequest {
  std::string url;
  Headers headers;  // sent in this order; a repeated name is sent twice
  std::string body;
};

struct StreamOutcome {
  enum class Kind { Ended, Stopped, Cancelled, IdleTimeout, SendFailed, ReadFailed, ErrorStatus };
  Kind kind = Kind::Ended;
  int status = 0;
  std::string error;       // SendFailed, ReadFailed: the transport's text
  std::string error_body;  // ErrorStatus: the body of the refusal
  // The final response's Retry-After header when it gives a number of seconds (empty otherwise):
  // rate-limited providers say there how long to wait.
  std::string retry_after;
  std::string content_type;  // of the final response
  // The proxy refused the request itself and the server was never asked (its status, else 0): a
  // CONNECT it answered with an error status, or a 407. Any other status is the server's.
  int proxy_refusal = 0;
};

// on_chunk gets the body bytes of a 2xx response in arrival order and returns false to stop
// (the outcome is then Stopped). A response outside 2xx is read whole into error_body instead.
// The idle limit counts from the start and from every piece of data received.
// on_response, when set, is called once with the status and Content-Type of a 2xx response before
// its first chunk (also for an empty body), so a reader can tell audio from an error text as it
// arrives.
using ResponseStart = std::function<void(int status, std::string_view content_type)>;
StreamOutcome stream_request(const HttpOptions& options, const StreamRequest& request,
                             const core::CancelToken& cancel, std::chrono::milliseconds idle_limit,
                             const std::function<bool(std::string_view)>& on_chunk,
                             const ResponseStart& on_response = {});

}  // namespace net
