/*
 * Gets speech from Alibaba Cloud in up to two calls: a signed GET that exchanges the access key
 * pair for a token, then a streamed GET that carries token, text and voice settings in its query.
 * A token stored in the credentials skips the first call. The signature is computed over the query
 * itself, so the parameters must not change between signing and sending.
 */
#include "speech/tts_vendors/aliyun.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/strings.hpp"
#include "speech/env.hpp"

namespace speech {

std::string aliyun_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/tts";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return std::string(kDefault);
  std::string path = trim_slashes(url->path);
  // An empty path gets the standard one, and a path ending in /ws/v1 has those six characters
  // replaced, so /proxy/ws/v1 becomes /proxy/stream/v1/tts. A path matching none of these cases is
  // kept.
  if (path.empty()) path = "/stream/v1/tts";
  else if (path.ends_with("/ws/v1")) path = fmt::format("{}/stream/v1/tts", path.substr(0, path.size() - 6));
  else if (path.ends_with("/stream/v1")) path = fmt::format("{}/tts", path);
  return with_path(*url, path);
}

std::string aliyun_token_url() {
  std::string url = speech_env()->token_services.aliyun;
  return url.empty() ? "https://nls-meta.cn-shanghai.aliyuncs.com/" : url;
}

QueryPairs aliyun_token_params(std::string_view access_key_id, std::string_view access_key_secret,
                               std::string_view timestamp, std::string_view nonce) {
  QueryPairs params = {
      {"AccessKeyId", std::string(access_key_id)}, {"Action", "CreateToken"},  {"Format", "JSON"},
      {"RegionId", "cn-shanghai"},                 {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", std::string(nonce)},      {"SignatureVersion", "1.0"}, {"Timestamp", std::string(timestamp)},
      {"Version", "2019-02-28"},
  };
  // The signature needs the parameters in name order. The list above already has it; the sort
  // keeps that true when a parameter is added elsewhere in the list.
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical;
  for (const auto& [k, v] : params) {
    if (!canonical.empty()) canonical.push_back('&');
    canonical += net::percent_encode_component(k) + "=" + net::percent_encode_component(v);
  }
  // The joined query is encoded a second time as one value, so a colon in the timestamp is %3A in
  // canonical and %253A here. GET is part of the signed text, so fetch_aliyun_token must send a
  // GET.
  const std::string to_sign = fmt::format("GET&%2F&{}", net::percent_encode_component(canonical));
  // The HMAC key is the secret with "&" appended. Signature is added only after signing, as it
  // cannot cover itself.
  params.emplace_back("Signature", core::base64_encode(core::hmac_sha1(fmt::format("{}&", access_key_secret), to_sign)));
  return params;
}

// Rates are percentages away from normal: speed 1.0 gives 0, 1.5 gives 50 and 0.1 gives -90.
// Volume 1.0 gives 50, and from 2.0 upwards it stays at 100.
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

namespace {

core::Result<std::string> fetch_aliyun_token(std::string_view id, std::string_view secret, const core::CancelToken& cancel) {
  const auto now = core::clock().now();
  // The timestamp is in UTC, as its Z suffix promises. The new UUID keeps two requests made within
  // the same second distinct.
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

}  // namespace

core::Result<VendorAudio> synthesize_aliyun(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                            const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  ZV_TRY(app_key, require_credential_field(creds, "app_key"));
  std::string token = credential_or(creds, "token", "");
  // The key pair is required only on this branch, so a provider with a stored token needs just
  // app_key. A fetched token serves this one attempt and is not kept here.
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

}  // namespace speech
