#pragma once
// Alibaba Cloud: a token from CreateToken (signed with HMAC-SHA1 over the sorted query) unless the
// provider stores one, then the streamed GET of stream/v1/tts with the token in its query.

#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "speech/tts_store.hpp"
#include "speech/tts_vendors/vendor_call.hpp"

namespace speech {

std::string aliyun_tts_endpoint(std::string_view endpoint);
// The token service: the installed environment's (env.hpp), else the vendor's own.
std::string aliyun_token_url();
// The ten parameters of the CreateToken call, Signature last.
QueryPairs aliyun_token_params(std::string_view access_key_id, std::string_view access_key_secret,
                               std::string_view timestamp, std::string_view nonce);
// The query of the synthesis call (for tests).
QueryPairs aliyun_tts_query(const EffectiveTtsParams& p, std::string_view app_key, std::string_view token);

// One attempt: its request sent, its audio (each piece to the sink) or the error the vendor named.
core::Result<VendorAudio> synthesize_aliyun(const EffectiveTtsParams& p, const TtsProviderConfig& provider,
                                       const TextMap& creds, const AudioChunkSink* sink, const core::CancelToken& cancel);

}  // namespace speech
