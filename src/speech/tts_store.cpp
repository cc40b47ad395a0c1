/*
 * Loads and saves the speech provider settings as TOML and fills what a stored file lacks from
 * built-in defaults. A load reads the file, checks that it is UTF-8, parses it into records,
 * appends default providers whose id is not there, and makes sure the active id names a listed
 * provider. A save turns the settings into text, moves a file that no longer parses out of the
 * way, then replaces the file atomically. Neither takes the store mutex, so a caller that loads,
 * changes and saves must hold it across all three steps.
 */
#include "speech/tts_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <mutex>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"

namespace core {
// Narrows the parsed double to the nearest float. 0.1 in the file becomes the float that write
// later shows as 0.10000000149011612, and reading that text gives the same float again.
bool Codec<float>::read(const Json& v, float& out, std::string& err) {
  if (!v.is_number()) {
    err = invalid_type(v, "f32");
    return false;
  }
  out = static_cast<float>(v.as_double());
  return true;
}
}  // namespace core

namespace speech {

// These words are both the file's spelling of a vendor and the ids of the default providers, so
// renaming one would leave stored files that fail to load.
const core::EnumWords& enum_words(TtsVendor*) {
  static const core::EnumWords w = core::make_enum_words(
      "TtsVendor", {{static_cast<int>(TtsVendor::aliyun), "aliyun"},
                    {static_cast<int>(TtsVendor::tencent), "tencent"},
                    {static_cast<int>(TtsVendor::xfyun), "xfyun"},
                    {static_cast<int>(TtsVendor::huawei), "huawei"},
                    {static_cast<int>(TtsVendor::volcengine), "volcengine"},
                    {static_cast<int>(TtsVendor::baidu), "baidu"}});
  return w;
}

// A provider record without one of the req fields makes the whole load fail, while the opt ones
// may be left out. A new field should be opt, or files written before it stop loading.
ZV_RECORD(TtsProviderConfig,
          req("id", &Self::id),
          req("provider", &Self::provider),
          req("name", &Self::name),
          opt("enabled", &Self::enabled),
          req("endpoint", &Self::endpoint),
          opt("encrypted_credentials", &Self::encrypted_credentials),
          opt("custom_headers", &Self::custom_headers),
          req("default_voice", &Self::default_voice),
          opt("default_format", &Self::default_format),
          opt("sample_rate", &Self::sample_rate),
          opt("speed", &Self::speed),
          opt("pitch", &Self::pitch),
          opt("volume", &Self::volume))

ZV_RECORD(TtsSettings, opt("active_provider_id", &Self::active_provider_id), opt("providers", &Self::providers))

const std::vector<std::string_view>& required_auth_fields(TtsVendor vendor) {
  // Function statics, so the reference handed out stays valid after the call. The order of the
  // names is also the order in which missing fields are reported.
  static const std::vector<std::string_view> kAliyun = {"access_key_id", "access_key_secret", "app_key"};
  static const std::vector<std::string_view> kTencent = {"secret_id", "secret_key", "app_id"};
  static const std::vector<std::string_view> kXfyun = {"app_id", "api_key", "api_secret"};
  static const std::vector<std::string_view> kHuawei = {"access_key", "secret_key", "project_id", "region"};
  static const std::vector<std::string_view> kVolc = {"app_id", "access_token"};
  static const std::vector<std::string_view> kBaidu = {"api_key", "secret_key"};
  switch (vendor) {
    case TtsVendor::aliyun: return kAliyun;
    case TtsVendor::tencent: return kTencent;
    case TtsVendor::xfyun: return kXfyun;
    case TtsVendor::huawei: return kHuawei;
    case TtsVendor::volcengine: return kVolc;
    case TtsVendor::baidu: return kBaidu;
  }
  // Reached just for a value outside the enum, as each named vendor returns from the switch.
  return kAliyun;
}

TtsSettings default_tts_settings() {
  // Format, sample rate, speed, pitch, volume and the enabled flag keep the initial values of the
  // struct, and credentials start empty.
  auto make = [](TtsVendor v, const char* name, const char* endpoint, const char* voice) {
    TtsProviderConfig p;
    p.id = std::string(core::to_word(v));
    p.provider = v;
    p.name = name;
    p.endpoint = endpoint;
    p.default_voice = voice;
    return p;
  };
  TtsSettings s;
  s.active_provider_id = "aliyun";
  s.providers = {
      make(TtsVendor::aliyun, "阿里云智能语音交互", "wss://nls-gateway-cn-shanghai.aliyuncs.com/ws/v1", "xiaoyun"),
      make(TtsVendor::tencent, "腾讯云语音合成", "wss://tts.cloud.tencent.com/stream_ws", "101001"),
      make(TtsVendor::xfyun, "讯飞开放平台在线语音合成", "wss://tts-api.xfyun.cn/v2/tts", "xiaoyan"),
      make(TtsVendor::huawei, "华为云 SIS 语音合成", "wss://sis-ext.cn-north-4.myhuaweicloud.com/v1",
           "chinese_female_meilinvyou_common"),
      make(TtsVendor::volcengine, "火山引擎语音合成", "wss://openspeech.bytedance.com/api/v1/tts/ws_binary",
           "zh_female_wanwanxiaohe_moon_bigtts"),
      make(TtsVendor::baidu, "百度语音合成", "https://tsn.baidu.com/text2audio", "0"),
  };
  return s;
}

std::filesystem::path tts_settings_path() { return core::settings_dir() / "tts_providers.toml"; }

std::mutex& tts_store_mutex() {
  static std::mutex m;
  return m;
}

namespace {

core::Result<TtsSettings> parse_tts_text(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::with_context(doc.error(), "解析 tts_providers.toml 失败");
  auto settings = core::from_json<TtsSettings>(*doc);
  if (!settings) return core::with_context(settings.error(), "解析 tts_providers.toml 失败");
  return settings;
}

}  // namespace

core::Result<TtsSettings> load_tts_settings() {
  const auto path = tts_settings_path();
  auto bytes = core::read_store_file(path);
  if (!bytes) {
    return core::with_context(bytes.error(), "读取 tts_providers.toml 失败: {}", core::path_display_string(path));
  }
  // No file yet: the defaults go back as they are, and nothing is written until a save.
  if (!*bytes) return default_tts_settings();
  if (!core::is_valid_utf8(**bytes)) {
    return core::fail_with_cause(fmt::format("读取 tts_providers.toml 失败: {}", core::path_display_string(path)),
                                 "stream did not contain valid UTF-8");
  }
  ZV_TRY(settings, parse_tts_text(**bytes));
  TtsSettings s = std::move(*settings);
  const TtsSettings defaults = default_tts_settings();
  if (s.providers.empty()) {
    s.providers = defaults.providers;
  } else {
    // Matched by id alone, so a stored provider keeps its values and its place, and missing ones
    // follow in default order. A file with just tencent gives tencent, aliyun, xfyun, huawei,
    // volcengine, baidu.
    for (const auto& d : defaults.providers) {
      bool present = false;
      for (const auto& p : s.providers) present = present || p.id == d.id;
      if (!present) s.providers.push_back(d);
    }
  }
  bool active_listed = false;
  for (const auto& p : s.providers) active_listed = active_listed || p.id == s.active_provider_id;
  // The list has at least one entry here, since an empty one was replaced by the defaults above.
  // The enabled flag plays no part in the choice.
  if (!active_listed) s.active_provider_id = s.providers.front().id;
  return s;
}

namespace {

// Keeps what the user had when the file on disk no longer parses: it would be lost on replace.
void keep_broken_copy(const std::filesystem::path& path) {
  auto bytes = core::read_store_file(path);
  if (!bytes || !*bytes) return;
  // The same two checks that load makes, so a file that load would accept stays in place and is
  // simply replaced.
  if (core::is_valid_utf8(**bytes) && parse_tts_text(**bytes)) return;
  if (auto moved = core::move_aside_broken(path); moved)
    core::log::warn("zelvik_work_lib::speech", "已保留无法解析的配置文件", {{"path", core::path_display_string(*moved)}});
}

}  // namespace

core::Status save_tts_settings(const TtsSettings& settings) {
  // The text is made before the file is touched, so settings that cannot be written as TOML leave
  // the old file where it was.
  ZV_TRY(text, core::write_toml(core::to_json(settings)));
  const auto path = tts_settings_path();
  keep_broken_copy(path);
  return core::write_file_atomically(path, *text);
}

}  // namespace speech
