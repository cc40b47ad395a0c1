#pragma once
// iFlytek: a WebSocket whose address is signed (HMAC-SHA256 over host, date and request line),
// one frame sent and the audio read back frame by frame, every read bounded by the call's time.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

// Errors: "讯飞 Endpoint 无效", "讯飞 Endpoint 缺少 host".
core::Result<std::string> xfyun_signed_url(std::string_view api_key, std::string_view api_secret,
                                           std::string_view endpoint, std::chrono::system_clock::time_point time);
// The frame sent (for tests).
std::string xfyun_tts_frame(const EffectiveTtsParams& p, std::string_view app_id);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_xfyun(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
