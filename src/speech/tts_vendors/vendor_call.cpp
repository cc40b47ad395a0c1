/*
 * Shapes credentials and endpoint texts for speech vendors, makes the HTTP call and turns the
 * reply into audio or one readable error. A client from build_tts_http_client goes either to
 * json_reply, whose document can carry Base64 for decoded_audio, or to streamed_audio, which
 * passes pieces on as they arrive. Both check the outbound URL first, cap the body at
 * kMaxReplyBody and word an error status with vendor_error_text.
 */
#include "speech/tts_vendors/vendor_call.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "settings/proxy.hpp"
#include "speech/env.hpp"

namespace speech {

// An absent field and one holding just whitespace fail alike; otherwise the value comes back
// trimmed.
core::Result<std::string> require_credential_field(const TextMap& credentials, std::string_view key) {
  auto it = credentials.find(std::string(key));
  if (it == credentials.end() || core::trim(it->second).empty()) return core::fail(fmt::format("缺少认证字段: {}", key));
  return std::string(core::trim(it->second));
}

std::string parse_endpoint_scheme(std::string_view endpoint, std::string_view default_url) {
  std::string_view e = core::trim(endpoint);
  if (e.starts_with("http://") || e.starts_with("https://")) return std::string(e);
  if (e.starts_with("ws://")) return "http://" + std::string(e.substr(5));
  if (e.starts_with("wss://")) return "https://" + std::string(e.substr(6));
  return std::string(default_url);
}

namespace {

// U+FFFD for every byte that does not start a valid UTF-8 sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xE4 gives 3, a continuation byte such as 0x80 gives 0. The
    // bounds test below rejects a sequence cut off at the end of the text.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= s.size() && core::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the claimed length, so text after a broken lead byte survives: 0xE4
      // then "A" gives U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

std::optional<std::string> nonblank_string(const core::Json& o, std::string_view key) {
  const core::Json* v = o.find(key);
  if (v && v->is_string() && !core::trim(v->as_string()).empty()) return v->as_string();
  return std::nullopt;
}

}  // namespace

// A body that is no JSON still yields an object, so vendor_error_text can print it; lossy_utf8
// keeps invalid bytes out of the JSON string.
core::Json parse_vendor_reply_json(std::string_view body) {
  if (auto v = core::parse_json(body)) return std::move(*v);
  return core::Json::object({{"raw", core::Json(lossy_utf8(body))}});
}

// The first match wins, in the order written. {"msg":" ","error":{"code":"E1"}} gives "E1": the
// blank msg is passed over and error has no message. A numeric code is not taken.
std::optional<std::string> read_vendor_error_message(const core::Json& v) {
  if (!v.is_object()) return std::nullopt;
  if (auto m = nonblank_string(v, "message")) return m;
  if (auto m = nonblank_string(v, "msg")) return m;
  if (const core::Json* e = v.find("error"); e && e->is_object()) {
    if (const core::Json* m = e->find("message"); m && m->is_string()) return m->as_string();
    if (const core::Json* c = e->find("code"); c && c->is_string()) return c->as_string();
  }
  if (auto m = nonblank_string(v, "error_msg")) return m;
  return std::nullopt;
}

std::string vendor_error_text(const core::Json& v) {
  if (auto m = read_vendor_error_message(v)) return *m;
  return v.dump();
}

core::Result<std::string> decode_audio_base64(std::string_view text) {
  auto bytes = core::base64_decode(text);
  if (!bytes) return core::with_context(bytes.error(), "音频 Base64 解码失败");
  return std::move(*bytes);
}

std::string tts_mime_for_format(std::string_view format) {
  if (format == "opus" || format == "ogg") return "audio/ogg";
  if (format == "wav") return "audio/wav";
  if (format == "pcm") return "audio/L16";
  return "audio/mpeg";
}

std::string credential_or(const TextMap& creds, std::string_view key, std::string_view fallback) {
  auto it = creds.find(std::string(key));
  std::string value = it == creds.end() ? "" : std::string(core::trim(it->second));
  return value.empty() ? std::string(fallback) : value;
}

core::Result<net::HttpClient> build_tts_http_client(int seconds) {
  net::HttpClientBuilder builder;
  // A positive limit from the speech environment overrides the vendor's own seconds; zero or less
  // leaves them in force.
  const auto shortened = speech_timeouts().vendor_http;
  builder.timeout(shortened.count() > 0 ? shortened : std::chrono::milliseconds(std::chrono::seconds(seconds)));
  auto with_proxy = settings::apply_proxy_settings(std::move(builder), settings::ProxyScope::tts);
  if (!with_proxy) return core::with_context(with_proxy.error(), "代理配置无效: {}");
  auto client = with_proxy->build();
  if (!client) return core::with_context(client.error(), "创建 HTTP 客户端失败");
  return client;
}

std::string redirect_text(const char* send, int status) {
  return fmt::format("{}: HTTP {}（不跟随重定向）", send, status);
}

core::Result<core::Json> json_reply(const net::HttpClient& client, net::HttpRequest request, const ReplyWords& w,
                                    const core::CancelToken& cancel) {
  if (auto ok = check_outbound_url(request.url); !ok) return core::with_context(ok.error(), "{}: {}", w.send);
  request.max_body = kMaxReplyBody;
  auto resp = client.send(request, cancel);
  if (!resp) {
    // An oversized body means a reply was already arriving, so the message uses the reading words,
    // not the sending ones.
    if (resp.error().is_too_large()) return core::with_context(resp.error(), "{}", w.read);
    return core::with_context(resp.error(), "{}", w.send);
  }
  if (resp->status >= 300 && resp->status < 400) return core::fail(redirect_text(w.send, resp->status));
  if (resp->status < 200 || resp->status > 299)
    return core::fail(fmt::format("{}: {}", w.send, vendor_error_text(parse_vendor_reply_json(resp->body))));
  // Checked before parsing, so bad bytes in a 2xx reply count as a reading failure, not a parsing
  // one.
  if (!core::is_valid_utf8(resp->body)) return core::fail_with_cause(w.read, "stream did not contain valid UTF-8");
  auto doc = core::parse_json(resp->body);
  if (!doc) return core::with_context(doc.error(), "{}", w.parse);
  return std::move(*doc);
}

namespace {

// Accepts tab and 0x20 to 0x7e. A Content-Type with other bytes is treated as empty by
// streamed_audio, so that reply does not count as audio.
bool visible_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

core::Result<VendorAudio> streamed_audio(const net::HttpClient& client, net::StreamRequest request,
                                         const ReplyWords& w, const char* failed, std::string_view format,
                                         const AudioChunkSink* sink, const core::CancelToken& cancel) {
  if (auto ok = check_outbound_url(request.url); !ok) return core::with_context(ok.error(), "{}: {}", w.send);
  bool audio = false;
  std::string content_type;
  std::string buffer;
  const net::ResponseStart on_response = [&](int status, std::string_view ct) {
    content_type = visible_header(ct) ? std::string(ct) : std::string();
    // The sink stays untouched unless this turns true, so a JSON error sent with status 200 is
    // only collected in buffer for the message.
    audio = status >= 200 && status <= 299 && content_type.size() >= 6 && content_type.starts_with("audio/");
  };
  auto outcome = net::stream_request(client.options(), request, cancel, client.options().timeout,
                                     [&](std::string_view chunk) {
                                       if (chunk.empty()) return true;
                                       // Tested before the append, so buffer never passes the
                                       // limit and the oversized piece does not reach the sink.
                                       // The false return is what Stopped reports below.
                                       if (buffer.size() + chunk.size() > kMaxReplyBody) return false;
                                       buffer.append(chunk);
                                       // A piece handed over here cannot be taken back: if the
                                       // read fails later, the caller gets an error although the
                                       // sink holds the start of the audio.
                                       if (audio && sink && *sink) (*sink)(chunk);
                                       return true;
                                     },
                                     on_response);
  using Kind = net::StreamOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Cancelled: return std::unexpected(core::Error(w.send, core::ErrorKind::cancelled, "已取消"));
    case Kind::SendFailed: return core::fail_with_cause(w.send, outcome.error);
    case Kind::IdleTimeout:
      // Rounds milliseconds up to whole seconds: 1500 gives (1500 + 999) / 1000 = 2, and 200 gives
      // 1 rather than 0.
      return core::fail_with_cause(w.send, fmt::format("{} 秒内没有响应", (client.options().timeout.count() + 999) / 1000));
    case Kind::ReadFailed: return core::fail_with_cause(w.read, outcome.error);
    case Kind::Stopped: return core::fail_with_cause(w.read, "响应体过大");
    case Kind::ErrorStatus:
      if (outcome.status >= 300 && outcome.status < 400) return core::fail(redirect_text(w.send, outcome.status));
      return core::fail(fmt::format("{}: {}", failed, vendor_error_text(parse_vendor_reply_json(outcome.error_body))));
    case Kind::Ended: break;
  }
  if (!audio) return core::fail(fmt::format("{}: {}", failed, vendor_error_text(parse_vendor_reply_json(buffer))));
  if (buffer.empty()) return core::fail(fmt::format("{}: 未返回音频数据", failed));
  return VendorAudio{std::move(buffer), std::string(format), content_type};
}

core::Result<VendorAudio> decoded_audio(std::string_view b64, std::string format, const AudioChunkSink* sink,
                                        const char* empty_text) {
  ZV_TRY(audio, decode_audio_base64(b64));
  if (audio->empty()) return core::fail(empty_text);
  if (sink && *sink) (*sink)(*audio);
  // Worked out before the return statement, which moves format away.
  std::string mime = tts_mime_for_format(format);
  return VendorAudio{std::move(*audio), std::move(format), std::move(mime)};
}

std::string with_path(net::Url url, std::string path) {
  url.path = std::move(path);
  url.query.reset();
  url.fragment.reset();
  return url.serialize();
}

// "/a//" gives "/a", and "/" gives an empty string, which a caller can test as having no path.
std::string trim_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> endpoint_origin(const net::Url& url) {
  if (url.host.empty()) return std::nullopt;
  std::string out = url.scheme + "://" + url.host;
  if (url.port) out += fmt::format(":{}", *url.port);
  return out;
}

std::string host_header(const net::Url& url) {
  return url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host;
}

std::string append_query(std::string url, const QueryPairs& pairs) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += net::form_encode(pairs);
  return url;
}

}  // namespace speech
