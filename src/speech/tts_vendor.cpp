#include "speech/tts_vendor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "net/http.hpp"
#include "net/stream.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "settings/proxy.hpp"

namespace speech {

ZV_RECORD(SynthesizeTtsRequest,
          req("text", &Self::text),
          opt("provider_id", &Self::provider_id),
          opt("voice", &Self::voice),
          opt("format", &Self::format),
          opt("sample_rate", &Self::sample_rate),
          opt("speed", &Self::speed),
          opt("pitch", &Self::pitch),
          opt("volume", &Self::volume),
          opt("retry_count", &Self::retry_count),
          opt("enable_fallback", &Self::enable_fallback),
          opt("fallback_provider_ids", &Self::fallback_provider_ids))

namespace {

constexpr std::size_t kMaxReplyBody = 32 * 1024 * 1024;

}  // namespace

SpeechTimeouts speech_timeouts() { return speech_env()->timeouts; }

core::Result<EffectiveTtsParams> effective_tts_params(const TtsProviderConfig& provider,
                                                      const SynthesizeTtsRequest& request) {
  EffectiveTtsParams p;
  p.text = std::string(core::trim(request.text));
  if (p.text.empty()) return core::fail("播报文本不能为空");
  auto voice = request.voice ? trimmed_non_empty(*request.voice) : std::nullopt;
  p.voice = voice ? *voice : provider.default_voice;
  std::string format = core::ascii_lower(core::trim(request.format ? *request.format : provider.default_format));
  p.format = (format == "opus" || format == "mp3" || format == "wav" || format == "pcm" || format == "ogg") ? format : "mp3";
  p.sample_rate = std::clamp<std::uint32_t>(request.sample_rate.value_or(provider.sample_rate), 8000, 48000);
  auto clampf = [](float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
  p.speed = clampf(request.speed.value_or(provider.speed), 0.1f, 3.0f);
  p.pitch = clampf(request.pitch.value_or(provider.pitch), 0.1f, 3.0f);
  p.volume = clampf(request.volume.value_or(provider.volume), 0.0f, 3.0f);
  return p;
}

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
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len && i + len <= s.size() && core::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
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

core::Json parse_vendor_reply_json(std::string_view body) {
  if (auto v = core::parse_json(body)) return std::move(*v);
  return core::Json::object({{"raw", core::Json(lossy_utf8(body))}});
}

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

namespace {

core::Result<net::HttpClient> build_tts_http_client(int seconds) {
  net::HttpClientBuilder builder;
  const auto shortened = speech_timeouts().vendor_http;
  builder.timeout(shortened.count() > 0 ? shortened : std::chrono::milliseconds(std::chrono::seconds(seconds)));
  auto with_proxy = settings::apply_proxy_settings(std::move(builder), settings::ProxyScope::tts);
  if (!with_proxy) return core::with_context(with_proxy.error(), "代理配置无效: {}");
  auto client = with_proxy->build();
  if (!client) return core::with_context(client.error(), "创建 HTTP 客户端失败");
  return client;
}

struct Words {
  const char* send;
  const char* read;
  const char* parse;
};

std::string redirect_text(const char* send, int status) {
  return fmt::format("{}: HTTP {}（不跟随重定向）", send, status);
}

// The shared handling of a JSON reply. A status outside 2xx names the vendor's message, or the
// body (as {"raw": ...} when it is no JSON); a redirect is never followed.
core::Result<core::Json> json_reply(const net::HttpClient& client, net::HttpRequest request, const Words& w,
                                    const core::CancelToken& cancel) {
  if (auto ok = check_outbound_url(request.url); !ok) return core::with_context(ok.error(), "{}: {}", w.send);
  request.max_body = kMaxReplyBody;
  auto resp = client.send(request, cancel);
  if (!resp) {
    if (resp.error().is_too_large()) return core::with_context(resp.error(), "{}", w.read);
    return core::with_context(resp.error(), "{}", w.send);
  }
  if (resp->status >= 300 && resp->status < 400) return core::fail(redirect_text(w.send, resp->status));
  if (resp->status < 200 || resp->status > 299)
    return core::fail(fmt::format("{}: {}", w.send, vendor_error_text(parse_vendor_reply_json(resp->body))));
  if (!core::is_valid_utf8(resp->body)) return core::fail_with_cause(w.read, "stream did not contain valid UTF-8");
  auto doc = core::parse_json(resp->body);
  if (!doc) return core::with_context(doc.error(), "{}", w.parse);
  return std::move(*doc);
}

bool visible_header(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A body read as it arrives: the pieces go to the sink only once the reply is a 2xx with an
// audio type; an error text is collected for the message instead.
core::Result<VendorAudio> streamed_audio(const net::HttpClient& client, net::StreamRequest request,
                                         const Words& w, const char* failed, std::string_view format,
                                         const AudioChunkSink* sink, const core::CancelToken& cancel) {
  if (auto ok = check_outbound_url(request.url); !ok) return core::with_context(ok.error(), "{}: {}", w.send);
  bool audio = false;
  std::string content_type;
  std::string buffer;
  const net::ResponseStart on_response = [&](int status, std::string_view ct) {
    content_type = visible_header(ct) ? std::string(ct) : std::string();
    audio = status >= 200 && status <= 299 && content_type.size() >= 6 && content_type.starts_with("audio/");
  };
  auto outcome = net::stream_request(client.options(), request, cancel, client.options().timeout,
                                     [&](std::string_view chunk) {
                                       if (chunk.empty()) return true;
                                       if (buffer.size() + chunk.size() > kMaxReplyBody) return false;
                                       buffer.append(chunk);
                                       if (audio && sink && *sink) (*sink)(chunk);
                                       return true;
                                     },
                                     on_response);
  using Kind = net::StreamOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Cancelled: return std::unexpected(core::Error(w.send, core::ErrorKind::cancelled, "已取消"));
    case Kind::SendFailed: return core::fail_with_cause(w.send, outcome.error);
    case Kind::IdleTimeout:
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
  std::string mime = tts_mime_for_format(format);
  return VendorAudio{std::move(*audio), std::move(format), std::move(mime)};
}

// The URL with the path replaced and query and fragment dropped.
std::string with_path(net::Url url, std::string path) {
  url.path = std::move(path);
  url.query.reset();
  url.fragment.reset();
  return url.serialize();
}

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

// The Host header as sent: with the port when the address names one.
std::string host_header(const net::Url& url) {
  return url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host;
}

std::string append_query(std::string url, const QueryPairs& pairs) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += net::form_encode(pairs);
  return url;
}

}  // namespace

// ---- endpoints ----

std::string aliyun_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/tts";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return std::string(kDefault);
  std::string path = trim_slashes(url->path);
  if (path.empty()) path = "/stream/v1/tts";
  else if (path.ends_with("/ws/v1")) path = fmt::format("{}/stream/v1/tts", path.substr(0, path.size() - 6));
  else if (path.ends_with("/stream/v1")) path = fmt::format("{}/tts", path);
  return with_path(*url, path);
}

std::string tencent_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://tts.tencentcloudapi.com/";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return std::string(kDefault);
  if (core::ascii_iequals(url->host, "tts.cloud.tencent.com") ||
      trim_slashes(url->path).find("stream_ws") != std::string::npos)
    return std::string(kDefault);
  auto origin = endpoint_origin(*url);
  return origin ? fmt::format("{}/", *origin) : std::string(kDefault);
}

