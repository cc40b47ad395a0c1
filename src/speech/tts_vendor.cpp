/*
 * Settles the parameters of one synthesis attempt and hands them to the function of the provider's
 * vendor. Values given in the request win over the provider's stored ones, and the numbers are
 * then forced into fixed ranges. synthesize_with_vendor does this before it picks a vendor, so a
 * blank text fails without a network call. Retry and fallback fields are described in the record
 * but have no effect on the two functions here.
 */
#include "speech/tts_vendor.hpp"

#include <algorithm>
#include <cmath>

#include "core/strings.hpp"
#include "speech/tts_vendors/aliyun.hpp"
#include "speech/tts_vendors/baidu.hpp"
#include "speech/tts_vendors/huawei.hpp"
#include "speech/tts_vendors/tencent.hpp"
#include "speech/tts_vendors/volcengine.hpp"
#include "speech/tts_vendors/xfyun.hpp"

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

core::Result<EffectiveTtsParams> effective_tts_params(const TtsProviderConfig& provider,
                                                      const SynthesizeTtsRequest& request) {
  EffectiveTtsParams p;
  p.text = std::string(core::trim(request.text));
  if (p.text.empty()) return core::fail("播报文本不能为空");
  // A voice that trimmed_non_empty rejects counts as not given, and the provider's default then
  // applies exactly as stored.
  auto voice = request.voice ? trimmed_non_empty(*request.voice) : std::nullopt;
  p.voice = voice ? *voice : provider.default_voice;
  std::string format = core::ascii_lower(core::trim(request.format ? *request.format : provider.default_format));
  // Trimmed and lowercased first, so " WAV " gives "wav". Anything outside the list, such as
  // "flac" or an empty string, becomes "mp3", not the provider's default.
  p.format = (format == "opus" || format == "mp3" || format == "wav" || format == "pcm" || format == "ogg") ? format : "mp3";
  p.sample_rate = std::clamp<std::uint32_t>(request.sample_rate.value_or(provider.sample_rate), 8000, 48000);
  // std::clamp would hand a NaN through, as its comparisons with NaN are false, so NaN is caught
  // first and becomes the lower bound. Infinities clamp normally.
  auto clampf = [](float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); };
  p.speed = clampf(request.speed.value_or(provider.speed), 0.1f, 3.0f);
  p.pitch = clampf(request.pitch.value_or(provider.pitch), 0.1f, 3.0f);
  p.volume = clampf(request.volume.value_or(provider.volume), 0.0f, 3.0f);
  return p;
}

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
  // Reached only when the stored vendor value matches none of the cases.
  return core::fail("未知的 TTS 服务商");
}

}  // namespace speech
