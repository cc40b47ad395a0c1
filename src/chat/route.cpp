/*
 * Picks the model route for a turn in steps: load_turn_configs reads the settings,
 * choose_route_candidate tries the bindings in order of preference, and finish_route turns the
 * candidate into a route or an error. The candidate carries the binding beside the route so that
 * candidate_accepts_images can look up the model's capabilities. A request or role binding that
 * does not resolve is passed over silently; errors come only from loading the settings and from
 * finish_route.
 */
#include "chat/route.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "free_quota/free_quota.hpp"

namespace chat {

using settings::ModelRoleBinding;
using settings::ProviderConfig;
using settings::ResolvedModelRoute;

namespace {

// The pointer leads into the given vector, so it holds only while that vector lives and is not
// changed. Ids are compared exactly; callers trim them first where needed.
const ProviderConfig* find_provider(const std::vector<ProviderConfig>& providers, std::string_view id) {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

core::Result<TurnConfigs> load_turn_configs() {
  auto active = settings::load_active_config();
  if (!active) return core::with_context(core::ErrorKind::setup_error, active.error(), "读取模型配置失败: {}");
  auto providers = settings::load_provider_store();
  if (!providers) return core::with_context(core::ErrorKind::setup_error, providers.error(), "读取模型配置失败: {}");
  return TurnConfigs{std::move(*active), std::move(*providers)};
}

// Falls back to general without checking it, so the caller must test the result: tier "pro" with
// an unavailable pro binding gives general, usable or not. The reference points into active, which
// must outlive it.
const ModelRoleBinding& pick_tier_binding(const settings::ActiveConfig& active, std::string_view tier,
                                          const std::vector<ProviderConfig>& providers) {
  if ((tier == "pro" || tier == "strong") && settings::is_model_binding_available(active.pro, providers)) {
    return active.pro;
  }
  if (tier == "fast" && settings::is_model_binding_available(active.fast, providers)) return active.fast;
  return active.general;
}

std::optional<ResolvedModelRoute> resolve_model_binding(std::string_view tier,
                                                        const std::optional<ChatModelBindingRequest>& binding,
                                                        const std::vector<ProviderConfig>& providers) {
  if (!binding) return std::nullopt;
  const auto provider_id = core::trim(binding->provider_id);
  const auto model_id = core::trim(binding->model_id);
  if (provider_id.empty() || model_id.empty()) return std::nullopt;
  auto protocol = settings::parse_protocol_name(binding->protocol);
  if (!protocol) return std::nullopt;
  const ProviderConfig* p = find_provider(providers, provider_id);
  if (!p) return std::nullopt;
  const settings::ProtocolEndpoint* endpoint = nullptr;
  // The first endpoint with the wanted protocol wins, and its base_url becomes the route's.
  for (const auto& e : p->endpoints) {
    if (e.protocol == *protocol) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint) return std::nullopt;
  bool listed = false;
  for (const auto& m : p->models) listed = listed || m.id == model_id;
  if (!listed) return std::nullopt;
  // The key is asked for last, so a binding that names an unknown provider, endpoint or model
  // never gets that far.
  auto key = settings::get_provider_api_key(p->id);
  if (!key) return std::nullopt;
  ResolvedModelRoute r;
  r.requested_role = std::string(tier);
  r.effective_role = std::string(tier);
  r.provider_name = p->name;
  r.base_url = endpoint->base_url;
  r.model_id = std::string(model_id);
  r.api_key = std::move(*key);
  r.custom_headers = p->custom_headers;
  r.protocol = *protocol;
  return r;
}

namespace {

// Trims the ids just as resolve_model_binding does, because candidate_accepts_images compares them
// exactly: " p1 " must be kept as "p1" to find its provider.
std::optional<ModelRoleBinding> binding_of(const ChatModelBindingRequest& b) {
  auto protocol = settings::parse_protocol_name(b.protocol);
  if (!protocol) return std::nullopt;
  return ModelRoleBinding{std::string(core::trim(b.provider_id)), *protocol, std::string(core::trim(b.model_id))};
}

}  // namespace

RouteCandidate choose_route_candidate(std::string_view tier, const TurnConfigs& configs,
                                      const std::optional<ChatModelBindingRequest>& request_binding,
                                      const std::optional<character::CharacterConfig>& role) {
  RouteCandidate c;
  const ModelRoleBinding& tier_binding = pick_tier_binding(configs.active, tier, configs.providers);
  // Recorded before the early returns, though finish_route reads it only when no route was found.
  c.tier_binding_usable = settings::is_model_binding_available(tier_binding, configs.providers);

  if (auto r = resolve_model_binding(tier, request_binding, configs.providers)) {
    c.route = std::move(r);
    // The dereference is sound because resolve_model_binding gives a route only for a binding that
    // is present.
    c.binding = binding_of(*request_binding);
    return c;
  }
  // Both ids must be filled in for the role to count as having its own model; the protocol is left
  // for resolve_model_binding to judge.
  if (role && !core::is_blank(role->model_provider_id) && !core::is_blank(role->model_id)) {
    ChatModelBindingRequest rb{role->model_provider_id, role->model_protocol, role->model_id};
    if (auto r = resolve_model_binding(tier, rb, configs.providers)) {
      c.route = std::move(r);
      c.binding = binding_of(rb);
      return c;
    }
  }
  if (auto r = settings::resolve_role_model(tier)) {
    c.route = std::move(*r);
    // Copies the binding out of configs, so the candidate does not depend on their lifetime.
    c.binding = tier_binding;
  }
  return c;
}

bool candidate_accepts_images(const RouteCandidate& candidate, const TurnConfigs& configs) {
  if (!candidate.route || !candidate.binding) return false;
  const ProviderConfig* p = find_provider(configs.providers, candidate.binding->provider_id);
  if (!p) return false;
  // The first model with the bound id decides; a later duplicate that lists images is not looked
  // at.
  for (const auto& m : p->models) {
    if (m.id != candidate.binding->model_id) continue;
    for (auto cap : m.capabilities)
      if (cap == settings::ModelModality::image) return true;
    return false;
  }
  return false;
}

std::optional<std::string> route_model_label(const ResolvedModelRoute& route) {
  auto m = core::trim(route.model_id);
  if (m.empty()) return std::nullopt;
  return std::string(m);
}

core::Result<TurnRoute> finish_route(const RouteCandidate& candidate, std::string_view tier) {
  if (candidate.route) return TurnRoute{*candidate.route, route_model_label(*candidate.route), false};
  // A usable tier binding without a route is reported as an error instead of falling through to
  // the free model, so the turn does not quietly switch models.
  if (candidate.tier_binding_usable) return core::fail(kRouteUnresolvedText, core::ErrorKind::route_unresolved);
  // The free service must be set up before its quota is asked, so a refused turn never spends
  // one of the user's free requests.
  auto free = free_quota::free_model_route(tier);
  if (!free) return core::with_context(core::ErrorKind::route_unresolved, free.error(), "{}");
  if (auto q = free_quota::check_free_quota(); !q)
    return core::with_context(core::ErrorKind::free_quota_exceeded, q.error(), "{}");
  return TurnRoute{std::move(*free), std::string(kFreeModelLabel), true};
}

}  // namespace chat
