#pragma once
// Baidu: an OAuth token for the key pair (its secret in the form body), then the streamed form
// POST of text2audio.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

// The token service: the installed environment's (env.hpp), else the vendor's own.
std::string baidu_token_url();
// The form of the synthesis call (for tests).
QueryPairs baidu_tts_form(const EffectiveTtsParams& p, std::string_view token, std::string_view cuid);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_baidu(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
