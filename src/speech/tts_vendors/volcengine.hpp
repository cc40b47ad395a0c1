#pragma once
// Volcano Engine: one JSON call with the access token as its bearer (and in its body, as the
// service asks); the audio comes back in Base64 inside its JSON reply.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

std::string volcengine_tts_endpoint(std::string_view endpoint);
// The request body (for tests).
std::string volcengine_tts_body(const EffectiveTtsParams& p, std::string_view app_id, std::string_view token,
                                std::string_view cluster, std::string_view reqid);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_volcengine(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
