/*
 * Turns requests about speech recognition providers into reads and edits of the provider store,
 * and probes a provider's endpoint without sending audio. Saving, deleting and switching the
 * active provider hold asr_store_mutex from load to save, since each rewrites the whole store; the
 * reading commands work on a loaded copy without it. Vendor templates drive the auth rules: which
 * fields are required, and which are masked or kept out of addresses. The connectivity test runs
 * in a fixed order: pick a mode, check the auth fields, fill the endpoint template, map
 * credentials to headers, then probe over WebSocket or HTTP by the scheme.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/names.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "net/websocket.hpp"
#include "settings/credentials.hpp"
#include "settings/proxy.hpp"
#include "speech/asr.hpp"
#include "speech/common.hpp"
#include "speech/env.hpp"
#include "speech/tts_settings.hpp"

namespace speech {

ZV_RECORD(UpsertAsrProviderRequest,
          opt("provider_id", &Self::provider_id),
          req("name", &Self::name),
          req("vendor", &Self::vendor),
          opt("enabled", &Self::enabled),
          opt("supported_modes", &Self::supported_modes),
          opt("endpoints", &Self::endpoints),
          opt("auth", &Self::auth),
          opt("params", &Self::params),
          opt("headers", &Self::headers),
          opt("set_active", &Self::set_active))

ZV_RECORD(AsrProviderIdRequest, req("provider_id", &Self::provider_id))
ZV_RECORD(AsrProviderModeRequest, req("provider_id", &Self::provider_id), opt("mode", &Self::mode))

// ---- validation ----

core::Result<AsrMode> parse_asr_mode(std::string_view text) {
  // Lower-casing comes first because the comparisons below are exact.
  const std::string m = core::ascii_lower(core::trim(text));
  if (m == "realtime" || m == "stream" || m == "streaming") return AsrMode::realtime;
  if (m == "sentence" || m == "short" || m == "oneshot" || m == "short_sentence") return AsrMode::sentence;
  if (m == "file" || m == "recording_file" || m == "file_transcribe") return AsrMode::file;
  return core::fail(fmt::format("不支持的 ASR 模式: {}", m));
}

// An absent or blank mode is a success holding an empty optional, which callers read as "choose
// one yourself". Only text that is present and unknown is an error.
core::Result<std::optional<AsrMode>> parse_optional_asr_mode(const std::optional<std::string>& text) {
  if (!text || core::trim(*text).empty()) return std::optional<AsrMode>();
  ZV_TRY(mode, parse_asr_mode(*text));
  return std::optional<AsrMode>(*mode);
}

// Drops entries whose key or value is blank, so a later lookup that finds a key can rely on a
// value being there. If two keys become equal once trimmed, the later one in iteration order wins.
TextMap normalize_auth_fields(const TextMap& in) {
  TextMap out;
  for (const auto& [k, v] : in) {
    auto key = trimmed_non_empty(k);
    auto value = trimmed_non_empty(v);
    if (key && value) out.insert_or_assign(*key, *value);
  }
  return out;
}

// Decrypts the stored text and reads it as one flat JSON object of strings. An empty stored text
// means that no auth was saved and gives an empty map, not an error. The result is normalized, so
// blank fields count as absent.
core::Result<TextMap> decrypt_asr_auth_fields(std::string_view encrypted_auth) {
  std::string_view stored = core::trim(encrypted_auth);
  if (stored.empty()) return TextMap{};
  auto plain = settings::decrypt_secret(stored);
  if (!plain) return core::with_context(plain.error(), "解密 ASR 认证字段失败");
  auto doc = core::parse_json(*plain);
  if (!doc || !doc->is_object()) return core::fail("解析 ASR 认证字段失败");
  TextMap map;
  for (const auto& [k, v] : doc->members()) {
    // One value that is not a string rejects the whole object; a partial map would look like a
    // provider with missing fields.
    if (!v.is_string()) return core::fail("解析 ASR 认证字段失败");
    map.insert_or_assign(k, v.as_string());
  }
  return normalize_auth_fields(map);
}

core::Json AsrValidationResult::to_json() const {
  auto list = [](const std::vector<std::string>& l) {
    core::JsonArray a;
    for (const auto& s : l) a.emplace_back(s);
    return core::Json(std::move(a));
  };
  return core::Json::object({{"success", core::Json(success)},
                             {"mode", mode ? core::Json(*mode) : core::Json(nullptr)},
                             {"message", core::Json(message)},
                             {"missing_fields", list(missing_fields)},
                             {"warnings", list(warnings)}});
}

namespace {

// Templates name their vendor by text, so the enum is written out as its id and matched against
// that. The result is a copy, because the list being searched lives only as long as this loop.
std::optional<AsrVendorTemplate> template_of(AsrVendor vendor) {
  std::string word;
  write_asr_vendor_id(vendor, word);
  for (auto& t : asr_vendor_templates())
    if (t.vendor == word) return t;
  return std::nullopt;
}

// Callers pass the template in rather than the vendor, so that a loop over many auth fields builds
// the template list only once.
bool is_sensitive(const std::optional<AsrVendorTemplate>& t, std::string_view key) {
  if (!t) return false;
  for (const auto& f : t->auth_fields)
    if (f.key == key) return f.sensitive;
  return false;
}

core::Json text_object(const TextMap& m) {
  core::JsonObject o;
  for (const auto& [k, v] : m) o.emplace_back(k, core::Json(v));
  return core::Json(std::move(o));
}

}  // namespace

// Collects every problem instead of stopping at the first. Missing required fields and warnings
// both prevent success, but the message names the missing fields first. For example, a provider
// with all its auth fields and no endpoint for the mode has an empty missing_fields, one warning
// and success = false.
AsrValidationResult validate_asr_provider_config(const AsrProviderConfig& provider, const TextMap& auth,
                                                 std::optional<AsrMode> mode) {
  AsrValidationResult r;
  // Without a requested mode the first supported one is checked, so the order of supported_modes
  // matters. If that list is empty too, the checks that depend on a mode are skipped and the
  // result carries no mode.
  if (!mode && !provider.supported_modes.empty()) mode = provider.supported_modes.front();
  if (provider.supported_modes.empty()) r.warnings.emplace_back("未配置 supported_modes，建议至少启用一个模式");
  if (mode) {
    const std::string word(asr_mode_name(*mode));
    if (std::find(provider.supported_modes.begin(), provider.supported_modes.end(), *mode) == provider.supported_modes.end())
      r.warnings.push_back(fmt::format("模式 {} 未在供应商的 supported_modes 中启用", word));
    // Endpoints are keyed by the canonical mode name, the same form upsert_asr_provider_cmd
    // stores.
    if (!provider.endpoints.contains(word)) r.warnings.push_back(fmt::format("模式 {} 缺少 endpoint 配置", word));
  }
  if (auto t = template_of(provider.vendor)) {
    for (const auto& f : t->auth_fields) {
      if (!f.required) continue;
      auto it = auth.find(f.key);
      // The caller may pass a map that was not normalized, so a value of spaces is treated as
      // missing here as well.
      if (it == auth.end() || core::trim(it->second).empty()) r.missing_fields.push_back(f.key);
    }
    if (mode) {
      const std::string word(asr_mode_name(*mode));
      if (std::find(t->supported_modes.begin(), t->supported_modes.end(), word) == t->supported_modes.end())
        r.warnings.push_back(fmt::format("供应商模板 {} 不支持模式 {}", t->label, word));
    }
  }
  if (!r.missing_fields.empty()) r.message = fmt::format("配置缺少必填认证字段：{}", core::join(r.missing_fields, ", "));
  else if (!r.warnings.empty()) r.message = "配置存在可用性风险，请根据提示修正";
  else {
    r.message = "配置校验通过，可用于语音输入";
    r.success = true;
  }
  if (mode) r.mode = std::string(asr_mode_name(*mode));
  return r;
}

// ---- commands ----

core::Result<core::Json> get_asr_settings() {
  auto store = load_asr_provider_store();
  if (!store) return core::with_context(store.error(), "读取 ASR 配置失败: {}");
  core::JsonArray views;
  for (const auto& p : store->providers) {
    auto auth = decrypt_asr_auth_fields(p.encrypted_auth);
    const auto tmpl = template_of(p.vendor);
    // One entry that cannot be read must not hide the others: it is listed as such.
    const AsrValidationResult v = validate_asr_provider_config(p, auth ? *auth : TextMap{}, std::nullopt);
    TextMap shown;
    if (auth) {
      // The key stays in the view even when its value is masked, which lets the page tell a secret
      // that is set from one that is not.
      for (const auto& [k, value] : *auth) shown.emplace(k, is_sensitive(tmpl, k) ? std::string(kSecretMask) : value);
    }
    core::JsonArray modes;
    for (auto m : p.supported_modes) modes.emplace_back(asr_mode_name(m));
    std::string vendor;
    write_asr_vendor_id(p.vendor, vendor);
    core::Json view = core::Json::object({{"id", core::Json(p.id)},
                                          {"vendor", core::Json(vendor)},
                                          {"name", core::Json(p.name)},
                                          {"enabled", core::Json(p.enabled)},
                                          {"supported_modes", core::Json(std::move(modes))},
                                          {"endpoints", text_object(p.endpoints)},
                                          {"auth", text_object(shown)},
                                          {"params", text_object(p.params)},
                                          {"headers", text_object(p.headers)},
                                          {"updated_at", p.updated_at ? core::Json(*p.updated_at) : core::Json(nullptr)},
                                          {"missing_auth_fields", text_list(v.missing_fields)},
                                          {"warnings", text_list(v.warnings)},
                                          {"configured", core::Json(auth && v.success)}});
    // The key is present only on entries that failed to decrypt, so its absence means the auth was
    // readable.
    if (!auth) view.set("unreadable", core::Json(true));
    views.push_back(std::move(view));
  }
  return core::Json::object({{"active_provider_id", core::Json(store->active_provider_id)}, {"providers", core::Json(std::move(views))}});
}

core::Json list_asr_provider_templates_cmd() { return asr_templates_json(asr_vendor_templates()); }
core::Json get_asr_provider_schema_cmd() { return asr_provider_schema(); }

namespace {

// Expects text already trimmed and lower-cased. Unknown names give nullopt, which the caller turns
// into an error; they do not fall back to custom, which has to be asked for by name.
std::optional<AsrVendor> vendor_alias(const std::string& v) {
  if (v == "tencent" || v == "tencent_cloud") return AsrVendor::tencent;
  if (v == "aliyun" || v == "alibaba" || v == "alicloud") return AsrVendor::aliyun;
  if (v == "baidu") return AsrVendor::baidu;
  if (v == "huawei" || v == "huaweicloud") return AsrVendor::huawei;
  if (v == "xfyun" || v == "iflytek" || v == "i_flytek") return AsrVendor::xfyun;
  if (v == "volcengine" || v == "bytedance") return AsrVendor::volcengine;
  if (v == "custom") return AsrVendor::custom;
  return std::nullopt;
}

}  // namespace

// Creates a provider or replaces an existing one and returns the id it is stored under. The
// request is checked and normalized before the lock is taken, so bad input fails without touching
// the store. Callers should use the returned id: for a new provider it can differ from the one
// they sent.
core::Result<std::string> upsert_asr_provider_cmd(const UpsertAsrProviderRequest& req) {
  const std::string name(core::trim(req.name));
  if (name.empty()) return core::fail("ASR 供应商名称不能为空");
  ZV_CHECK(core::check_name_length(name, "ASR 供应商名称"));
  const std::string vendor_text = core::ascii_lower(core::trim(req.vendor));
  const auto vendor = vendor_alias(vendor_text);
  if (!vendor) return core::fail(fmt::format("不支持的 ASR 供应商: {}", vendor_text));
  std::vector<AsrMode> modes;
  for (const auto& m : req.supported_modes) {
    ZV_TRY(mode, parse_asr_mode(m));
    // Aliases can name the same mode twice, so duplicates are dropped after parsing and the first
    // position is kept: "stream", "file", "realtime" gives realtime, file. The first entry is the
    // default mode in validation.
    if (std::find(modes.begin(), modes.end(), *mode) == modes.end()) modes.push_back(*mode);
  }
  // A provider is stored with at least one mode; realtime stands in when the request names none.
  if (modes.empty()) modes.push_back(AsrMode::realtime);
  for (const auto& [k, v] : req.endpoints) {
    std::string_view value = core::trim(v);
    // A blank endpoint means "not configured" and passes; it is left out of the stored map further
    // down. Any other must be valid, or the request ends here.
    if (!value.empty()) ZV_CHECK(validate_endpoint_url(value));
  }
  const TextMap params = normalize_auth_fields(trim_text_map(req.params));
  const TextMap headers = normalize_auth_fields(trim_text_map(req.headers));
  TextMap auth = normalize_auth_fields(trim_text_map(req.auth));
  // The page sends the mask back for a secret it was only shown as set: that keeps the stored one.
  std::erase_if(auth, [](const auto& e) { return e.second == kSecretMask; });
  TextMap endpoints;
  for (const auto& [k, v] : trim_text_map(req.endpoints)) {
    if (v.empty()) continue;
    // Keys are rewritten to the canonical mode name because later lookups use only that form. An
    // endpoint sent under "stream" is stored under the name of realtime. Keys that are no known
    // mode are skipped without an error.
    auto mode = parse_asr_mode(k);
    if (!mode) continue;
    endpoints.insert_or_assign(std::string(asr_mode_name(*mode)), v);
  }
  const std::string id_text = req.provider_id ? std::string(core::trim(*req.provider_id)) : std::string();

  auto failed = [](const std::string& inner) { return core::fail(fmt::format("保存 ASR 供应商失败: {}", inner)); };
  // Held until the function returns. Without it, two edits could load the same store and the later
  // save would drop the other's change.
  std::lock_guard lock(asr_store_mutex());
  auto loaded = load_asr_provider_store();
  if (!loaded) return failed(loaded.error().message);
  AsrProviderStore store = std::move(*loaded);
  // Points into store.providers, so nothing may add or remove entries while it is in use. The
  // push_back below runs only when it is null.
  AsrProviderConfig* target = nullptr;
  if (!id_text.empty())
    for (auto& p : store.providers)
      if (!target && p.id == id_text) target = &p;
  // Secrets carry over only while the vendor stays the same, since another vendor's fields mean
  // something else. If the stored auth cannot be decrypted, the merge is skipped and only the
  // submitted values are saved.
  if (target && *vendor == target->vendor) {
    if (auto stored = decrypt_asr_auth_fields(target->encrypted_auth)) {
      const auto tmpl = template_of(*vendor);
      for (const auto& f : tmpl->auth_fields) {
        // Fills in only sensitive fields that the request left out or sent as the mask. A field
        // that is not sensitive and is missing from the request is therefore removed, and a newly
        // typed secret wins over the stored one.
        if (!f.sensitive || auth.contains(f.key)) continue;
        if (auto it = stored->find(f.key); it != stored->end() && !it->second.empty()) auth.emplace(f.key, it->second);
      }
    }
  }
  core::JsonObject auth_json;
  for (const auto& [k, v] : auth) auth_json.emplace_back(k, core::Json(v));
  // Auth is encrypted as one JSON object of strings, the form decrypt_asr_auth_fields reads back.
  auto encrypted = settings::encrypt_secret_v2(core::Json(std::move(auth_json)).dump());
  if (!encrypted) return failed("加密 ASR 认证字段失败");

  AsrProviderConfig record;
  if (target) {
    // An existing id survives a change of name or vendor, so active_provider_id keeps pointing at
    // this entry.
    record.id = target->id;
  } else {
    std::string word;
    write_asr_vendor_id(*vendor, word);
    // The wanted id, or vendor and name joined by "_", is only a starting point: it is made a slug
    // and then unique among the stored providers.
    const std::string t = !id_text.empty() ? id_text : fmt::format("{}_{}", word, name);
    record.id = unique_asr_provider_id(store.providers, provider_id_slug(t));
  }
  record.name = name;
  record.vendor = *vendor;
  record.enabled = req.enabled;
  record.supported_modes = modes;
  record.endpoints = endpoints;
  record.encrypted_auth = std::move(*encrypted);
  record.params = params;
  record.headers = headers;
  record.updated_at = core::rfc3339_utc(core::clock().now(), 0);
  // Copied now because the record is moved into the store on the next step, and the id is still
  // needed for the active provider and the reply.
  const std::string id = record.id;
  // The entry is replaced as a whole, not merged: apart from the id and the secrets kept above,
  // its contents come from this request.
  if (target) *target = std::move(record);
  else store.providers.push_back(std::move(record));
  // With no active provider yet, the first enabled one saved takes the place without being asked.
  // Otherwise the active one changes only through set_active.
  if (req.set_active || (store.active_provider_id.empty() && req.enabled)) store.active_provider_id = id;
  if (auto saved = save_asr_provider_store(store); !saved) return failed(saved.error().message);
  return id;
}

// Removes the provider and, if it was the active one, picks a replacement in the same save, so the
// file does not name a deleted provider as active.
core::Status delete_asr_provider_cmd(std::string_view provider_id) {
  const std::string id(core::trim(provider_id));
  if (id.empty()) return core::fail("ASR 供应商 ID 不能为空");
  std::lock_guard lock(asr_store_mutex());
  auto store = load_asr_provider_store();
  if (!store) return core::with_context(store.error(), "删除 ASR 供应商失败: {}");
  const auto before = store->providers.size();
  std::erase_if(store->providers, [&](const auto& p) { return p.id == id; });
  // An unchanged count means that nothing matched; the command fails here and the file is not
  // rewritten.
  if (store->providers.size() == before) return core::fail(fmt::format("删除 ASR 供应商失败: ASR 供应商未找到: {}", id));
  if (store->active_provider_id == id) {
    // Cleared first, so that with no enabled provider left the store ends up with no active one.
    // Otherwise the first enabled entry in stored order wins: deleting C from A (disabled), B
    // (enabled), C makes B active.
    store->active_provider_id.clear();
    for (const auto& p : store->providers)
      if (p.enabled) {
        store->active_provider_id = p.id;
        break;
      }
  }
  if (auto saved = save_asr_provider_store(*store); !saved)
    return core::with_context(saved.error(), "删除 ASR 供应商失败: {}");
  return core::ok();
}

core::Status set_active_asr_provider_cmd(const AsrProviderIdRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("ASR 供应商 ID 不能为空");
  std::lock_guard lock(asr_store_mutex());
  auto store = load_asr_provider_store();
  if (!store) return core::with_context(store.error(), "切换 ASR 供应商失败: {}");
  // Checked under the same lock as the save, so the id cannot be deleted between the check and the
  // write.
  if (std::none_of(store->providers.begin(), store->providers.end(), [&](const auto& p) { return p.id == id; }))
    return core::fail(fmt::format("切换 ASR 供应商失败: ASR 供应商未找到: {}", id));
  store->active_provider_id = id;
  if (auto saved = save_asr_provider_store(*store); !saved)
    return core::with_context(saved.error(), "切换 ASR 供应商失败: {}");
  return core::ok();
}

// Validates one stored provider. Unlike get_asr_settings, which lists an entry with unreadable
// auth, this returns the decryption failure as an error, because that entry is all the caller
// asked about.
core::Result<core::Json> validate_asr_provider_cmd(const AsrProviderModeRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("ASR 供应商 ID 不能为空");
  ZV_TRY(mode, parse_optional_asr_mode(req.mode));
  auto store = load_asr_provider_store();
  if (!store) return core::with_context(store.error(), "读取 ASR 配置失败: {}");
  for (const auto& p : store->providers) {
    if (p.id != id) continue;
    auto auth = decrypt_asr_auth_fields(p.encrypted_auth);
    if (!auth) return core::with_context(auth.error(), "解密 ASR 认证字段失败: {}");
    return validate_asr_provider_config(p, *auth, *mode).to_json();
  }
  return core::fail(fmt::format("ASR 供应商未找到: {}", id));
}

// ---- connectivity test ----

bool asr_mode_available(const AsrProviderConfig& provider, AsrMode mode) {
  return std::find(provider.supported_modes.begin(), provider.supported_modes.end(), mode) != provider.supported_modes.end() ||
         provider.endpoints.contains(std::string(asr_mode_name(mode)));
}

// Replaces each {key} with its encoded value, for example {lang} with "a b" becomes a%20b. Auth is
// applied before params, so for a key in both the auth value is used, as no placeholder is left
// for the other. Placeholders without a value stay in the text for find_unfilled_variables to
// report.
core::Result<std::string> fill_endpoint_template(std::string_view endpoint, const TextMap& auth, const TextMap& params) {
  // Where the address may carry values: after its authority. "scheme://authority/...".
  std::size_t authority_end = std::string_view::npos;
  if (auto sep = endpoint.find("://"); sep != std::string_view::npos) {
    authority_end = endpoint.find_first_of("/?#", sep + 3);
    const std::string_view authority = endpoint.substr(sep + 3, authority_end == std::string_view::npos ? endpoint.npos : authority_end - sep - 3);
    if (authority.find('{') != std::string_view::npos) return core::fail(std::string(kTemplateInAuthority));
  }
  std::string out(endpoint);
  auto apply = [&](const TextMap& m) {
    for (const auto& [k, v] : m) {
      std::string_view key = core::trim(k), value = core::trim(v);
      if (key.empty() || value.empty()) continue;
      const std::string needle = "{" + std::string(key) + "}";
      const std::string encoded = net::percent_encode_component(value);
      // The search resumes after the inserted text, so a replacement is not scanned again and the
      // loop ends whatever the value holds.
      for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + encoded.size()))
        out.replace(at, needle.size(), encoded);
    }
  };
  apply(auth);
  apply(params);
  return out;
}

// Lists the distinct placeholder names still in the text, in order of first appearance:
// "{a}/{b}?x={a}" gives a, b. Empty braces are ignored, and an opening brace that is never closed
// ends the scan.
std::vector<std::string> find_unfilled_variables(std::string_view text) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) break;
    std::string name(core::trim(text.substr(i + 1, close - i - 1)));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    i = close + 1;
  }
  return names;
}

namespace {

// The headers for a probe, plus a note for the user when some custom ones were left out.
struct HeaderSet {
  net::Headers headers;  // lower-case names
  std::optional<std::string> warning;
};

// The characters HTTP allows in a header name. The parameter is unsigned so that bytes above 0x7f
// compare as large values instead of negative ones.
bool token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool valid_name(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) { return token_char(c); }); }
// Refuses control characters other than tab. A carriage return or line feed in a value would
// otherwise end the header and start another one. Bytes from 0x80 up pass, so UTF-8 text is
// accepted.
bool valid_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// Replaces an existing entry instead of adding a second. Names are compared exactly, so callers
// must pass them in lower case.
void set_header(net::Headers& h, const std::string& name, std::string value) {
  for (auto& [k, v] : h)
    if (k == name) {
      v = std::move(value);
      return;
    }
  h.emplace_back(name, std::move(value));
}
bool has_header(const net::Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& e) { return e.first == name; });
}

// Takes the custom headers first, then derives credential headers from auth only where no custom
// header already sets them. A user can thus override the derived authorization or x-api-key.
HeaderSet map_auth_headers(const TextMap& headers, const TextMap& auth) {
  HeaderSet out;
  int invalid = 0;
  for (const auto& [k, v] : headers) {
    std::string_view name = core::trim(k), value = core::trim(v);
    // Blank entries are skipped quietly and do not count towards the warning about invalid
    // headers.
    if (name.empty() || value.empty()) continue;
    if (!valid_name(name) || !valid_value(value)) {
      ++invalid;
      continue;
    }
    set_header(out.headers, core::ascii_lower(name), std::string(value));
  }
  if (!auth.empty() && !has_header(out.headers, "authorization")) {
    // Tried in this order, and the first key present decides; the rest are not looked at. An
    // "authorization" value is sent as it stands, while the others get the scheme in front: token
    // = abc gives "Bearer abc".
    for (const char* key : {"authorization", "access_token", "token"}) {
      auto it = auth.find(key);
      if (it == auth.end()) continue;
      std::string value = std::string_view(key) == "authorization" ? it->second : fmt::format("Bearer {}", it->second);
      if (valid_value(value)) set_header(out.headers, "authorization", value);
      break;
    }
  }
  // Independent of the block above: a provider with both a token and an api_key sends both
  // headers.
  if (!auth.empty() && !has_header(out.headers, "x-api-key")) {
    if (auto it = auth.find("api_key"); it != auth.end() && !core::trim(it->second).empty() && valid_value(it->second))
      set_header(out.headers, "x-api-key", it->second);
  }
  if (invalid > 0) out.warning = fmt::format("有 {} 个自定义 Header 格式无效，已忽略", invalid);
  return out;
}

// What a probe learned. A status is set only when the server answered over HTTP, and challenge is
// set only together with reachable: the server is there but wants other credentials or parameters.
struct ProbeOutcome {
  std::string text;
  bool reachable = false;
  bool challenge = false;
  std::optional<int> status;
  std::uint64_t elapsed_ms = 0;
};

// Uses the steady clock, so a change of the system time during a probe cannot distort the result.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Sends one GET through the proxy configured for speech recognition and judges only the status.
// Failures are reported in the outcome's text, with reachable left false. Proxy and client setup
// happen before the clock starts, so they are not part of the elapsed time.
ProbeOutcome http_probe(const std::string& url, const net::Headers& headers, const std::vector<std::string>& secrets) {
  ProbeOutcome o;
  net::HttpClientBuilder builder;
  builder.timeout(speech_timeouts().asr_probe);
  auto with_proxy = settings::apply_proxy_settings(std::move(builder), settings::ProxyScope::asr);
  if (!with_proxy) {
    o.text = fmt::format("代理配置无效: {}", with_proxy.error().message);
    return o;
  }
  auto client = with_proxy->build();
  if (!client) {
    o.text = fmt::format("初始化 HTTP 客户端失败: {}", core::redact_secrets(client.error().message, secrets));
    return o;
  }
  const auto start = std::chrono::steady_clock::now();
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = headers;
  // The status alone decides the outcome, so the body is not read.
  req.read_body = false;
  auto resp = client->send(req);
  o.elapsed_ms = elapsed_since(start);
  if (!resp) {
    o.text = fmt::format("HTTP 探测失败: {}", core::redact_secrets(resp.error().message, secrets));
    return o;
  }
  const int s = resp->status;
  o.status = s;
  o.text = fmt::format("HTTP 探测返回 {}", s);
  // A redirect is not followed: the credentials would go along to wherever it points.
  o.reachable = s < 500;
  o.challenge = s == 400 || s == 401 || s == 403;
  return o;
}

// Attempts a WebSocket handshake and sorts failures by kind. It is stricter than http_probe: of
// the refused handshakes only 400, 401 and 403 count as reachable, so a 404 fails here although it
// passes over HTTP.
ProbeOutcome ws_probe(const std::string& url, const net::Headers& headers, const std::vector<std::string>& secrets) {
  ProbeOutcome o;
  net::WsOptions options;
  const auto limit = speech_timeouts().asr_probe;
  options.connect_timeout = limit;
  options.headers = headers;
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  auto socket = net::WebSocket::connect(url, options, {}, &status);
  o.elapsed_ms = elapsed_since(start);
  if (socket) {
    o.status = (*socket)->handshake_status();
    o.text = fmt::format("WebSocket 握手成功（HTTP {}）", *o.status);
    o.reachable = true;
    return o;
  }
  const auto& e = socket.error();
  if (e.is_url()) {
    o.text = fmt::format("构建 WebSocket 请求失败: {}", e.message);
    o.elapsed_ms = 0;
  } else if (e.is_timeout()) {
    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and a limit under one
    // second shows as 1 instead of 0.
    o.text = fmt::format("WebSocket 连接超时（{} 秒）", (limit.count() + 999) / 1000);
  } else if (e.is_handshake()) {
    o.status = status;
    o.text = fmt::format("WebSocket 握手返回 HTTP {}", status);
    o.reachable = o.challenge = status == 400 || status == 401 || status == 403;
  } else {
    o.text = fmt::format("WebSocket 连接失败: {}", core::redact_secrets(e.message, secrets));
  }
  return o;
}

// The reply shape shared by all outcomes of the test. The two optional texts become null when
// absent, so all four keys are present either way.
core::Json test_result(bool success, std::string message, std::optional<std::string> response_text,
                       std::optional<std::string> error_detail) {
  return core::Json::object({{"success", core::Json(success)},
                             {"message", core::Json(std::move(message))},
                             {"response_text", response_text ? core::Json(*response_text) : core::Json(nullptr)},
                             {"error_detail", error_detail ? core::Json(*error_detail) : core::Json(nullptr)}});
}

}  // namespace

// Tests one provider from the stored configuration. A bad id or mode, an unreadable store and
// undecryptable auth come back as errors; everything found after that, from a missing endpoint to
// a failed connection, is a normal reply with success = false that the page can show.
core::Result<core::Json> test_asr_provider_cmd(const AsrProviderModeRequest& req) {
  const std::string id(core::trim(req.provider_id));
  if (id.empty()) return core::fail("ASR 供应商 ID 不能为空");
  ZV_TRY(asked, parse_optional_asr_mode(req.mode));
  auto store = load_asr_provider_store();
  if (!store) return core::with_context(store.error(), "读取 ASR 配置失败: {}");
  const AsrProviderConfig* p = nullptr;
  for (const auto& candidate : store->providers)
    if (!p && candidate.id == id) p = &candidate;
  if (!p) return core::fail(fmt::format("ASR 供应商未找到: {}", id));
  if (!p->enabled) return test_result(false, "当前 ASR 供应商已停用", std::nullopt, "请先启用该供应商，再执行测试");
  auto auth = decrypt_asr_auth_fields(p->encrypted_auth);
  if (!auth) return core::with_context(auth.error(), "解密 ASR 认证字段失败: {}");

  std::optional<AsrMode> mode;
  if (*asked) {
    // The first star opens the Result, the second the optional inside it.
    if (!asr_mode_available(*p, **asked))
      return test_result(false, "ASR 连接测试失败", std::nullopt,
                         fmt::format("当前供应商未配置 {} 模式", asr_mode_name(**asked)));
    mode = **asked;
  } else {
    // With no mode requested, the first available one in this order is tested, whatever the order
    // in supported_modes.
    for (AsrMode m : {AsrMode::realtime, AsrMode::sentence, AsrMode::file})
      if (!mode && asr_mode_available(*p, m)) mode = m;
    if (!mode) return test_result(false, "ASR 连接测试失败", std::nullopt, "当前供应商缺少可测试的 ASR 模式");
  }
  const std::string word(asr_mode_name(*mode));
  const AsrValidationResult v = validate_asr_provider_config(*p, *auth, mode);
  // Only missing auth fields stop the test. Warnings do not, since a provider with warnings may
  // still be reachable.
  if (!v.missing_fields.empty())
    return test_result(false, "ASR 连接测试失败", v.message, fmt::format("缺少认证字段：{}", core::join(v.missing_fields, ", ")));
  auto endpoint_it = p->endpoints.find(word);
  if (endpoint_it == p->endpoints.end() || core::trim(endpoint_it->second).empty())
    return test_result(false, "ASR 连接测试失败", fmt::format("未配置 {} 模式的 endpoint", word), std::nullopt);

  // Only values that are no secret go into the address: it shows up in server and proxy logs.
  const auto tmpl = template_of(p->vendor);
  TextMap open_values;
  for (const auto& [k, value] : *auth)
    if (!is_sensitive(tmpl, k)) open_values.emplace(k, value);
  // Sensitive values were left out above, so an endpoint with a placeholder for one keeps it and
  // is refused below as unfilled.
  auto filled = fill_endpoint_template(endpoint_it->second, open_values, p->params);
  if (!filled) return test_result(false, "ASR 连接测试失败", std::nullopt, filled.error().message);
  // The address as replies show it: every substituted value masked.
  std::string shown = endpoint_it->second;
  for (const TextMap* m : std::initializer_list<const TextMap*>{&open_values, &p->params}) {
    for (const auto& [k, value] : *m) {
      std::string_view key = core::trim(k);
      if (key.empty() || core::trim(value).empty()) continue;
      const std::string needle = "{" + std::string(key) + "}";
      for (std::size_t at = shown.find(needle); at != std::string::npos; at = shown.find(needle, at + 3))
        shown.replace(at, needle.size(), "***");
    }
  }
  if (auto unfilled = find_unfilled_variables(*filled); !unfilled.empty())
    return test_result(false, "ASR 连接测试失败", std::nullopt,
                       fmt::format("endpoint 模板变量未填充：{}", core::join(unfilled, ", ")));
  // Checked again after filling, because the stored check saw the template and not the final
  // address.
  if (auto ok = validate_endpoint_url(*filled); !ok) return test_result(false, "ASR 连接测试失败", std::nullopt, ok.error().message);

  const HeaderSet headers = map_auth_headers(p->headers, *auth);
  std::vector<std::string> secrets = secret_forms(*auth);
  // An address carries values in percent-encoded form, so an error that quotes it would slip past
  // redaction of the plain text alone.
  for (const auto& [k, value] : open_values) secrets.push_back(net::percent_encode_component(value));
  const std::string target(core::trim(*filled));
  const auto parsed = net::parse_url(target);
  // An address that does not parse goes to http_probe, whose error then describes the problem.
  const bool websocket = parsed && (parsed->scheme == "ws" || parsed->scheme == "wss");
  const ProbeOutcome o = websocket ? ws_probe(target, headers.headers, secrets) : http_probe(target, headers.headers, secrets);

  const std::string detail = fmt::format("模式：{}；endpoint：{}；状态码：{}；耗时：{}ms", word, shown,
                                         o.status ? std::to_string(*o.status) : std::string("-"), o.elapsed_ms);
  // The summary goes into response_text and the cause into error_detail, so the user sees the
  // mode, masked endpoint and timing even on failure.
  if (!o.reachable) return test_result(false, "ASR 连通测试失败", detail, o.text);
  std::string text = detail;
  if (headers.warning) text += fmt::format("；{}", *headers.warning);
  // A challenge still counts as a pass, so the reply adds that only connectivity was shown, not
  // that the credentials work.
  if (o.challenge) text += "；该厂商通常需要请求签名或动态鉴权参数，当前测试以连通性为主";
  return test_result(true, o.challenge ? "ASR 连通测试通过（服务端返回鉴权挑战）" : "ASR 连通测试通过", text, std::nullopt);
}

}  // namespace speech
