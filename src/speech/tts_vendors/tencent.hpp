#pragma once
// Tencent Cloud: the TextToVoice call, signed with TC3-HMAC-SHA256 for the Host it goes to; the
// audio comes back in Base64 inside its JSON reply.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

std::string tencent_tts_endpoint(std::string_view endpoint);

struct TencentSignature {
  std::string authorization;
  std::string timestamp;  // X-TC-Timestamp
};
// host is the Host header as sent (with the port when the endpoint names one); the scope date
// comes from the same timestamp.
TencentSignature sign_tencent_tc3(std::string_view secret_id, std::string_view secret_key, std::string_view host,
                                  std::string_view body, std::chrono::system_clock::time_point time);
// The request body (for tests).
std::string tencent_tts_body(const EffectiveTtsParams& p, std::string_view session_id);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_tencent(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
