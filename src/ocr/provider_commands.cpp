/*
 * Answers the page's requests to show, add, change, activate and delete OCR providers. A changing
 * command takes the store lock, loads the whole store, edits it in memory and saves it, holding
 * the lock until it returns, so an error before the save leaves the file as it was. The read
 * command turns each provider into a JSON view with sensitive values masked. Credentials are a
 * text map, written as JSON and encrypted into one string; an update decrypts the old map to fill
 * in what the caller masked or left out.
 */
#include "ocr/provider_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/clock.hpp"
#include "core/names.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "settings/credentials.hpp"

namespace ocr {

// enabled must be sent although the struct has a default: a request without it is refused before
// the command runs.
ZV_RECORD(UpsertOcrProviderRequest,
          opt("provider_id", &Self::provider_id),
          req("name", &Self::name),
          req("vendor", &Self::vendor),
          req("enabled", &Self::enabled),
          opt("endpoint", &Self::endpoint),
          opt("auth", &Self::auth),
          opt("params", &Self::params),
          opt("set_active", &Self::set_active))

namespace {

// An empty map alone means nothing was entered. With unreadable set, the view reports the provider
// as not configured, while an update simply finds no old values to keep.
struct Credentials {
  TextMap map;
  bool unreadable = false;
};

// A provider's stored credential map; unreadable when it no longer decrypts (another master
// key) or is not a JSON object of texts.
Credentials read_credentials(const OcrProviderConfig& p) {
  Credentials c;
  const auto stored = core::trim(p.encrypted_auth);
  if (stored.empty()) return c;
  auto plain = settings::decrypt_secret(stored);
  if (!plain) {
    c.unreadable = true;
    return c;
  }
  auto map = core::from_json_text<TextMap>(*plain);
  if (!map) {
    c.unreadable = true;
    return c;
  }
  // Trimmed on reading as well as on saving, so lookups by template key also match a map stored
  // with padded keys.
  c.map = trim_text_map(*map);
  return c;
}

// The result points into all, so the caller must keep that vector alive and unchanged while using
// it. Null when no template has the vendor.
const OcrVendorTemplate* template_of(const std::vector<OcrVendorTemplate>& all, OcrVendor v) {
  for (const auto& t : all)
    if (t.vendor == v) return &t;
  return nullptr;
}

bool is_sensitive(const OcrVendorTemplate* t, const std::string& key) {
  if (!t) return false;
  for (const auto& f : t->auth_fields)
    if (f.key == key) return f.sensitive;
  return false;
}

// When the credentials are unreadable the map is empty, so every required field is listed as
// missing too.
core::Json provider_view(const OcrProviderConfig& p, const OcrVendorTemplate* t) {
  const Credentials creds = read_credentials(p);
  core::JsonArray missing;
  if (t) {
    for (const auto& f : t->auth_fields) {
      if (!f.required) continue;
      auto it = creds.map.find(f.key);
      if (it == creds.map.end() || it->second.empty()) missing.emplace_back(f.key);
    }
  }
  core::JsonObject auth;
  // An empty sensitive value is shown empty, not masked, so the page can tell a blank secret from
  // a stored one.
  for (const auto& [k, v] : creds.map)
    auth.emplace_back(k, is_sensitive(t, k) ? std::string(v.empty() ? "" : kOcrSecretMask) : v);
  core::JsonObject params;
  for (const auto& [k, v] : p.params) params.emplace_back(k, v);
  const bool configured = !creds.unreadable && (p.vendor == OcrVendor::Builtin || missing.empty());
  core::JsonObject o;
  o.emplace_back("id", p.id);
  o.emplace_back("vendor", ocr_vendor_name(p.vendor));
  o.emplace_back("name", p.name);
  o.emplace_back("enabled", p.enabled);
  o.emplace_back("endpoint", p.endpoint);
  o.emplace_back("auth", core::Json(std::move(auth)));
  o.emplace_back("params", core::Json(std::move(params)));
  o.emplace_back("updated_at", p.updated_at ? core::Json(*p.updated_at) : core::Json());
  o.emplace_back("missing_auth_fields", core::Json(std::move(missing)));
  o.emplace_back("configured", configured);
  // Present only when true; readers must take its absence as readable.
  if (creds.unreadable) o.emplace_back("unreadable", true);
  return core::Json(std::move(o));
}

}  // namespace

core::Result<core::Json> get_ocr_settings_cmd() {
  auto store = load_ocr_provider_store();
  if (!store) return core::with_context(store.error(), "读取 OCR 配置失败: {}");
  // Kept in a local because template_of returns pointers into it.
  const auto templates = ocr_vendor_templates();
  core::JsonArray providers;
  for (const auto& p : store->providers) providers.push_back(provider_view(p, template_of(templates, p.vendor)));
  core::JsonObject view;
  view.emplace_back("active_provider_id", store->active_provider_id);
  view.emplace_back("providers", core::Json(std::move(providers)));
  return core::Json(std::move(view));
}

std::vector<OcrVendorTemplate> list_ocr_provider_templates_cmd() { return ocr_vendor_templates(); }

// An unknown provider_id is no error: it becomes the base of a new entry's id. Vendor and name are
// checked before the lock, so a request refused there never touches the store.
core::Result<std::string> upsert_ocr_provider_cmd(const UpsertOcrProviderRequest& req) {
  const auto vendor = parse_ocr_vendor(req.vendor);
  if (!vendor) return core::fail(fmt::format("不支持的 OCR 供应商: {}", core::ascii_lower(core::trim(req.vendor))));
  ZV_CHECK(core::check_name_length(core::trim(req.name), "OCR 供应商名称"));
  auto fail = [](std::string_view why) { return core::fail(fmt::format("保存 OCR 供应商失败: {}", why)); };
  auto guard = lock_ocr_provider_store();
  auto store = load_ocr_provider_store();
  if (!store) return core::with_context(store.error(), "保存 OCR 供应商失败: {}");

  // Points into store->providers, so nothing may be added to or removed from that list while it is
  // in use; push_back below runs only when it is null.
  OcrProviderConfig* target = nullptr;
  if (req.provider_id) {
    auto it = std::find_if(store->providers.begin(), store->providers.end(),
                           [&](const OcrProviderConfig& p) { return p.id == *req.provider_id; });
    if (it != store->providers.end()) target = &*it;
  }
  if (target && target->vendor == OcrVendor::Builtin && *vendor != OcrVendor::Builtin)
    return fail("内置 OCR 引擎的供应商不能修改");

  TextMap auth = trim_text_map(req.auth);
  const auto templates = ocr_vendor_templates();
  const OcrVendorTemplate* tmpl = template_of(templates, *vendor);
  // Old secrets carry over only within one vendor. Key names such as secret_key occur in several
  // templates, so otherwise one account's secret would be saved under another vendor.
  const bool same_vendor = target && target->vendor == *vendor;
  const Credentials stored = same_vendor ? read_credentials(*target) : Credentials{};
  if (tmpl) {
    for (const auto& f : tmpl->auth_fields) {
      if (!f.sensitive) continue;
      auto it = auth.find(f.key);
      // Absent, empty and masked all mean "not changed". Fields that are not sensitive are shown
      // in the clear, so they are taken from the request as sent.
      const bool kept = it == auth.end() || it->second.empty() || it->second == kOcrSecretMask;
      if (!kept) continue;
      auto old = stored.map.find(f.key);
      if (old != stored.map.end() && !old->second.empty()) auth.insert_or_assign(f.key, old->second);
      else if (it != auth.end() && it->second == kOcrSecretMask) auth.erase(it);  // never store the mask
    }
  }
  std::string encrypted;
  // An empty map is stored as an empty string, which read_credentials takes as no credentials
  // without decrypting.
  if (!auth.empty()) {
    auto sealed = settings::encrypt_secret_v2(core::to_json(auth).dump());
    if (!sealed) return fail("加密认证字段失败");
    encrypted = std::move(*sealed);
  }

  // Built afresh from the request, so an omitted endpoint or params clears the old value; only the
  // id and the secrets merged above survive.
  OcrProviderConfig record;
  record.id = target ? target->id
                     : unique_ocr_provider_id(store->providers,
                                              ocr_provider_id_slug(req.provider_id ? *req.provider_id : std::string(core::trim(req.name))));
  record.name = std::string(core::trim(req.name));
  record.vendor = *vendor;
  record.enabled = req.enabled;
  record.endpoint = std::string(core::trim(req.endpoint));
  record.encrypted_auth = std::move(encrypted);
  record.params = trim_text_map(req.params);
  record.updated_at = core::rfc3339_utc(core::clock().now(), 0);
  // Copied now because record is moved into the list before the id is needed again.
  const std::string id = record.id;
  if (target) *target = std::move(record);
  else store->providers.push_back(std::move(record));
  if (req.set_active) store->active_provider_id = id;
  if (auto saved = save_ocr_provider_store(*store); !saved) return core::with_context(saved.error(), "保存 OCR 供应商失败: {}");
  return id;
}

// The id is compared exactly, without trimming, and enabled is not consulted.
core::Status set_active_ocr_provider_cmd(std::string_view provider_id) {
  auto fail = [](std::string_view why) { return core::fail(fmt::format("设置活动 OCR 供应商失败: {}", why)); };
  auto guard = lock_ocr_provider_store();
  auto store = load_ocr_provider_store();
  if (!store) return core::with_context(store.error(), "设置活动 OCR 供应商失败: {}");
  const bool found = std::any_of(store->providers.begin(), store->providers.end(),
                                 [&](const OcrProviderConfig& p) { return p.id == provider_id; });
  if (!found) return fail(fmt::format("OCR 供应商未找到: {}", provider_id));
  store->active_provider_id = std::string(provider_id);
  if (auto saved = save_ocr_provider_store(*store); !saved) return core::with_context(saved.error(), "设置活动 OCR 供应商失败: {}");
  return {};
}

// Deleting an id that no provider has succeeds, and the store is still saved.
core::Status delete_ocr_provider_cmd(std::string_view provider_id) {
  auto fail = [](std::string_view why) { return core::fail(fmt::format("删除 OCR 供应商失败: {}", why)); };
  auto guard = lock_ocr_provider_store();
  auto store = load_ocr_provider_store();
  if (!store) return core::with_context(store.error(), "删除 OCR 供应商失败: {}");
  auto& list = store->providers;
  auto first = std::find_if(list.begin(), list.end(), [&](const OcrProviderConfig& p) { return p.id == provider_id; });
  if (first != list.end() && first->vendor == OcrVendor::Builtin) return fail("不能删除内置 OCR 引擎");
  std::erase_if(list, [&](const OcrProviderConfig& p) { return p.id == provider_id; });
  // Only when the deleted provider was the active one does the choice move, to the first provider
  // left.
  if (store->active_provider_id == provider_id) store->active_provider_id = list.empty() ? std::string() : list.front().id;
  if (auto saved = save_ocr_provider_store(*store); !saved) return core::with_context(saved.error(), "删除 OCR 供应商失败: {}");
  return {};
}

}  // namespace ocr
