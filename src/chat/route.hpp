#pragma once
// Which model a turn talks to: the request's explicit binding, else the role's own binding, else
// the tier's binding; the free route only when the tier's binding is not usable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/request.hpp"
#include "character/store.hpp"
#include "core/error.hpp"
#include "settings/providers.hpp"

namespace chat {

inline constexpr const char* kFreeModelLabel = "zelvik-free";
inline constexpr const char* kRouteUnresolvedText = "读取模型配置失败：无法解析可用模型路由";

struct TurnConfigs {
  settings::ActiveConfig active;
  std::vector<settings::ProviderConfig> providers;
};
// "读取模型配置失败: {}" with the reader's text.
core::Result<TurnConfigs> load_turn_configs();

const settings::ModelRoleBinding& pick_tier_binding(const settings::ActiveConfig& active, std::string_view tier,
                                                     const std::vector<settings::ProviderConfig>& providers);

// A binding that names a known provider, an endpoint of its protocol and a listed model, with a
// key that decrypts; none otherwise (the reason is not the turn's concern).
std::optional<settings::ResolvedModelRoute> resolve_model_binding(
    std::string_view tier, const std::optional<ChatModelBindingRequest>& binding,
    const std::vector<settings::ProviderConfig>& providers);

// The route candidates before the free route is considered.
struct RouteCandidate {
  std::optional<settings::ResolvedModelRoute> route;
  // The provider and model the route uses, for its capabilities (none for the tier route when the
  // binding could not be resolved).
  std::optional<settings::ModelRoleBinding> binding;
  bool tier_binding_usable = false;
};
RouteCandidate choose_route_candidate(std::string_view tier, const TurnConfigs& configs,
                                      const std::optional<ChatModelBindingRequest>& request_binding,
                                      const std::optional<character::CharacterConfig>& role);

// True when the model of the candidate lists the image capability. Judged on the model the turn
// actually uses, whichever binding it came from; the free route takes no images.
bool candidate_accepts_images(const RouteCandidate& candidate, const TurnConfigs& configs);

struct TurnRoute {
  settings::ResolvedModelRoute route;
  std::optional<std::string> model_label;
  bool free_route = false;
};
// The final route. Errors carry the failure code: "route_unresolved" (the tier's binding is
// usable but nothing resolved, or the free service is not set up) and "free_quota_exceeded"
// (the free route's limits refuse; the model label is then "zelvik-free").
core::Result<TurnRoute> finish_route(const RouteCandidate& candidate, std::string_view tier);

std::optional<std::string> route_model_label(const settings::ResolvedModelRoute& route);

}  // namespace chat