std::string huawei_tts_endpoint(std::string_view endpoint, std::string_view region) {
  const std::string def = fmt::format("https://sis-ext.{}.myhuaweicloud.com", region);
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, def));
  if (!url || url->host.empty()) return def;
  return *endpoint_origin(*url);
}

std::string volcengine_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://openspeech.bytedance.com/api/v1/tts/ws_binary";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return "https://openspeech.bytedance.com/api/v1/tts";
  std::string path = trim_slashes(url->path);
  if (path.empty()) path = "/api/v1/tts";
  else if (path.ends_with("/ws_binary")) {
    path = path.substr(0, path.size() - 10);
    if (path.empty() || path == "/") path = "/api/v1/tts";
  }
  return with_path(*url, path);
}

std::string aliyun_token_url() {
  std::string url = speech_env()->token_services.aliyun;
  return url.empty() ? "https://nls-meta.cn-shanghai.aliyuncs.com/" : url;
}
std::string baidu_token_url() {
  std::string url = speech_env()->token_services.baidu;
  return url.empty() ? "https://aip.baidubce.com/oauth/2.0/token" : url;
}

// ---- signers ----

QueryPairs aliyun_token_params(std::string_view access_key_id, std::string_view access_key_secret,
                               std::string_view timestamp, std::string_view nonce) {
  QueryPairs params = {
      {"AccessKeyId", std::string(access_key_id)}, {"Action", "CreateToken"},  {"Format", "JSON"},
      {"RegionId", "cn-shanghai"},                 {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", std::string(nonce)},      {"SignatureVersion", "1.0"}, {"Timestamp", std::string(timestamp)},
      {"Version", "2019-02-28"},
  };
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical;
  for (const auto& [k, v] : params) {
    if (!canonical.empty()) canonical.push_back('&');
    canonical += net::percent_encode_component(k) + "=" + net::percent_encode_component(v);
  }
  const std::string to_sign = fmt::format("GET&%2F&{}", net::percent_encode_component(canonical));
  params.emplace_back("Signature", core::base64_encode(core::hmac_sha1(fmt::format("{}&", access_key_secret), to_sign)));
  return params;
}

TencentSignature sign_tencent_tc3(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                                  std::string_view body, std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::string timestamp = std::to_string(secs);
  // The scope date from the very second of the timestamp: two clock readings could straddle midnight.
  const std::string date = utc_format(std::chrono::system_clock::time_point(std::chrono::seconds(secs)), "%Y-%m-%d");
  const std::string canonical_headers = fmt::format("content-type:application/json; charset=utf-8\nhost:{}\n", host);
  const std::string signed_headers = "content-type;host";
  const std::string canonical_request =
      fmt::format("POST\n/\n\n{}\n{}\n{}", canonical_headers, signed_headers, core::sha256_hex(body));
  const std::string scope = fmt::format("{}/tts/tc3_request", date);
  const std::string to_sign = fmt::format("TC3-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, core::sha256_hex(canonical_request));
  const std::string k_date = core::hmac_sha256(fmt::format("TC3{}", secret_key), date);
  const std::string k_service = core::hmac_sha256(k_date, "tts");
  const std::string k_signing = core::hmac_sha256(k_service, "tc3_request");
  const std::string signature = core::hmac_sha256_hex(k_signing, to_sign);
  return {fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", secret_id, scope,
                      signed_headers, signature),
          timestamp};
}

HuaweiSignature sign_huawei_sdk_request(std::string_view path, std::string_view host, std::string_view body,
                                        std::string_view access_key, std::string_view secret_key,
                                        std::chrono::system_clock::time_point time) {
  const std::string timestamp = utc_format(time, "%Y%m%dT%H%M%SZ");
  const std::string canonical_headers =
      fmt::format("content-type:{}\nhost:{}\nx-sdk-date:{}\n", "application/json", host, timestamp);
  const std::string signed_headers = "content-type;host;x-sdk-date";
  std::string uri(path);
  if (!uri.ends_with('/')) uri.push_back('/');
  const std::string canonical_request =
      fmt::format("{}\n{}\n\n{}\n{}\n{}", "POST", uri, canonical_headers, signed_headers, core::sha256_hex(body));
  const std::string to_sign = fmt::format("SDK-HMAC-SHA256\n{}\n{}", timestamp, core::sha256_hex(canonical_request));
  const std::string signature = core::hmac_sha256_hex(secret_key, to_sign);
  return {timestamp, fmt::format("SDK-HMAC-SHA256 Access={}, SignedHeaders={}, Signature={}", access_key,
                                 signed_headers, signature)};
}

core::Result<std::string> xfyun_signed_url(std::string_view api_key, std::string_view api_secret,
                                           std::string_view endpoint, std::chrono::system_clock::time_point time) {
  auto url = net::parse_url(core::trim(endpoint));
  if (!url) return core::with_context(url.error(), "讯飞 Endpoint 无效");
  if (url->host.empty()) return core::fail("讯飞 Endpoint 缺少 host");
  const std::string& host = url->host;
  const std::string path = url->path.empty() ? "/v2/tts" : url->path;
  const std::string date = utc_format(time, "%a, %d %b %Y %H:%M:%S GMT");
  const std::string origin = fmt::format("host: {}\ndate: {}\nGET {} HTTP/1.1", host, date, path);
  const std::string signature = core::base64_encode(core::hmac_sha256(api_secret, origin));
  const std::string auth_origin = fmt::format(
      R"(api_key="{}", algorithm="hmac-sha256", headers="host date request-line", signature="{}")", api_key, signature);
  const std::string authorization = core::base64_encode(auth_origin);
  const QueryPairs pairs = {{"authorization", authorization}, {"date", date}, {"host", host}};
  std::string query = url->query.value_or("");
  if (!query.empty()) query.push_back('&');
  query += net::form_encode(pairs);
  url->query = query;
  return url->serialize();
}

// ---- bodies ----

std::string tencent_tts_body(const EffectiveTtsParams& p, std::string_view session_id) {
  const std::string codec = p.format == "wav" ? "wav" : p.format == "pcm" ? "pcm" : "mp3";
  auto voice_type = [&]() -> long long {
    std::string_view v = p.voice;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 101001;
    errno = 0;
    char* end = nullptr;
    const std::string text(v);
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return 101001;
    return n;
  }();
  const float speed = std::clamp((p.speed - 1.0f) * 2.0f, -2.0f, 6.0f);
  const float volume = std::clamp((p.volume - 1.0f) * 4.0f, -6.0f, 10.0f);
  auto num = [](float f) { return std::isfinite(f) ? core::Json(static_cast<double>(f)) : core::Json(nullptr); };
  return sorted_json(core::Json::object({{"Codec", core::Json(codec)},
                                         {"ModelType", core::Json(1)},
                                         {"PrimaryLanguage", core::Json(1)},
                                         {"SampleRate", core::Json(p.sample_rate)},
                                         {"SessionId", core::Json(session_id)},
                                         {"Speed", num(speed)},
                                         {"Text", core::Json(p.text)},
                                         {"VoiceType", core::Json(voice_type)},
                                         {"Volume", num(volume)}}));
}

std::string huawei_tts_body(const EffectiveTtsParams& p) {
  return sorted_json(core::Json::object(
      {{"config", core::Json::object({{"audio_format", core::Json(p.format)},
                                      {"pitch", core::Json(round_i32((static_cast<double>(p.pitch) - 1.0) * 100.0))},
                                      {"property", core::Json(p.voice)},
                                      {"sample_rate", core::Json(std::to_string(p.sample_rate))},
                                      {"speed", core::Json(round_i32((static_cast<double>(p.speed) - 1.0) * 100.0))},
                                      {"volume", core::Json(clamp_i32(round_i32(p.volume * 50.0), 0, 100))}})},
       {"text", core::Json(p.text)}}));
}

std::string volcengine_tts_body(const EffectiveTtsParams& p, std::string_view app_id, std::string_view token,
                                std::string_view cluster, std::string_view reqid) {
  auto num = [](float f) { return std::isfinite(f) ? core::Json(static_cast<double>(f)) : core::Json(nullptr); };
  return sorted_json(core::Json::object(
      {{"app", core::Json::object({{"appid", core::Json(app_id)}, {"cluster", core::Json(cluster)}, {"token", core::Json(token)}})},
       {"audio", core::Json::object({{"encoding", core::Json(p.format)},
                                     {"pitch_ratio", num(p.pitch)},
                                     {"rate", core::Json(p.sample_rate)},
                                     {"speed_ratio", num(p.speed)},
                                     {"voice_type", core::Json(p.voice)},
                                     {"volume_ratio", num(p.volume)}})},
       {"request", core::Json::object({{"operation", core::Json("query")},
                                       {"reqid", core::Json(reqid)},
                                       {"text", core::Json(p.text)},
                                       {"text_type", core::Json("plain")}})},
       {"user", core::Json::object({{"uid", core::Json("zelvik-work")}})}}));
}

std::string xfyun_tts_frame(const EffectiveTtsParams& p, std::string_view app_id) {
  auto scaled = [](float v) { return core::Json(clamp_i32(round_i32(v * 50.0), 0, 100)); };
  return sorted_json(core::Json::object(
      {{"business", core::Json::object({{"aue", core::Json(p.format == "pcm" ? "raw" : "lame")},
                                        {"auf", core::Json(fmt::format("audio/L16;rate={}", p.sample_rate))},
                                        {"pitch", scaled(p.pitch)},
                                        {"speed", scaled(p.speed)},
                                        {"tte", core::Json("utf8")},
                                        {"vcn", core::Json(p.voice)},
                                        {"volume", scaled(p.volume)}})},
       {"common", core::Json::object({{"app_id", core::Json(app_id)}})},
       {"data", core::Json::object({{"status", core::Json(2)}, {"text", core::Json(core::base64_encode(p.text))}})}}));
}

QueryPairs aliyun_tts_query(const EffectiveTtsParams& p, std::string_view app_key, std::string_view token) {
  return {{"appkey", std::string(app_key)},
          {"token", std::string(token)},
          {"text", p.text},
          {"voice", p.voice},
          {"format", p.format},
          {"sample_rate", std::to_string(p.sample_rate)},
          {"speech_rate", std::to_string(round_i32((static_cast<double>(p.speed) - 1.0) * 100.0))},
          {"pitch_rate", std::to_string(round_i32((static_cast<double>(p.pitch) - 1.0) * 100.0))},
          {"volume", std::to_string(clamp_i32(round_i32(p.volume * 50.0), 0, 100))}};
}

QueryPairs baidu_tts_form(const EffectiveTtsParams& p, std::string_view token, std::string_view cuid) {
  auto scaled = [](float v) { return std::to_string(clamp_i32(round_i32(v * 5.0), 0, 15)); };
  long long per = 0;
  {
    std::string_view v = p.voice;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const long long n = std::stoll(std::string(v));
      if (n >= INT32_MIN && n <= INT32_MAX) per = n;
    }
  }
  return {{"tex", p.text},
          {"tok", std::string(token)},
          {"cuid", std::string(cuid)},
          {"ctp", "1"},
          {"lan", "zh"},
          {"spd", scaled(p.speed)},
          {"pit", scaled(p.pitch)},
          {"vol", scaled(p.volume)},
          {"per", std::to_string(per)},
          {"aue", p.format}};
}

