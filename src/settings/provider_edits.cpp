/*
 * Carries out the settings page's commands on model providers and on the general, fast and pro
 * role bindings. Each editing command takes the provider stores mutex, loads a fresh copy, changes
 * it in memory and saves it, so an error before the save leaves the stored data as it was. Input
 * checks that need no stored data mostly run before the lock. Deleting a provider or model also
 * clears the role bindings that refer to it, which touches both the provider store and the active
 * config. The two listing commands only load and convert to JSON, without taking the mutex here.
 */
#include "settings/provider_edits.hpp"

#include <fmt/format.h>

#include "core/names.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "settings/credentials.hpp"
#include "settings/free_service.hpp"

namespace settings {

ZV_RECORD(AddProviderRequest,
          req("name", &Self::name),
          req("api_key", &Self::api_key),
          req("protocol", &Self::protocol),
          req("base_url", &Self::base_url),
          opt("models", &Self::models),
          opt("custom_headers", &Self::custom_headers))

ZV_RECORD(UpdateProviderBasicRequest,
          req("provider_id", &Self::provider_id),
          req("name", &Self::name),
          req("endpoints", &Self::endpoints),
          opt("api_key", &Self::api_key))

ZV_RECORD(UpdateProviderHeadersRequest, req("provider_id", &Self::provider_id), req("headers", &Self::headers))

ZV_RECORD(SwitchRoleRequest,
          req("role", &Self::role),
          req("provider_id", &Self::provider_id),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id))

namespace {

// The template is only known at run time, hence fmt::runtime, so the compiler does not check its
// placeholder. Returning std::unexpected lets the same helper serve functions that return a Result
// and those that return a Status.
std::unexpected<core::Error> wrapped(std::string_view templ, const core::Error& e) {
  return core::with_context(e, fmt::runtime(templ));
}

// Keeps first-seen order: {" a ", "", "a", "b"} gives {"a", "b"}. Comparison is case-sensitive.
std::vector<std::string> collect_trimmed_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string s(core::trim(t));
    if (s.empty()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == s;
    if (!seen) out.push_back(std::move(s));
  }
  return out;
}

// New models start with the text capability alone; the capabilities command below replaces that
// set later.
std::vector<ModelEntry> model_entries_from_ids(const std::vector<std::string>& ids) {
  std::vector<ModelEntry> out;
  for (const auto& id : ids) out.push_back(ModelEntry{id, {ModelModality::text}});
  return out;
}

// Builds what the page sees of a provider. The encrypted key is left out altogether, not masked.
// `protocols` runs parallel to `endpoints`, so a protocol used by two endpoints appears twice.
core::Json provider_list_item(const ProviderConfig& p) {
  core::JsonArray protocols, endpoints, models;
  for (const auto& e : p.endpoints) {
    protocols.emplace_back(protocol_display(e.protocol));
    endpoints.push_back(core::Json::object({{"protocol", protocol_display(e.protocol)}, {"base_url", e.base_url}}));
  }
  for (const auto& m : p.models) {
    core::JsonArray caps;
    for (auto c : m.capabilities) caps.emplace_back(modality_word(c));
    models.push_back(core::Json::object({{"id", m.id}, {"capabilities", core::Json(std::move(caps))}}));
  }
  return core::Json::object({{"id", p.id},
                             {"name", p.name},
                             {"protocols", core::Json(std::move(protocols))},
                             {"endpoints", core::Json(std::move(endpoints))},
                             {"models", core::Json(std::move(models))},
                             {"custom_headers", core::to_json(p.custom_headers)}});
}

