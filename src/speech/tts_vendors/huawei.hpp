#pragma once
// Huawei Cloud: the project's TTS call, signed with SDK-HMAC-SHA256 for the Host it goes to; the
// audio comes back in Base64 inside its JSON reply.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

std::string huawei_tts_endpoint(std::string_view endpoint, std::string_view region);

struct HuaweiSignature {
  std::string date;           // X-Sdk-Date
  std::string authorization;  // Authorization
};
// The canonical URI ends in "/" as the service's own signer writes it; the path is sent unchanged.
HuaweiSignature sign_huawei_sdk_request(std::string_view path, std::string_view host, std::string_view body,
                                        std::string_view access_key, std::string_view secret_key,
                                        std::chrono::system_clock::time_point time);
// The request body (for tests).
std::string huawei_tts_body(const EffectiveTtsParams& p);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_huawei(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
