/*
 * Speaks a text over one signed WebSocket connection and gathers the audio that comes back.
 * synthesize_xfyun signs the address, connects, sends the single frame from xfyun_tts_frame and
 * lets collect_xfyun_audio read until the end, with take_xfyun_frame unpacking the JSON frames.
 * One deadline, fixed before connecting, covers the reads, so time spent on the connection
 * shortens what is left for them.
 */
#include "speech/tts_vendors/xfyun.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/strings.hpp"
#include "net/websocket.hpp"
#include "speech/env.hpp"

namespace speech {

core::Result<std::string> xfyun_signed_url(std::string_view api_key, std::string_view api_secret,
                                           std::string_view endpoint, std::chrono::system_clock::time_point time) {
  auto url = net::parse_url(core::trim(endpoint));
  if (!url) return core::with_context(url.error(), "讯飞 Endpoint 无效");
  if (url->host.empty()) return core::fail("讯飞 Endpoint 缺少 host");
  const std::string& host = url->host;
  const std::string path = url->path.empty() ? "/v2/tts" : url->path;
  const std::string date = utc_format(time, "%a, %d %b %Y %H:%M:%S GMT");
  // The signed text is these three lines in this order, without a final newline, and the headers
  // list in auth_origin names them in the same order. Changing one without the other breaks the
  // signature.
  const std::string origin = fmt::format("host: {}\ndate: {}\nGET {} HTTP/1.1", host, date, path);
  const std::string signature = core::base64_encode(core::hmac_sha256(api_secret, origin));
  const std::string auth_origin = fmt::format(
      R"(api_key="{}", algorithm="hmac-sha256", headers="host date request-line", signature="{}")", api_key, signature);
  const std::string authorization = core::base64_encode(auth_origin);
  // The date is the very string that was signed; formatting the time again could give another
  // second and no longer match the signature.
  const QueryPairs pairs = {{"authorization", authorization}, {"date", date}, {"host", host}};
  // A query already in the endpoint is kept in front: "a=1" becomes "a=1&authorization=...". It is
  // not part of the signed request line.
  std::string query = url->query.value_or("");
  if (!query.empty()) query.push_back('&');
  query += net::form_encode(pairs);
  url->query = query;
  return url->serialize();
}

std::string xfyun_tts_frame(const EffectiveTtsParams& p, std::string_view app_id) {
  // Maps a ratio to the range 0 to 100 with 1.0 in the middle: 1.0 gives 50, 2.0 gives 100, and
  // 3.0 gives 150, which is clamped to 100.
  auto scaled = [](float v) { return core::Json(clamp_i32(round_i32(v * 50.0), 0, 100)); };
  // Any format but "pcm" asks for "lame", and synthesize_xfyun labels the result by the same test,
  // so the two must change together. The whole text travels in this one frame, hence status 2.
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

namespace {

// One frame of the service's answer: its audio added to `audio`; true while more frames follow.
core::Result<bool> take_xfyun_frame(std::string_view text, std::string& audio) {
  auto doc = core::parse_json(text);
  if (!doc) return core::with_context(doc.error(), "解析讯飞 TTS 响应失败");
  const core::Json* code = doc->is_object() ? doc->find("code") : nullptr;
  // A reply that is no object, or has no integer code, is a failure too, not an empty frame. Past
  // this test doc is known to be an object.
  if (!code || !code->is_integer() || code->as_int() != 0 || code->type() == core::Json::Type::Int) {
    const core::Json* m = doc->is_object() ? doc->find("message") : nullptr;
    return core::fail(fmt::format("讯飞 TTS 返回错误: {}", m && m->is_string() ? m->as_string() : std::string("未知错误")));
  }
  const core::Json* data = doc->find("data");
  // A frame without a data object ends the answer without an error; whether audio came at all is
  // judged by synthesize_xfyun.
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
    // The wait never drops below 1 ms, so a deadline already passed does not hand the read a zero
    // or negative limit.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  std::string buffer;
  auto take = [&](std::string bytes) {
    // Keeps the sink's promise of non-empty pieces, since a frame may carry no audio.
    if (bytes.empty()) return;
    if (sink && *sink) (*sink)(bytes);
    buffer += bytes;
  };
  for (;;) {
    auto msg = socket.read(cancel, left());
    if (!msg) {
      // A closed socket counts as a normal end and returns what has been gathered. A timeout or
      // another error drops the buffer, though the sink has already received those pieces.
      if (msg.error().is_closed()) break;
      if (msg.error().is_timeout()) return core::fail(timeout_text);
      return core::with_context(msg.error(), "读取讯飞 TTS 响应失败");
    }
    if (msg->kind == net::WsMessage::Kind::Close) break;
    // Binary data is taken as audio as it stands, with no JSON or Base64 around it, and does not
    // end the loop.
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

}  // namespace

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
  // Taken from the steady clock, so a change of the system time cannot stretch or cut the call;
  // the signature above needs the calendar time instead.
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
  // The service can close without sending a sound, which the collector returns as an empty buffer,
  // so that case becomes an error here.
  if (buffer->empty()) return core::fail("讯飞 TTS 未返回音频数据");
  // Names what was requested in the frame, not what the caller wrote: "wav" was sent as "lame" and
  // is labelled "mp3" with "audio/mpeg".
  const std::string format = p.format == "pcm" ? "pcm" : "mp3";
  return VendorAudio{std::move(*buffer), format, tts_mime_for_format(format)};
}

}  // namespace speech
