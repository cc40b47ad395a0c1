#pragma once
// What the six vendor clients share (tts_vendors/: one file group per vendor): the parameters of
// one attempt and the audio it yields, the credential fields read, the endpoint texts shaped, the
// HTTP client of the TTS proxy scope, and a vendor's reply read the one way for all of them: a
// redirect is never followed, a status outside 2xx is named by the vendor's own message, and audio
// reaches the sink only once the vendor said it is audio. Each call runs on the caller's thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"
#include "speech/common.hpp"

namespace speech {

struct EffectiveTtsParams {
  std::string text;
  std::string voice;
  std::string format;
  std::uint32_t sample_rate = 24000;
  float speed = 1.0f;
  float pitch = 1.0f;
  float volume = 1.0f;
};

struct VendorAudio {
  std::string audio;
  std::string format;
  std::string mime;
};

// Receives each non-empty piece of audio, in order, on the attempt's thread.
using AudioChunkSink = std::function<void(std::string_view)>;

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// ---- credentials and endpoints ----
core::Result<std::string> require_credential_field(const TextMap& credentials, std::string_view key);
// The credential field, trimmed, or `fallback` when it is absent or blank.
std::string credential_or(const TextMap& creds, std::string_view key, std::string_view fallback);
std::string parse_endpoint_scheme(std::string_view endpoint, std::string_view default_url);
// The URL with the path replaced and query and fragment dropped.
std::string with_path(net::Url url, std::string path);
std::string trim_slashes(std::string path);
std::optional<std::string> endpoint_origin(const net::Url& url);
// The Host header as sent: with the port when the address names one.
std::string host_header(const net::Url& url);
std::string append_query(std::string url, const QueryPairs& pairs);

// ---- replies ----
// The most a vendor's reply may hold.
inline constexpr std::size_t kMaxReplyBody = 32 * 1024 * 1024;
core::Json parse_vendor_reply_json(std::string_view body);
std::optional<std::string> read_vendor_error_message(const core::Json& v);
std::string vendor_error_text(const core::Json& v);
core::Result<std::string> decode_audio_base64(std::string_view text);
std::string tts_mime_for_format(std::string_view format);

// ---- the call ----
// The client of the TTS proxy scope with the vendor's whole-request limit (the installed speech
// environment's, when it sets one).
core::Result<net::HttpClient> build_tts_http_client(int seconds);

// What a failure of the call begins with: sending it, reading its reply, parsing that.
struct ReplyWords {
  const char* send;
  const char* read;
  const char* parse;
};
std::string redirect_text(const char* send, int status);
// The shared handling of a JSON reply. A status outside 2xx names the vendor's message, or the
// body (as {"raw": ...} when it is no JSON); a redirect is never followed.
core::Result<core::Json> json_reply(const net::HttpClient& client, net::HttpRequest request, const ReplyWords& w,
                                    const core::CancelToken& cancel);
// A body read as it arrives: the pieces go to the sink only once the reply is a 2xx with an
// audio type; an error text is collected for the message instead.
core::Result<VendorAudio> streamed_audio(const net::HttpClient& client, net::StreamRequest request,
                                         const ReplyWords& w, const char* failed, std::string_view format,
                                         const AudioChunkSink* sink, const core::CancelToken& cancel);
// Audio a JSON reply carried in Base64, given to the sink whole; `empty_text` when it holds none.
core::Result<VendorAudio> decoded_audio(std::string_view b64, std::string format, const AudioChunkSink* sink,
                                        const char* empty_text);

}  // namespace speech
