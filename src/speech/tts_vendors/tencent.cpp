/*
 * Gets speech from Tencent Cloud with one POST to the root path, signed with TC3-HMAC-SHA256,
 * whose JSON reply holds either an error or the audio in Base64. tencent_request settles the
 * endpoint first, then builds the body and signs both, so host, body and timestamp must be sent
 * just as they were signed. tencent_audio then reads the reply and gives the sink its audio once
 * decoded. Request and reply code each derive the codec from the format, and the two must agree.
 */
#include "speech/tts_vendors/tencent.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/strings.hpp"

namespace speech {

std::string tencent_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://tts.tencentcloudapi.com/";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return std::string(kDefault);
  // This host and stream_ws paths do not take the signed POST built here, so the default address
  // replaces them.
  if (core::ascii_iequals(url->host, "tts.cloud.tencent.com") ||
      trim_slashes(url->path).find("stream_ws") != std::string::npos)
    return std::string(kDefault);
  // Only the origin is kept, because the signature is made for the path "/". An endpoint with the
  // path /v2 loses it.
  auto origin = endpoint_origin(*url);
  return origin ? fmt::format("{}/", *origin) : std::string(kDefault);
}

TencentSignature sign_tencent_tc3(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                                  std::string_view body, std::chrono::system_clock::time_point time) {
  // Cut to whole seconds once; the header value, the signed text and the scope date all come from
  // this number.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  const std::string timestamp = std::to_string(secs);
  // The scope date from the very second of the timestamp: two clock readings could straddle midnight.
  const std::string date = utc_format(std::chrono::system_clock::time_point(std::chrono::seconds(secs)), "%Y-%m-%d");
  const std::string canonical_headers = fmt::format("content-type:application/json; charset=utf-8\nhost:{}\n", host);
  const std::string signed_headers = "content-type;host";
  // The lines are method, path, empty query, headers, header names and body hash. The line break
  // that ends the headers makes the blank line before the names. The content type must match the
  // sent header to the letter, charset included.
  const std::string canonical_request =
      fmt::format("POST\n/\n\n{}\n{}\n{}", canonical_headers, signed_headers, core::sha256_hex(body));
  const std::string scope = fmt::format("{}/tts/tc3_request", date);
  const std::string to_sign = fmt::format("TC3-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope, core::sha256_hex(canonical_request));
  // The raw output of each HMAC is the key of the next, and only the final signature is in hex.
  // The date and service name must be those in the scope, so the derived key holds for one day and
  // one service.
  const std::string k_date = core::hmac_sha256(fmt::format("TC3{}", secret_key), date);
  const std::string k_service = core::hmac_sha256(k_date, "tts");
  const std::string k_signing = core::hmac_sha256(k_service, "tc3_request");
  const std::string signature = core::hmac_sha256_hex(k_signing, to_sign);
  return {fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", secret_id, scope,
                      signed_headers, signature),
          timestamp};
}

std::string tencent_tts_body(const EffectiveTtsParams& p, std::string_view session_id) {
  // Formats other than wav and pcm, so opus and ogg as well, are requested as mp3. tencent_audio
  // repeats this choice to label the audio and has to change along with it.
  const std::string codec = p.format == "wav" ? "wav" : p.format == "pcm" ? "pcm" : "mp3";
  auto voice_type = [&]() -> long long {
    std::string_view v = p.voice;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // An empty voice or one that is not a whole number, such as "abc" or "12a", falls back to
    // 101001, while "1001" is sent as 1001.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 101001;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    // strtoll needs a terminating null, which a string_view does not promise.
    const std::string text(v);
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE) return 101001;
    return n;
  }();
  // Normal speed 1.0 becomes 0, 1.5 becomes 1 and 3.0 becomes 4. Speeds from effective_tts_params
  // give about -1.8 to 4, so the clamp matters only for parameters made elsewhere.
  const float speed = std::clamp((p.speed - 1.0f) * 2.0f, -2.0f, 6.0f);
  // Volume 1.0 becomes 0, silence at 0.0 becomes -4 and 3.0 becomes 8.
  const float volume = std::clamp((p.volume - 1.0f) * 4.0f, -6.0f, 10.0f);
  // JSON has no NaN, so a null is written for it. Infinities have already been clamped to a bound
  // above.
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

namespace {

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
  // The Host that is signed and the address that is sent come from the same parsed URL.
  const std::string host = host_header(*url);
  const std::string body = tencent_tts_body(p, core::uuid_v4());
  // Signs the finished body; req.body must stay the same string, since its hash is in the
  // signature.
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
    // Looked for before Audio, so a reply that names an error fails even if it also holds audio.
    if (const core::Json* err = response->find("Error")) {
      // These stand in for a field that is missing or not a string, so the message keeps its
      // shape: an Error without a Code reads "Unknown - " and then its message.
      std::string code = "Unknown", message = "未知错误";
      if (err->is_object()) {
        if (const core::Json* c = err->find("Code"); c && c->is_string()) code = c->as_string();
        if (const core::Json* m = err->find("Message"); m && m->is_string()) message = m->as_string();
      }
      return core::fail(fmt::format("腾讯云 TTS 返回错误: {} - {}", code, message));
    }
    if (const core::Json* audio = response->find("Audio"); audio && audio->is_string()) {
      // The label follows the codec that was requested, not p.format: for "opus" the audio is mp3
      // and is passed on as such.
      const std::string codec = p.format == "wav" ? "wav" : p.format == "pcm" ? "pcm" : "mp3";
      return decoded_audio(audio->as_string(), codec, sink, "腾讯云 TTS 未返回音频数据");
    }
  }
  return core::fail("腾讯云响应缺少 Audio 字段");
}

}  // namespace

core::Result<VendorAudio> synthesize_tencent(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                             const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  // Credentials and endpoint are checked while the request is built, before a client exists.
  ZV_TRY(req, tencent_request(p, provider, creds));
  ZV_TRY(client, build_tts_http_client(35));
  ZV_TRY(doc, json_reply(*client, *req, {"腾讯云 TTS 请求失败", "读取腾讯云 TTS 响应失败", "解析腾讯云 TTS 响应失败"}, cancel));
  return tencent_audio(*doc, p, sink);
}

}  // namespace speech