// ---- vendor clients ----

namespace {

// The credential field, trimmed, or `fallback` when it is absent or blank.
std::string credential_or(const TextMap& creds, std::string_view key, std::string_view fallback) {
  auto it = creds.find(std::string(key));
  std::string value = it == creds.end() ? "" : std::string(core::trim(it->second));
  return value.empty() ? std::string(fallback) : value;
}

core::Result<std::string> fetch_aliyun_token(std::string_view id, std::string_view secret, const core::CancelToken& cancel) {
  const auto now = core::clock().now();
  const auto params = aliyun_token_params(id, secret, utc_format(now, "%Y-%m-%dT%H:%M:%SZ"), core::uuid_v4());
  ZV_TRY(client, build_tts_http_client(20));
  net::HttpRequest req;
  req.method = "GET";
  req.url = append_query(aliyun_token_url(), params);
  ZV_TRY(doc, json_reply(*client, req, {"阿里云 Token 请求失败", "读取阿里云 Token 响应失败", "解析阿里云 Token 响应失败"}, cancel));
  if (doc->is_object()) {
    if (const core::Json* t = doc->find("Token"); t && t->is_object()) {
      if (const core::Json* idv = t->find("Id"); idv && idv->is_string()) return idv->as_string();
    }
  }
  return core::fail("阿里云 Token 响应缺少 Token.Id");
}

core::Result<VendorAudio> synthesize_aliyun(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                            const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(app_key, require_credential_field(creds, "app_key"));
  std::string token = credential_or(creds, "token", "");
  if (token.empty()) {
    ZV_TRY(id, require_credential_field(creds, "access_key_id"));
    ZV_TRY(secret, require_credential_field(creds, "access_key_secret"));
    ZV_TRY(fetched, fetch_aliyun_token(*id, *secret, cancel));
    token = std::move(*fetched);
  }
  ZV_TRY(client, build_tts_http_client(35));
  net::StreamRequest req;
  req.url = append_query(aliyun_tts_endpoint(provider.endpoint), aliyun_tts_query(p, *app_key, token));
  return streamed_audio(*client, std::move(req), {"阿里云 TTS 请求失败", "读取阿里云 TTS 响应失败", ""}, "阿里云 TTS 合成失败",
                        p.format, sink, cancel);
}

// The TextToVoice call, signed (TC3) for the Host it goes to.
core::Result<net::HttpRequest> tencent_request(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                               const TextMap& creds) {
  ZV_TRY(secret_id, require_credential_field(creds, "secret_id"));
  ZV_TRY(secret_key, require_credential_field(creds, "secret_key"));
  ZV_TRY(app_id, require_credential_field(creds, "app_id"));
  const std::string region = credential_or(creds, "region", "ap-beijing");
  const std::string endpoint = tencent_tts_endpoint(provider.endpoint);
  auto url = net::parse_url(endpoint);
  if (!url) return core::with_context(url.error(), "腾讯云 Endpoint 无效");
  if (url->host.empty()) return core::fail("腾讯云 Endpoint 缺少 host");
  const std::string host = host_header(*url);
  const std::string body = tencent_tts_body(p, core::uuid_v4());
  const auto sig = sign_tencent_tc3(*secret_id, *secret_key, host, body, core::clock().now());
  net::HttpRequest req;
  req.method = "POST";
  req.url = url->serialize();
  req.headers = {{"Content-Type", "application/json; charset=utf-8"},
                 {"Host", host},
                 {"X-TC-Action", "TextToVoice"},
                 {"X-TC-Version", "2019-08-23"},
                 {"X-TC-Region", region},
                 {"X-TC-Timestamp", sig.timestamp},
                 {"Authorization", sig.authorization}};
  req.body = body;
  return req;
}

// The audio of a TextToVoice reply, or the error it names.
core::Result<VendorAudio> tencent_audio(const core::Json& doc, const EffectiveTtsParams& p, const AudioChunkSink* sink) {
  const core::Json* response = doc.is_object() ? doc.find("Response") : nullptr;
  if (response && response->is_object()) {
    if (const core::Json* err = response->find("Error")) {
      std::string code = "Unknown", message = "未知错误";
      if (err->is_object()) {
        if (const core::Json* c = err->find("Code"); c && c->is_string()) code = c->as_string();
        if (const core::Json* m = err->find("Message"); m && m->is_string()) message = m->as_string();
      }
      return core::fail(fmt::format("腾讯云 TTS 返回错误: {} - {}", code, message));
    }
    if (const core::Json* audio = response->find("Audio"); audio && audio->is_string()) {
      const std::string codec = p.format == "wav" ? "wav" : p.format == "pcm" ? "pcm" : "mp3";
      return decoded_audio(audio->as_string(), codec, sink, "腾讯云 TTS 未返回音频数据");
    }
  }
  return core::fail("腾讯云响应缺少 Audio 字段");
}

core::Result<VendorAudio> synthesize_tencent(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                             const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(req, tencent_request(p, provider, creds));
  ZV_TRY(client, build_tts_http_client(35));
  ZV_TRY(doc, json_reply(*client, *req, {"腾讯云 TTS 请求失败", "读取腾讯云 TTS 响应失败", "解析腾讯云 TTS 响应失败"}, cancel));
  return tencent_audio(*doc, p, sink);
}

// The TTS call of the project, signed (SDK-HMAC-SHA256) for the Host it goes to.
core::Result<net::HttpRequest> huawei_request(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                              const TextMap& creds) {
  ZV_TRY(ak, require_credential_field(creds, "access_key"));
  ZV_TRY(sk, require_credential_field(creds, "secret_key"));
  ZV_TRY(project, require_credential_field(creds, "project_id"));
  ZV_TRY(region, require_credential_field(creds, "region"));
  const std::string base = huawei_tts_endpoint(provider.endpoint, *region);
  auto url = net::parse_url(base);
  if (!url) return core::with_context(url.error(), "华为云 Endpoint 无效");
  if (url->host.empty()) return core::fail("华为云 Endpoint 缺少 host");
  // The project id becomes one path segment whatever it holds.
  const std::string path = fmt::format("/v1/{}/tts", net::percent_encode_component(*project));
  const std::string host = host_header(*url);
  const std::string body = huawei_tts_body(p);
  const auto sig = sign_huawei_sdk_request(path, host, body, *ak, *sk, core::clock().now());
  net::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}{}", trim_slashes(base), path);
  req.headers = {{"Content-Type", "application/json"}, {"Host", host}, {"X-Sdk-Date", sig.date}, {"Authorization", sig.authorization}};
  req.body = body;
  return req;
}