// Matches the id exactly, without trimming. The pointer refers into the caller's vector, so it
// must not be used after that vector grows or loses elements.
ProviderConfig* find_editable_provider(std::vector<ProviderConfig>& list, std::string_view id) {
  for (auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

// Unicode lower case, then every space (U+0020) an underscore; nothing else changes.
std::string derive_provider_id(std::string_view trimmed_name) {
  std::string lowered = core::unicode_lower(trimmed_name);
  for (char& c : lowered)
    if (c == ' ') c = '_';
  return lowered;
}

}  // namespace

// ---- providers -------------------------------------------------------------------------------

core::Result<core::Json> list_providers() {
  auto store = load_provider_store();
  if (!store) return wrapped("加载供应商列表失败: {}", store.error());
  core::JsonArray items;
  for (const auto& p : *store) items.push_back(provider_list_item(p));
  return core::Json(std::move(items));
}

// Checks and trims all input first, then locks, derives the id and appends the provider. The id is
// returned so that the caller can address the new entry.
core::Result<std::string> add_provider_cmd(AddProviderRequest r) {
  const std::string name(core::trim(r.name));
  if (name.empty()) return core::fail("供应商名称不能为空");
  ZV_CHECK(core::check_name_length(name, "供应商名称"));
  const std::string key(core::trim(r.api_key));
  if (key.empty()) return core::fail("API Key 不能为空");
  const std::string base_url = clean_base_url(r.base_url);
  ZV_CHECK(validate_base_url(base_url));
  // The check below runs on the cleaned list, so a request holding only blank model ids is refused
  // like an empty one.
  const auto ids = collect_trimmed_texts(r.models);
  if (ids.empty()) return core::fail("请至少填写一个模型 ID");
  for (const auto& model : ids) ZV_CHECK(core::check_name_length(model, "模型 ID"));
  ZV_TRY(protocol, parse_protocol_word(r.protocol));
  // Held until the function returns, so the duplicate check and the save see the same store and no
  // other edit under this mutex can slip in between.
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("添加供应商失败: {}", store.error());
  // The id comes from the name: "My Provider" gives `my_provider`. Names that differ only in case,
  // or in a space against an underscore, therefore collide and the second is refused.
  const std::string id = derive_provider_id(name);
  if (find_editable_provider(*store, id)) return core::fail(fmt::format("添加供应商失败: 供应商已存在: {}", id));
  auto sealed = encrypt_secret_v2(key);
  if (!sealed) return wrapped("添加供应商失败: {}", sealed.error());
  // A provider starts with exactly one endpoint; further ones come through the basic update, which
  // replaces the whole list.
  store->push_back(ProviderConfig{id, name, std::move(*sealed), {ProtocolEndpoint{*protocol, base_url}},
                                  model_entries_from_ids(ids), std::move(r.custom_headers)});
  if (auto st = save_provider_store(*store); !st) return wrapped("添加供应商失败: {}", st.error());
  return id;
}

// Replaces the name and the full endpoint list, and the key only when a new one is given. The id
// stays as it was derived on creation, so a rename does not break role bindings that refer to it.
core::Status update_provider_basic_cmd(UpdateProviderBasicRequest r) {
  const std::string name(core::trim(r.name));
  if (name.empty()) return core::fail("供应商名称不能为空");
  ZV_CHECK(core::check_name_length(name, "供应商名称"));
  if (r.endpoints.empty()) return core::fail("供应商至少需要一个端点");
  // The new list is built completely before the lock, so one bad endpoint rejects the whole
  // update.
  std::vector<ProtocolEndpoint> endpoints;
  for (const auto& e : r.endpoints) {
    const std::string url = clean_base_url(e.base_url);
    if (auto st = validate_base_url(url); !st) return st;
    ZV_TRY(k, parse_protocol_word(e.protocol));
    endpoints.push_back(ProtocolEndpoint{*k, url});
  }
  std::optional<std::string> key;
  if (r.api_key) key = std::string(core::trim(*r.api_key));
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新供应商失败: {}", store.error());
  ProviderConfig* p = find_editable_provider(*store, r.provider_id);
  if (!p) return core::fail(fmt::format("更新供应商失败: 供应商未找到: {}", r.provider_id));
  p->name = name;
  p->endpoints = std::move(endpoints);
  // An absent or blank key means "keep the stored one"; this command cannot clear a key.
  if (key && !key->empty()) {
    auto sealed = encrypt_secret_v2(*key);
    // Name and endpoints are already changed at this point, but only in the loaded copy, so
    // returning here stores nothing.
    if (!sealed) return wrapped("更新供应商失败: {}", sealed.error());
    p->encrypted_key = std::move(*sealed);
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("更新供应商失败: {}", st.error());
  return core::ok();
}

core::Status update_provider_headers_cmd(UpdateProviderHeadersRequest r) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新 Headers 失败: {}", store.error());
  ProviderConfig* p = find_editable_provider(*store, r.provider_id);
  if (!p) return core::fail(fmt::format("更新 Headers 失败: 供应商未找到: {}", r.provider_id));
  // The new headers replace the old set as a whole; a header left out of the request is gone.
  p->custom_headers = std::move(r.headers);
  if (auto st = save_provider_store(*store); !st) return wrapped("更新 Headers 失败: {}", st.error());
  return core::ok();
}

// Removes the provider and empties the roles bound to it. An unknown id is not an error: nothing
// is erased and the command still succeeds.
core::Status delete_provider_cmd(std::string_view provider_id) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("删除供应商失败: {}", store.error());
  std::erase_if(*store, [&](const ProviderConfig& p) { return p.id == provider_id; });
  auto active = load_active_config();
  if (!active) return wrapped("删除供应商失败: {}", active.error());
  bool cleared = false;
  // `|=` makes the call for all three roles; a short-circuiting `||` would stop at the first one
  // cleared and leave later bindings in place.
  for (auto* b : {&active->general, &active->fast, &active->pro}) cleared |= clear_role_binding_for_provider(*b, provider_id);
  // The active config is saved before the provider store. If the second save fails, the provider
  // still exists with its roles unbound, rather than roles pointing at a provider that is gone.
  if (cleared) {
    if (auto st = save_active_config(*active); !st) return wrapped("删除供应商失败: {}", st.error());
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("删除供应商失败: {}", st.error());
  return core::ok();
}

core::Status add_model_to_provider_cmd(std::string_view provider_id, std::string_view model_id) {
  const std::string id(core::trim(model_id));
  if (id.empty()) return core::fail("模型 ID 不能为空");
  ZV_CHECK(core::check_name_length(id, "模型 ID"));
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("添加模型失败: {}", store.error());
  ProviderConfig* p = find_editable_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("添加模型失败: 供应商未找到: {}", provider_id));
  // Compares against the trimmed id, so " m1 " is refused when `m1` exists.
  for (const auto& m : p->models)
    if (m.id == id) return core::fail(fmt::format("添加模型失败: 模型已存在: {}", id));
  p->models.push_back(ModelEntry{id, {ModelModality::text}});
  if (auto st = save_provider_store(*store); !st) return wrapped("添加模型失败: {}", st.error());
  return core::ok();
}

