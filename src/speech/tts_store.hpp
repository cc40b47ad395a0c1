#pragma once
// The TTS provider store, tts_providers.toml in the settings folder: one record per provider and
// the active id. A missing file gives the six default providers; a file that lacks one of them
// gets it added on load (without writing).
//
// Safe for concurrent access from any thread when the caller holds tts_store_mutex around a load-
// change-save.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"
#include "speech/common.hpp"

namespace core {
// A 32-bit float: any JSON number reads; written as the exact value widened to 64 bits.
template <>
struct Codec<float> {
  static bool read(const Json& v, float& out, std::string& err);
  static Json write(float f) { return Json(static_cast<double>(f)); }
};
}  // namespace core

namespace speech {

enum class TtsVendor { aliyun, tencent, xfyun, huawei, volcengine, baidu };
const core::EnumWords& enum_words(TtsVendor*);

struct TtsProviderConfig {
  std::string id;
  TtsVendor provider = TtsVendor::aliyun;
  std::string name;
  bool enabled = true;
  std::string endpoint;
  std::string encrypted_credentials;
  TextMap custom_headers;
  std::string default_voice;
  std::string default_format = "mp3";
  std::uint32_t sample_rate = 24000;
  float speed = 1.0f;
  float pitch = 1.0f;
  float volume = 1.0f;
  static const core::RecordDesc& record();
};

struct TtsSettings {
  std::string active_provider_id;
  std::vector<TtsProviderConfig> providers;
  static const core::RecordDesc& record();
};

const std::vector<std::string_view>& required_auth_fields(TtsVendor vendor);
TtsSettings default_tts_settings();
std::filesystem::path tts_settings_path();

// Errors: "读取 tts_providers.toml 失败: {}" (path), "解析 tts_providers.toml 失败" (cause kept).
core::Result<TtsSettings> load_tts_settings();
// A file that does not parse is kept as "<name>.broken-<time>" before it is replaced.
core::Status save_tts_settings(const TtsSettings& settings);

// The one lock of the store around load-change-save.
std::mutex& tts_store_mutex();

}  // namespace speech