core::Result<VendorAudio> synthesize_huawei(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                            const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(req, huawei_request(p, provider, creds));
  ZV_TRY(client, build_tts_http_client(35));
  ZV_TRY(doc, json_reply(*client, *req, {"华为云 TTS 请求失败", "读取华为云 TTS 响应失败", "解析华为云 TTS 响应失败"}, cancel));
  if (doc->is_object()) {
    const core::Json* result = doc->find("result");
    const core::Json* data = result && result->is_object() ? result->find("data") : nullptr;
    if (!data || !data->is_string()) data = doc->find("data");
    if (data && data->is_string()) return decoded_audio(data->as_string(), p.format, sink, "华为云 TTS 未返回音频数据");
  }
  return core::fail("华为云响应缺少音频字段");
}

core::Result<VendorAudio> synthesize_volcengine(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                                const TextMap& creds, const AudioChunkSink* sink,
                                                const core::CancelToken& cancel) {
  ZV_TRY(app_id, require_credential_field(creds, "app_id"));
  ZV_TRY(token, require_credential_field(creds, "access_token"));
  const std::string cluster = credential_or(creds, "cluster", "volcano_tts");
  ZV_TRY(client, build_tts_http_client(35));
  net::HttpRequest req;
  req.method = "POST";
  req.url = volcengine_tts_endpoint(provider.endpoint);
  req.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"Content-Type", "application/json"}};
  req.body = volcengine_tts_body(p, *app_id, *token, cluster, core::uuid_v4());
  ZV_TRY(doc, json_reply(*client, req, {"火山引擎 TTS 请求失败", "读取火山引擎 TTS 响应失败", "解析火山引擎 TTS 响应失败"}, cancel));
  if (!doc->is_object()) return core::fail("火山引擎响应缺少音频字段");
  if (const core::Json* code = doc->find("code"); code && code->is_integer() && !(code->type() == core::Json::Type::UInt && code->as_uint() == 0)) {
    const core::Json* m = doc->find("message");
    return core::fail(fmt::format("火山引擎 TTS 返回错误: {}", m && m->is_string() ? m->as_string() : std::string("未知错误")));
  }
  const core::Json* data = doc->find("data");
  if (data && data->is_object()) data = data->find("audio");
  if (data && data->is_string()) return decoded_audio(data->as_string(), p.format, sink, "火山引擎 TTS 未返回音频数据");
  return core::fail("火山引擎响应缺少音频字段");
}

