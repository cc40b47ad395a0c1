/*
 * Gets speech from Huawei Cloud with one signed POST whose JSON reply holds the audio in Base64.
 * huawei_request builds address, body and signature together, because the signature covers the
 * path, the Host, the date and a hash of the body. The same strings must therefore be signed and
 * sent. The sink gets its audio only after the whole reply has been read and decoded.
 */
#include "speech/tts_vendors/huawei.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/digest.hpp"

namespace speech {

std::string huawei_tts_endpoint(std::string_view endpoint, std::string_view region) {
  const std::string def = fmt::format("https://sis-ext.{}.myhuaweicloud.com", region);
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, def));
  // An endpoint that cannot be parsed or has no host gives the region's own address. This test
  // must stay ahead of the next line, which dereferences the origin without checking it.
  if (!url || url->host.empty()) return def;
  return *endpoint_origin(*url);
}

HuaweiSignature sign_huawei_sdk_request(std::string_view path, std::string_view host, std::string_view body,
                                        std::string_view access_key, std::string_view secret_key,
                                        std::chrono::system_clock::time_point time) {
  const std::string timestamp = utc_format(time, "%Y%m%dT%H%M%SZ");
  // Header names are lowercase and in alphabetical order, matching signed_headers below. The
  // content type must equal the header that huawei_request sends, or the signature will not match.
  const std::string canonical_headers =
      fmt::format("content-type:{}\nhost:{}\nx-sdk-date:{}\n", "application/json", host, timestamp);
  const std::string signed_headers = "content-type;host;x-sdk-date";
  std::string uri(path);
  if (!uri.ends_with('/')) uri.push_back('/');
  // The empty line after the URI is the empty query string. The headers end in a line break of
  // their own, which leaves the blank line before signed_headers. For project abc the signed URI
  // is /v1/abc/tts/.
  const std::string canonical_request =
      fmt::format("{}\n{}\n\n{}\n{}\n{}", "POST", uri, canonical_headers, signed_headers, core::sha256_hex(body));
  const std::string to_sign = fmt::format("SDK-HMAC-SHA256\n{}\n{}", timestamp, core::sha256_hex(canonical_request));
  const std::string signature = core::hmac_sha256_hex(secret_key, to_sign);
  // The timestamp is returned with the signature because X-Sdk-Date has to carry the very value
  // that was signed; a second clock reading could differ.
  return {timestamp, fmt::format("SDK-HMAC-SHA256 Access={}, SignedHeaders={}, Signature={}", access_key,
                                 signed_headers, signature)};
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

namespace {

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
  // One host string feeds both the signature and the Host header, so the two cannot drift apart.
  const std::string host = host_header(*url);
  const std::string body = huawei_tts_body(p);
  // Path and body must be final by now: a change to either after this call invalidates the
  // signature.
  const auto sig = sign_huawei_sdk_request(path, host, body, *ak, *sk, core::clock().now());
  net::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}{}", trim_slashes(base), path);
  req.headers = {{"Content-Type", "application/json"}, {"Host", host}, {"X-Sdk-Date", sig.date}, {"Authorization", sig.authorization}};
  req.body = body;
  return req;
}

}  // namespace

core::Result<VendorAudio> synthesize_huawei(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                            const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  // Built before the client, so missing credentials or a bad endpoint fail without any network
  // work.
  ZV_TRY(req, huawei_request(p, provider, creds));
  ZV_TRY(client, build_tts_http_client(35));
  ZV_TRY(doc, json_reply(*client, *req, {"华为云 TTS 请求失败", "读取华为云 TTS 响应失败", "解析华为云 TTS 响应失败"}, cancel));
  if (doc->is_object()) {
    const core::Json* result = doc->find("result");
    const core::Json* data = result && result->is_object() ? result->find("data") : nullptr;
    // The audio may sit in result.data or in a data field at the top level. The nested one wins
    // when it is a string.
    if (!data || !data->is_string()) data = doc->find("data");
    if (data && data->is_string()) return decoded_audio(data->as_string(), p.format, sink, "华为云 TTS 未返回音频数据");
  }
  return core::fail("华为云响应缺少音频字段");
}

}  // namespace speech
