#pragma once
// The TTS settings commands and the credential reading they share with synthesis.
//
// Safe for concurrent access from any thread: every change holds the TTS store's mutex from its
// load to its save.

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "speech/tts_store.hpp"

namespace speech {

// The mask the page may send back in place of a secret it was never shown: keeps the stored value.
inline constexpr std::string_view kSecretMask = "********";

// Empty stored text: empty map. Errors: decrypt_secret's own, "解析凭证 JSON 失败",
// "凭证 JSON 结构无效". Members that are not texts, or blank after trimming, are left out.
core::Result<TextMap> parse_credentials_json(std::string_view stored);
core::Result<std::vector<std::string>> find_missing_auth_fields(const TtsProviderConfig& provider);

struct UpdateTtsProviderRequest {
  std::string provider_id;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<std::string> endpoint;
  std::optional<std::string> default_voice;
  std::optional<std::string> default_format;
  std::optional<std::uint32_t> sample_rate;
  std::optional<float> speed;
  std::optional<float> pitch;
  std::optional<float> volume;
  std::optional<TextMap> custom_headers;
  std::optional<TextMap> credentials;
  static const core::RecordDesc& record();
};

struct TtsProviderIdRequest {
  std::string provider_id;
  static const core::RecordDesc& record();
};

// The view never carries a credential value. A provider whose credentials cannot be read is
// listed with every required field missing, `configured` false and `unreadable` true.
core::Json build_tts_settings_view(const TtsSettings& settings);
core::Status check_float_range(std::string_view name, float value, float min, float max);

core::Result<core::Json> get_tts_settings();
core::Result<core::Json> init_tts_providers_cmd();
core::Status update_tts_provider_cmd(const UpdateTtsProviderRequest& req);
core::Status set_active_tts_provider_cmd(const TtsProviderIdRequest& req);
core::Result<core::Json> validate_tts_provider_cmd(const TtsProviderIdRequest& req);

}  // namespace speech