// The token of the service's reply, or the error it names (its JSON read whatever the status, as
// the service answers errors with a body of its own).
core::Result<std::string> baidu_token_of(const net::HttpResponse& resp) {
  if (resp.status >= 300 && resp.status < 400) return core::fail(redirect_text("百度 Token 请求失败", resp.status));
  auto doc = core::parse_json(resp.body);
  if (!doc) {
    if (resp.status < 200 || resp.status > 299)
      return core::fail(fmt::format("百度 Token 请求失败: {}", vendor_error_text(parse_vendor_reply_json(resp.body))));
    return core::with_context(doc.error(), "解析百度 Token 响应失败");
  }
  if (resp.status < 200 || resp.status > 299)
    return core::fail(fmt::format("百度 Token 请求失败: {}", vendor_error_text(*doc)));
  if (doc->is_object()) {
    if (const core::Json* t = doc->find("access_token"); t && t->is_string() && !core::trim(t->as_string()).empty())
      return t->as_string();
  }
  return core::fail("百度 Token 响应缺少 access_token");
}

core::Result<std::string> fetch_baidu_token(const net::HttpClient& client, std::string_view api_key,
                                            std::string_view secret_key, const core::CancelToken& cancel) {
  // The secret travels in the body, not in the address: addresses end up in proxy and server logs.
  net::HttpRequest req;
  req.method = "POST";
  req.url = baidu_token_url();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::form_encode({{"grant_type", "client_credentials"},
                        {"client_id", std::string(api_key)},
                        {"client_secret", std::string(secret_key)}});
  if (auto ok = check_outbound_url(req.url); !ok) return core::with_context(ok.error(), "百度 Token 请求失败: {}");
  req.max_body = kMaxReplyBody;
  auto resp = client.send(req, cancel);
  if (!resp) return core::with_context(resp.error(), "百度 Token 请求失败");
  return baidu_token_of(*resp);
}

