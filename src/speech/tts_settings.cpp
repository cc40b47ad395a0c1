/*
 * Reads, changes and checks the stored text-to-speech provider settings, and turns them into JSON
 * that shows which credential fields are filled without giving their values. The commands share
 * one path: load the settings, find a provider by its trimmed id, work on the loaded copy, then
 * save or report. Commands that save hold the store mutex until the save is done, so two changes
 * cannot overwrite each other. Credentials sit encrypted inside each provider and are decrypted by
 * one parser, which serves the view, the missing-field check and the merge during an update.
 */
#include "speech/tts_settings.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/names.hpp"
#include "core/strings.hpp"
#include "settings/credentials.hpp"
#include "speech/common.hpp"

namespace speech {

// Only the id is required. An optional field that is absent leaves the stored value as it was.
ZV_RECORD(UpdateTtsProviderRequest,
          req("provider_id", &Self::provider_id),
          opt("name", &Self::name),
          opt("enabled", &Self::enabled),
          opt("endpoint", &Self::endpoint),
          opt("default_voice", &Self::default_voice),
          opt("default_format", &Self::default_format),
          opt("sample_rate", &Self::sample_rate),
          opt("speed", &Self::speed),
          opt("pitch", &Self::pitch),
          opt("volume", &Self::volume),
          opt("custom_headers", &Self::custom_headers),
          opt("credentials", &Self::credentials))

ZV_RECORD(TtsProviderIdRequest, req("provider_id", &Self::provider_id))

core::Result<TextMap> parse_credentials_json(std::string_view stored) {
  TextMap out;
  // Blank text means no credentials were stored, so it returns before decryption and is not an
  // error.
  if (core::trim(stored).empty()) return out;
  ZV_TRY(plain, settings::decrypt_secret(stored));
  auto doc = core::parse_json(*plain);
  if (!doc) return core::with_context(doc.error(), "解析凭证 JSON 失败");
  if (!doc->is_object()) return core::fail("凭证 JSON 结构无效");
  for (const auto& [k, v] : doc->members()) {
    if (!v.is_string()) continue;
    auto key = trimmed_non_empty(k);
    auto value = trimmed_non_empty(v.as_string());
    // Keys are trimmed first, so "k" and " k" fall on the same entry and the later member wins.
    if (key && value) out.insert_or_assign(*key, *value);
  }
  return out;
}

namespace {

// Keeps the order of required_auth_fields, which is also the order shown in the view and in the
// validation message.
std::vector<std::string> missing_in(TtsVendor vendor, const TextMap& map) {
  std::vector<std::string> missing;
  for (auto key : required_auth_fields(vendor)) {
    auto it = map.find(std::string(key));
    if (it == map.end() || core::trim(it->second).empty()) missing.emplace_back(key);
  }
  return missing;
}

// Returns the first match, or null. The pointer refers into s.providers, so it is usable only
// while that settings object lives and its list is not changed.
const TtsProviderConfig* find_provider(const TtsSettings& s, std::string_view id) {
  for (const auto& p : s.providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Formats the float itself rather than a widened double, so 0.1f reads as 0.1 in the error text.
std::string format_bound(float v) { return fmt::format("{}", v); }

}  // namespace

core::Result<std::vector<std::string>> find_missing_auth_fields(const TtsProviderConfig& provider) {
  ZV_TRY(map, parse_credentials_json(provider.encrypted_credentials));
  return missing_in(provider.provider, *map);
}

// With required fields a and b and only a stored, a provider shows configured_auth_fields [a],
// missing_auth_fields [b] and configured false. A credential failure in one provider does not stop
// the others from being listed.
core::Json build_tts_settings_view(const TtsSettings& settings) {
  core::JsonArray providers;
  for (const auto& p : settings.providers) {
    auto map = parse_credentials_json(p.encrypted_credentials);
    std::vector<std::string> required, configured, missing;
    for (auto k : required_auth_fields(p.provider)) required.emplace_back(k);
    if (map) {
      missing = missing_in(p.provider, *map);
      for (const auto& k : required)
        if (std::find(missing.begin(), missing.end(), k) == missing.end()) configured.push_back(k);
    } else {
      missing = required;
    }
    core::JsonObject headers;
    for (const auto& [k, v] : p.custom_headers) headers.emplace_back(k, core::Json(v));
    core::Json view = core::Json::object({
        {"id", core::Json(p.id)},
        {"provider", core::Json(core::to_word(p.provider))},
        {"name", core::Json(p.name)},
        {"enabled", core::Json(p.enabled)},
        {"endpoint", core::Json(p.endpoint)},
        {"default_voice", core::Json(p.default_voice)},
        {"default_format", core::Json(p.default_format)},
        {"sample_rate", core::Json(p.sample_rate)},
        {"speed", float_json(p.speed)},
        {"pitch", float_json(p.pitch)},
        {"volume", float_json(p.volume)},
        {"custom_headers", core::Json(std::move(headers))},
        {"required_auth_fields", text_list(required)},
        {"configured_auth_fields", text_list(configured)},
        {"missing_auth_fields", text_list(missing)},
        {"configured", core::Json(map && missing.empty())},
    });
    // This flag tells a failed read apart from credentials that were simply not filled in.
    // "configured" also tests map, so it stays false here even for a vendor that requires no
    // fields.
    if (!map) view.set("unreadable", core::Json(true));
    providers.push_back(std::move(view));
  }
  return core::Json::object(
      {{"active_provider_id", core::Json(settings.active_provider_id)}, {"providers", core::Json(std::move(providers))}});
}

// Both bounds are inclusive: for a range of 0.1 to 3, the value 3 passes and 3.1 fails.
core::Status check_float_range(std::string_view name, float value, float min, float max) {
  // NaN is out of every range.
  if (!(value >= min && value <= max))
    return core::fail(fmt::format("{} 必须在 [{}, {}] 范围内", name, format_bound(min), format_bound(max)));
  return core::ok();
}

core::Result<core::Json> get_tts_settings() {
  auto s = load_tts_settings();
  if (!s) return core::with_context(s.error(), "读取 TTS 配置失败: {}");
  return build_tts_settings_view(*s);
}

// Starts from the defaults without loading, so nothing from earlier settings, credentials
// included, is carried into what is saved.
core::Result<core::Json> init_tts_providers_cmd() {
  std::lock_guard lock(tts_store_mutex());
  TtsSettings s = default_tts_settings();
  if (auto saved = save_tts_settings(s); !saved)
    return core::with_context(saved.error(), "初始化 TTS 配置失败: {}");
  return build_tts_settings_view(s);
}

// Checks the request fields before taking the lock, then applies them to a loaded copy. Any error
// return before the save leaves the stored settings as they were.
core::Status update_tts_provider_cmd(const UpdateTtsProviderRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("TTS 服务商 ID 不能为空");
  if (req.name) ZV_CHECK(core::check_name_length(core::trim(*req.name), "TTS 服务商名称"));
  std::string endpoint;
  if (req.endpoint) {
    endpoint = std::string(core::trim(*req.endpoint));
    if (!endpoint.empty()) ZV_CHECK(validate_endpoint_url(endpoint));
  }
  std::string format;
  if (req.default_format) {
    // Lowercased before the comparison, so " MP3 " is accepted and stored as mp3. A blank format
    // passes and later leaves the stored one unchanged.
    format = core::ascii_lower(core::trim(*req.default_format));
    if (!format.empty() && format != "mp3" && format != "wav" && format != "pcm" && format != "ogg" && format != "opus")
      return core::fail("音频格式仅支持 mp3 / wav / pcm / ogg / opus");
  }
  if (req.sample_rate && (*req.sample_rate < 8000 || *req.sample_rate > 48000))
    return core::fail("采样率必须在 8000 - 48000 之间");
  if (req.speed) ZV_CHECK(check_float_range("语速", *req.speed, 0.1f, 3.0f));
  if (req.pitch) ZV_CHECK(check_float_range("音调", *req.pitch, 0.1f, 3.0f));
  if (req.volume) ZV_CHECK(check_float_range("音量", *req.volume, 0.0f, 3.0f));

  auto failed = [](const core::Error& e) { return core::with_context(e, "更新 TTS 服务商失败: {}"); };
  // Held from load to save. Releasing it in between would let another command save its change and
  // then lose it to this older copy.
  std::lock_guard lock(tts_store_mutex());
  auto loaded = load_tts_settings();
  if (!loaded) return failed(loaded.error());
  TtsSettings s = std::move(*loaded);
  TtsProviderConfig* p = nullptr;
  // Takes the first match like find_provider, but needs a mutable pointer. It points into
  // s.providers, so that list must not grow or shrink before the last write through p.
  for (auto& candidate : s.providers)
    if (!p && candidate.id == id) p = &candidate;
  if (!p) return core::fail(fmt::format("更新 TTS 服务商失败: TTS 服务商未找到: {}", id));

  if (req.name) {
    if (auto n = trimmed_non_empty(*req.name)) p->name = *n;
  }
  if (req.enabled) p->enabled = *req.enabled;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // Trailing slashes were just removed, so a path ending in "/v1//" is stored ending in "/v1". A
  // blank endpoint keeps the old one, so this command cannot clear it.
  if (!endpoint.empty()) p->endpoint = endpoint;
  if (req.default_voice) {
    if (auto v = trimmed_non_empty(*req.default_voice)) p->default_voice = *v;
  }
  if (!format.empty()) p->default_format = format;
  if (req.sample_rate) p->sample_rate = *req.sample_rate;
  if (req.speed) p->speed = *req.speed;
  if (req.pitch) p->pitch = *req.pitch;
  if (req.volume) p->volume = *req.volume;
  // Headers are replaced as a whole, unlike credentials, which are merged key by key. Sending an
  // empty map therefore removes the stored headers.
  if (req.custom_headers) p->custom_headers = trim_text_map(*req.custom_headers);
  if (req.credentials) {
    // An entry that cannot be read is replaced whole when credentials are sent.
    auto stored = parse_credentials_json(p->encrypted_credentials);
    TextMap map = stored ? std::move(*stored) : TextMap{};
    // With a=1 and b=2 stored, sending a as the mask and c=3 gives a=1, b=2, c=3: keys that are
    // not sent stay. A mask for a key with nothing stored adds nothing.
    for (const auto& [k, v] : trim_text_map(*req.credentials)) {
      if (v == kSecretMask) continue;  // the page's mask: keep what is stored
      if (v.empty()) map.erase(k);
      else map.insert_or_assign(k, v);
    }
    // No credentials are stored as empty text, not as an encrypted empty object.
    // parse_credentials_json reads that back as an empty map.
    if (map.empty()) {
      p->encrypted_credentials.clear();
    } else {
      auto enc = encrypt_text_map(map);
      if (!enc) return failed(enc.error());
      p->encrypted_credentials = std::move(*enc);
    }
  }
  if (auto saved = save_tts_settings(s); !saved) return failed(saved.error());
  return core::ok();
}

// The id must exist in the settings loaded under the lock, so the saved active id refers to a
// provider in that same list.
core::Status set_active_tts_provider_cmd(const TtsProviderIdRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("TTS 服务商 ID 不能为空");
  std::lock_guard lock(tts_store_mutex());
  auto s = load_tts_settings();
  if (!s) return core::with_context(s.error(), "切换 TTS 服务商失败: {}");
  if (!find_provider(*s, id)) return core::fail(fmt::format("切换 TTS 服务商失败: TTS 服务商未找到: {}", id));
  s->active_provider_id = id;
  if (auto saved = save_tts_settings(*s); !saved)
    return core::with_context(saved.error(), "切换 TTS 服务商失败: {}");
  return core::ok();
}

// Reads the stored settings and changes nothing. A provider that fails a check still gives an ok
// result with success false; errors are kept for a blank or unknown id, a failed load and
// unreadable credentials.
core::Result<core::Json> validate_tts_provider_cmd(const TtsProviderIdRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("TTS 服务商 ID 不能为空");
  auto s = load_tts_settings();
  if (!s) return core::with_context(s.error(), "读取 TTS 配置失败: {}");
  const TtsProviderConfig* p = find_provider(*s, id);
  if (!p) return core::fail(fmt::format("TTS 服务商未找到: {}", id));
  const bool endpoint_valid = validate_endpoint_url(core::trim(p->endpoint)).has_value();
  auto missing = find_missing_auth_fields(*p);
  // Comes before the checks below, so unreadable credentials give an error even for a disabled
  // provider, whereas the settings view lists such a provider as unreadable.
  if (!missing) return core::with_context(missing.error(), "解析 TTS 凭证失败: {}");
  std::string message;
  bool success = false;
  // Only the first problem becomes the message: disabled, then endpoint, then missing fields.
  // endpoint_valid and missing_auth_fields are returned in each case, so a disabled provider with
  // a bad endpoint still reports both facts.
  if (!p->enabled) message = "当前服务商已停用，请先启用";
  else if (!endpoint_valid) message = "Endpoint 地址无效，请检查协议和地址格式";
  else if (!missing->empty()) message = fmt::format("缺少认证字段：{}", core::join(*missing, ", "));
  else {
    message = "配置校验通过，可用于语音播报";
    success = true;
  }
  return core::Json::object({{"success", core::Json(success)},
                             {"message", core::Json(message)},
                             {"endpoint_valid", core::Json(endpoint_valid)},
                             {"missing_auth_fields", text_list(*missing)}});
}

}  // namespace speech