core::Status update_model_capabilities_cmd(std::string_view provider_id, std::string_view model_id,
                                           const std::vector<std::string>& words) {
  // Words that do not parse are skipped, so a mix of known and unknown words succeeds with the
  // known ones. The error comes only when none is left.
  std::vector<ModelModality> caps;
  for (const auto& w : words)
    if (auto m = parse_model_modality(w)) caps.push_back(*m);
  if (caps.empty()) return core::fail("至少需要一个能力标签");
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("更新模型能力失败: {}", store.error());
  ProviderConfig* p = find_editable_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("更新模型能力失败: 供应商未找到: {}", provider_id));
  ModelEntry* model = nullptr;
  for (auto& m : p->models)
    if (!model && m.id == model_id) model = &m;
  if (!model) return core::fail(fmt::format("更新模型能力失败: 模型未找到: {}", model_id));
  // Replaces the set instead of adding to it, so the caller must send every capability that should
  // remain.
  model->capabilities = std::move(caps);
  if (auto st = save_provider_store(*store); !st) return wrapped("更新模型能力失败: {}", st.error());
  return core::ok();
}

// Same order as deleting a provider: roles using the model are cleared and saved first, then the
// provider store. A model id that is not listed is no error, but an unknown provider is.
core::Status delete_model_from_provider_cmd(std::string_view provider_id, std::string_view model_id) {
  std::lock_guard lock(provider_stores_mutex());
  auto store = load_provider_store();
  if (!store) return wrapped("删除模型失败: {}", store.error());
  ProviderConfig* p = find_editable_provider(*store, provider_id);
  if (!p) return core::fail(fmt::format("删除模型失败: 供应商未找到: {}", provider_id));
  std::erase_if(p->models, [&](const ModelEntry& m) { return m.id == model_id; });
  auto active = load_active_config();
  if (!active) return wrapped("删除模型失败: {}", active.error());
  bool cleared = false;
  for (auto* b : {&active->general, &active->fast, &active->pro})
    cleared |= clear_role_binding_for_model(*b, provider_id, model_id);
  if (cleared) {
    if (auto st = save_active_config(*active); !st) return wrapped("删除模型失败: {}", st.error());
  }
  if (auto st = save_provider_store(*store); !st) return wrapped("删除模型失败: {}", st.error());
  return core::ok();
}

