/*
 * Gets speech from Baidu with two form POSTs over one HTTP client: the first trades the key pair
 * for an access token, the second sends the text with that token and streams the audio back. The
 * token is fetched anew on each attempt and not stored here. Errors of the token call are sorted
 * out in baidu_token_of, where the service's own wording is preferred over a bare parse failure.
 */
#include "speech/tts_vendors/baidu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "core/strings.hpp"
#include "speech/env.hpp"

namespace speech {

std::string baidu_token_url() {
  std::string url = speech_env()->token_services.baidu;
  return url.empty() ? "https://aip.baidubce.com/oauth/2.0/token" : url;
}

QueryPairs baidu_tts_form(const EffectiveTtsParams& p, std::string_view token, std::string_view cuid) {
  // Maps the factor 1.0 to 5 and the upper limit 3.0 to 15, on a scale of whole numbers from 0 to
  // 15.
  auto scaled = [](float v) { return std::to_string(clamp_i32(round_i32(v * 5.0), 0, 15)); };
  // The voice is sent as a number, and 0 stands in for a name or a number that is refused below.
  long long per = 0;
  {
    std::string_view v = p.voice;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // At most ten digits are accepted, so std::stoll cannot overflow and throw. Leading zeros
    // count too: a thirteen-digit "0000000000106" gives 0, not 106.
    if (!digits.empty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const long long n = std::stoll(std::string(v));
      // Ten digits can still exceed 32 bits: 4294967296 passes the length check but leaves per at
      // 0.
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

namespace {

// The token of the service's reply, or the error it names (its JSON read whatever the status, as
// the service answers errors with a body of its own).
core::Result<std::string> baidu_token_of(const net::HttpResponse& resp) {
  // A redirect is reported as such before its body is looked at, since that body is no token
  // reply.
  if (resp.status >= 300 && resp.status < 400) return core::fail(redirect_text("百度 Token 请求失败", resp.status));
  auto doc = core::parse_json(resp.body);
  if (!doc) {
    // With a failing status and a body that is not JSON, the request failure is reported; the
    // parse error is used only for a 2xx reply.
    if (resp.status < 200 || resp.status > 299)
      return core::fail(fmt::format("百度 Token 请求失败: {}", vendor_error_text(parse_vendor_reply_json(resp.body))));
    return core::with_context(doc.error(), "解析百度 Token 响应失败");
  }
  if (resp.status < 200 || resp.status > 299)
    return core::fail(fmt::format("百度 Token 请求失败: {}", vendor_error_text(*doc)));
  if (doc->is_object()) {
    // A blank token is treated like a missing one, so the attempt fails here and not in the
    // synthesis call.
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
  // The response is taken whole, as baidu_token_of needs both status and body to word its error.
  auto resp = client.send(req, cancel);
  if (!resp) return core::with_context(resp.error(), "百度 Token 请求失败");
  return baidu_token_of(*resp);
}

}  // namespace

core::Result<VendorAudio> synthesize_baidu(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                           const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel) {
  // Both keys are checked before the client is built, so a missing one costs no network call.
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

}  // namespace speech
