/*
 * Sends the text to the vendor in one JSON POST and takes the whole audio from the JSON reply.
 * synthesize_volcengine reads the credentials, builds the client, shapes address and body with the
 * two functions above it, and leaves the exchange to json_reply and the decoding to decoded_audio.
 * The sink therefore gets the audio in a single piece.
 */
#include "speech/tts_vendors/volcengine.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/clock.hpp"

namespace speech {

std::string volcengine_tts_endpoint(std::string_view endpoint) {
  constexpr std::string_view kDefault = "https://openspeech.bytedance.com/api/v1/tts/ws_binary";
  auto url = net::parse_url(parse_endpoint_scheme(endpoint, kDefault));
  if (!url) return "https://openspeech.bytedance.com/api/v1/tts";
  std::string path = trim_slashes(url->path);
  if (path.empty()) path = "/api/v1/tts";
  else if (path.ends_with("/ws_binary")) {
    // The suffix is 10 characters long, so "/api/v1/tts/ws_binary" becomes "/api/v1/tts". This
    // turns a WebSocket address, the default above included, into the path for the plain HTTP
    // call. A path of "/ws_binary" alone leaves nothing and falls back to the standard path.
    path = path.substr(0, path.size() - 10);
    if (path.empty() || path == "/") path = "/api/v1/tts";
  }
  return with_path(*url, path);
}

std::string volcengine_tts_body(const EffectiveTtsParams& p, std::string_view app_id, std::string_view token,
                                std::string_view cluster, std::string_view reqid) {
  // JSON has no notation for NaN or infinity, so such a ratio is sent as null.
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

core::Result<VendorAudio> synthesize_volcengine(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                                const TextMap& creds, const AudioChunkSink* sink,
                                                const core::CancelToken& cancel) {
  // Required fields are read before the client is built, so a missing one ends the attempt without
  // any network traffic.
  ZV_TRY(app_id, require_credential_field(creds, "app_id"));
  ZV_TRY(token, require_credential_field(creds, "access_token"));
  const std::string cluster = credential_or(creds, "cluster", "volcano_tts");
  ZV_TRY(client, build_tts_http_client(35));
  net::HttpRequest req;
  req.method = "POST";
  req.url = volcengine_tts_endpoint(provider.endpoint);
  req.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"Content-Type", "application/json"}};
  // Each call gets a new UUID as its reqid.
  req.body = volcengine_tts_body(p, *app_id, *token, cluster, core::uuid_v4());
  ZV_TRY(doc, json_reply(*client, req, {"火山引擎 TTS 请求失败", "读取火山引擎 TTS 响应失败", "解析火山引擎 TTS 响应失败"}, cancel));
  if (!doc->is_object()) return core::fail("火山引擎响应缺少音频字段");
  if (const core::Json* code = doc->find("code"); code && code->is_integer() && !(code->type() == core::Json::Type::UInt && code->as_uint() == 0)) {
    const core::Json* m = doc->find("message");
    return core::fail(fmt::format("火山引擎 TTS 返回错误: {}", m && m->is_string() ? m->as_string() : std::string("未知错误")));
  }
  // The Base64 text may be data itself or the audio field of a data object. The lookup can leave
  // data null, hence the second null test before the string is read.
  const core::Json* data = doc->find("data");
  if (data && data->is_object()) data = data->find("audio");
  if (data && data->is_string()) return decoded_audio(data->as_string(), p.format, sink, "火山引擎 TTS 未返回音频数据");
  return core::fail("火山引擎响应缺少音频字段");
}

}  // namespace speech
