#pragma once
// One synthesis attempt against one provider: the effective parameters, the six vendor clients
// with their signers, and the helpers they share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "speech/env.hpp"
#include "speech/tts_store.hpp"

namespace speech {

struct SynthesizeTtsRequest {
  std::string text;
  std::optional<std::string> provider_id;
  std::optional<std::string> voice;
  std::optional<std::string> format;
  std::optional<std::uint32_t> sample_rate;
  std::optional<float> speed;
  std::optional<float> pitch;
  std::optional<float> volume;
  std::uint8_t retry_count = 1;
  bool enable_fallback = true;
  std::vector<std::string> fallback_provider_ids;
  static const core::RecordDesc& record();
};

struct VendorAudio {
  std::string audio;
  std::string format;
  std::string mime;
};

// Receives each non-empty piece of audio, in order, on the attempt's thread.
using AudioChunkSink = std::function<void(std::string_view)>;

struct EffectiveTtsParams {
  std::string text;
  std::string voice;
  std::string format;
  std::uint32_t sample_rate = 24000;
  float speed = 1.0f;
  float pitch = 1.0f;
  float volume = 1.0f;
};

// Error "播报文本不能为空" for a blank text.
core::Result<EffectiveTtsParams> effective_tts_params(const TtsProviderConfig& provider,
                                                      const SynthesizeTtsRequest& request);

// Audio reaches the sink only once the vendor said it is audio (a 2xx with an audio type, or its
// JSON success); an attempt that yields no audio fails.
core::Result<VendorAudio> synthesize_with_vendor(const TtsProviderConfig& provider, const TextMap& credentials,
                                                 const SynthesizeTtsRequest& request, const AudioChunkSink* sink,
                                                 const core::CancelToken& cancel = {});

// The installed speech environment's limits (tests shorten them).
SpeechTimeouts speech_timeouts();

// ---- shared helpers ----
core::Result<std::string> require_credential_field(const TextMap& credentials, std::string_view key);
std::string parse_endpoint_scheme(std::string_view endpoint, std::string_view default_url);
core::Json parse_vendor_reply_json(std::string_view body);
std::optional<std::string> read_vendor_error_message(const core::Json& v);
std::string vendor_error_text(const core::Json& v);
core::Result<std::string> decode_audio_base64(std::string_view text);
std::string tts_mime_for_format(std::string_view format);

// ---- endpoints ----
std::string aliyun_tts_endpoint(std::string_view endpoint);
std::string tencent_tts_endpoint(std::string_view endpoint);
std::string huawei_tts_endpoint(std::string_view endpoint, std::string_view region);
std::string volcengine_tts_endpoint(std::string_view endpoint);
// The token services: the installed environment's (env.hpp), else the vendors' own.
std::string aliyun_token_url();
std::string baidu_token_url();

// ---- signers ----
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The ten parameters of the CreateToken call, Signature last.
QueryPairs aliyun_token_params(std::string_view access_key_id, std::string_view access_key_secret,
                               std::string_view timestamp, std::string_view nonce);

struct TencentSignature {
  std::string authorization;
  std::string timestamp;  // X-TC-Timestamp
};
// host is the Host header as sent (with the port when the endpoint names one); the scope date
// comes from the same timestamp.
TencentSignature sign_tencent_tc3(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                                  std::string_view body, std::chrono::system_clock::time_point time);

struct HuaweiSignature {
  std::string date;           // X-Sdk-Date
  std::string authorization;  // Authorization
};
// The canonical URI ends in "/" as the service's own signer writes it; the path is sent unchanged.
HuaweiSignature sign_huawei_sdk_request(std::string_view path, std::string_view host, std::string_view body,
                                        std::string_view access_key, std::string_view secret_key,
                                        std::chrono::system_clock::time_point time);

// Errors: "讯飞 Endpoint 无效", "讯飞 Endpoint 缺少 host".
core::Result<std::string> xfyun_signed_url(std::string_view api_key, std::string_view api_secret,
                                           std::string_view endpoint, std::chrono::system_clock::time_point time);

// The request bodies, for tests.
std::string tencent_tts_body(const EffectiveTtsParams& p, std::string_view session_id);
std::string huawei_tts_body(const EffectiveTtsParams& p);
std::string volcengine_tts_body(const EffectiveTtsParams& p, std::string_view app_id, std::string_view token,
                                std::string_view cluster, std::string_view reqid);
std::string xfyun_tts_frame(const EffectiveTtsParams& p, std::string_view app_id);
QueryPairs aliyun_tts_query(const EffectiveTtsParams& p, std::string_view app_key, std::string_view token);
QueryPairs baidu_tts_form(const EffectiveTtsParams& p, std::string_view token, std::string_view cuid);

}  // namespace speech
