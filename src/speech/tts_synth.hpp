#pragma once
// Speech synthesis: candidate providers with retries and growing waits, the whole audio in the
// reply, and for the stream command each attempt and audio piece on the page's channel.
//
// Safe for concurrent access from any thread: the stop that ends the running syntheses is taken and
// replaced under one mutex.

#include <string>
#include <vector>

#include "core/commands.hpp"
#include "speech/tts_vendor.hpp"

namespace speech {

std::vector<std::string> normalize_fallback_provider_ids(const std::vector<std::string>& ids);
std::vector<std::string> build_candidate_provider_ids(const std::vector<TtsProviderConfig>& providers,
                                                      std::string_view primary, const std::vector<std::string>& fallback,
                                                      bool enable_fallback);

core::Result<core::Json> synthesize_tts(const SynthesizeTtsRequest& req);
core::Result<core::Json> synthesize_tts_stream(const SynthesizeTtsRequest& req, const core::Channel& on_event);

}  // namespace speech