// ---- tiers -----------------------------------------------------------------------------------

core::Result<core::Json> get_active_config() {
  auto active = load_active_config();
  if (!active) return wrapped("加载活动配置失败: {}", active.error());
  auto providers = load_provider_store();
  if (!providers) return wrapped("加载活动配置失败: {}", providers.error());
  // is_configured tells whether the role can be served, not just whether a binding is stored. With
  // the fallback, only the shown model and that flag change; provider_id and protocol still come
  // from the stored binding.
  auto view = [&](const ModelRoleBinding& b, bool free_fallback) {
    bool configured = is_model_binding_available(b, *providers);
    std::string model = b.model_id;
    if (!configured && free_fallback && free_service().configured()) {
      configured = true;
      model = "zelvik-free";  // the built-in free route serves general when nothing else does
    }
    return core::Json::object({{"provider_id", b.provider_id},
                               {"protocol", protocol_display(b.protocol)},
                               {"model_id", model},
                               {"is_configured", configured}});
  };
  return core::Json::object(
      {{"general", view(active->general, true)}, {"fast", view(active->fast, false)}, {"pro", view(active->pro, false)}});
}

core::Status switch_role_cmd(const SwitchRoleRequest& r) {
  std::lock_guard lock(provider_stores_mutex());
  // One non-blank id is enough to count as setting a role; only when both are blank is it a
  // request to clear. The protocol is parsed on the setting path alone, so a clear request may
  // carry any protocol text.
  const bool set = !core::is_blank(r.provider_id) || !core::is_blank(r.model_id);
  if (set) {
    ZV_TRY(protocol, parse_protocol_word(r.protocol));
    auto active = load_active_config();
    if (!active) return wrapped("切换角色失败: {}", active.error());
    // `strong` is accepted as another word for `pro`. Any other unknown role name sets general.
    ModelRoleBinding& b = (r.role == "pro" || r.role == "strong") ? active->pro
                          : r.role == "fast"                     ? active->fast
                                                                 : active->general;
    // The ids are stored as given, untrimmed and without checking that the provider or model
    // exists; get_active_config reports whether the binding is usable.
    b = ModelRoleBinding{r.provider_id, *protocol, r.model_id};
    if (auto st = save_active_config(*active); !st) return wrapped("切换角色失败: {}", st.error());
    return core::ok();
  }
  auto active = load_active_config();
  if (!active) return wrapped("清空角色失败: {}", active.error());
  // Unlike setting, clearing does not fall back to general: every role other than fast, pro and
  // strong gives null and is refused below.
  ModelRoleBinding* b = r.role == "fast" ? &active->fast : (r.role == "pro" || r.role == "strong") ? &active->pro : nullptr;
  if (!b) return core::fail("清空角色失败: 不支持清空 general 角色");
  *b = ModelRoleBinding{};
  if (auto st = save_active_config(*active); !st) return wrapped("清空角色失败: {}", st.error());
  return core::ok();
}

// Trims, then drops all trailing slashes: a URL ending in `/v1//` ends in `/v1`. Text made only of
// slashes becomes empty, which validate_base_url then rejects.
std::string clean_base_url(std::string_view raw) {
  std::string_view t = core::trim(raw);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Expects the output of clean_base_url, as it does no trimming itself. The empty check comes first
// so that a blank field gets its own message instead of the format error.
core::Status validate_base_url(std::string_view cleaned) {
  if (cleaned.empty()) return core::fail("Base URL 不能为空");
  auto u = net::parse_url(cleaned);
  if (!u) return core::fail("Base URL 格式无效");
  if (u->scheme != "http" && u->scheme != "https") return core::fail("Base URL 必须以 http:// 或 https:// 开头");
  return core::ok();
}


}  // namespace settings
