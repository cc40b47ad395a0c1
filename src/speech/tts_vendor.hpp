#pragma once
// One synthesis attempt against one provider: the request as the page sends it, the effective
// parameters it comes to, and the call of the provider's vendor (tts_vendors/: one file group per
// vendor with its endpoint, signer and request, and vendor_call.hpp for what they share).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/record.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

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

// Error "播报文本不能为空" for a blank text.
core::Result<EffectiveTtsParams> effective_tts_params(const TtsProviderConfig& provider,
                                                      const SynthesizeTtsRequest& request);

// Audio reaches the sink only once the vendor said it is audio (a 2xx with an audio type, or its
// JSON success); an attempt that yields no audio fails.
core::Result<VendorAudio> synthesize_with_vendor(const TtsProviderConfig& provider, const TextMap& credentials,
                                                 const SynthesizeTtsRequest& request, const AudioChunkSink* sink,
                                                 const core::CancelToken& cancel = {});

}  // namespace speech