core::Result<VendorAudio> synthesize_baidu(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                           const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(api_key, require_credential_field(creds, "api_key"));
  ZV_TRY(secret_key, require_credential_field(creds, "secret_key"));
  const std::string cuid = credential_or(creds, "cuid", "zelvik-work");
  ZV_TRY(client, build_tts_http_client(35));
  ZV_TRY(token, fetch_baidu_token(*client, *api_key, *secret_key, cancel));
  net::StreamRequest req;
  req.url = parse_endpoint_scheme(provider.endpoint, "https://tsn.baidu.com/text2audio");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::form_encode(baidu_tts_form(p, *token, cuid));
  return streamed_audio(*client, std::move(req), {"百度 TTS 请求失败", "读取百度 TTS 响应失败", ""}, "百度 TTS 合成失败", p.format,
                        sink, cancel);
}

// One frame of the service's answer: its audio added to `audio`; true while more frames follow.
core::Result<bool> take_xfyun_frame(std::string_view text, std::string& audio) {
  auto doc = core::parse_json(text);
  if (!doc) return core::with_context(doc.error(), "解析讯飞 TTS 响应失败");
  const core::Json* code = doc->is_object() ? doc->find("code") : nullptr;
  if (!code || !code->is_integer() || code->as_int() != 0 || code->type() == core::Json::Type::Int) {
    const core::Json* m = doc->is_object() ? doc->find("message") : nullptr;
    return core::fail(fmt::format("讯飞 TTS 返回错误: {}", m && m->is_string() ? m->as_string() : std::string("未知错误")));
  }
  const core::Json* data = doc->find("data");
  if (!data || !data->is_object()) return false;
  if (const core::Json* piece = data->find("audio"); piece && piece->is_string() && !piece->as_string().empty()) {
    ZV_TRY(bytes, decode_audio_base64(piece->as_string()));
    audio = std::move(*bytes);
  }
  // status 2 is the last frame; a frame without one ends the answer too.
  const core::Json* status = data->find("status");
  return status && status->is_integer() && !(status->type() == core::Json::Type::UInt && status->as_uint() == 2);
}

// The audio of the service's frames until its last one (or the socket's close), each piece to the
// sink as it comes; every read bounded by what is left of the whole call's time.
core::Result<std::string> collect_xfyun_audio(net::WebSocket& socket, std::chrono::steady_clock::time_point deadline,
                                              const std::string& timeout_text, const AudioChunkSink* sink,
                                              const core::CancelToken& cancel) {
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  std::string buffer;
  auto take = [&](std::string bytes) {
    if (bytes.empty()) return;
    if (sink && *sink) (*sink)(bytes);
    buffer += bytes;
  };
  for (;;) {
    auto msg = socket.read(cancel, left());
    if (!msg) {
      if (msg.error().is_closed()) break;
      if (msg.error().is_timeout()) return core::fail(timeout_text);
      return core::with_context(msg.error(), "读取讯飞 TTS 响应失败");
    }
    if (msg->kind == net::WsMessage::Kind::Close) break;
    if (msg->kind == net::WsMessage::Kind::Binary) {
      take(std::move(msg->data));
      continue;
    }
    std::string audio;
    ZV_TRY(more, take_xfyun_frame(msg->data, audio));
    take(std::move(audio));
    if (!*more) break;
  }
  return buffer;
}

core::Result<VendorAudio> synthesize_xfyun(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                           const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(app_id, require_credential_field(creds, "app_id"));
  ZV_TRY(api_key, require_credential_field(creds, "api_key"));
  ZV_TRY(api_secret, require_credential_field(creds, "api_secret"));
  std::string endpoint(core::trim(provider.endpoint));
  if (endpoint.empty()) endpoint = "wss://tts-api.xfyun.cn/v2/tts";
  ZV_TRY(signed_url, xfyun_signed_url(*api_key, *api_secret, endpoint, core::clock().now()));
  if (auto ok = check_outbound_url(*signed_url); !ok)
    return core::with_context(ok.error(), "连接讯飞 TTS WebSocket 失败: {}");
  const auto total = speech_timeouts().xfyun_total;
  const auto deadline = std::chrono::steady_clock::now() + total;
  const std::string timeout_text = fmt::format("讯飞 TTS 超时（{} 秒）", (total.count() + 999) / 1000);
  net::WsOptions options;
  options.connect_timeout = total;
  auto socket = net::WebSocket::connect(*signed_url, options, cancel);
  if (!socket) {
    if (socket.error().is_timeout()) return core::fail(timeout_text);
    return core::with_context(socket.error(), "连接讯飞 TTS WebSocket 失败");
  }
  if (auto sent = (*socket)->send_text(xfyun_tts_frame(p, *app_id)); !sent)
    return core::with_context(sent.error(), "发送讯飞 TTS 请求失败");
  ZV_TRY(buffer, collect_xfyun_audio(**socket, deadline, timeout_text, sink, cancel));
  if (buffer->empty()) return core::fail("讯飞 TTS 未返回音频数据");
  const std::string format = p.format == "pcm" ? "pcm" : "mp3";
  return VendorAudio{std::move(*buffer), format, tts_mime_for_format(format)};
}

}  // namespace

core::Result<VendorAudio> synthesize_with_vendor(const TtsProviderConfig& provider, const TextMap& credentials,
                                                 const SynthesizeTtsRequest& request, const AudioChunkSink* sink,
                                                 const core::CancelToken& cancel) {
  ZV_TRY(p, effective_tts_params(provider, request));
  switch (provider.provider) {
    case TtsVendor::aliyun: return synthesize_aliyun(*p, provider, credentials, sink, cancel);
    case TtsVendor::tencent: return synthesize_tencent(*p, provider, credentials, sink, cancel);
    case TtsVendor::xfyun: return synthesize_xfyun(*p, provider, credentials, sink, cancel);
    case TtsVendor::huawei: return synthesize_huawei(*p, provider, credentials, sink, cancel);
    case TtsVendor::volcengine: return synthesize_volcengine(*p, provider, credentials, sink, cancel);
    case TtsVendor::baidu: return synthesize_baidu(*p, provider, credentials, sink, cancel);
  }
  return core::fail("未知的 TTS 服务商");
}

}  // namespace speech
