#pragma once
// The settings page's edits of the provider registry and the tier bindings. Each failure is
// reported under its action ("添加供应商失败: {}", ...). Keys are stored encrypted only.
//
// Safe for concurrent access from any thread: every edit holds the provider stores' mutex from its
// load to its save.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "settings/providers.hpp"

namespace settings {

struct AddProviderRequest {
  std::string name;
  std::string api_key;
  std::string protocol;
  std::string base_url;
  std::vector<std::string> models;
  std::map<std::string, std::string> custom_headers;
  static const core::RecordDesc& record();
};

struct UpdateProviderBasicRequest {
  std::string provider_id;
  std::string name;
  std::vector<EndpointItem> endpoints;
  std::optional<std::string> api_key;  // absent or blank keeps the stored key
  static const core::RecordDesc& record();
};

struct UpdateProviderHeadersRequest {
  std::string provider_id;
  std::map<std::string, std::string> headers;
  static const core::RecordDesc& record();
};

struct SwitchRoleRequest {
  std::string role;
  std::string provider_id;
  std::string protocol;
  std::string model_id;
  static const core::RecordDesc& record();
};

// "Base URL 不能为空", "Base URL 格式无效", "Base URL 必须以 http:// 或 https:// 开头".
core::Status validate_base_url(std::string_view cleaned);
// Trimmed, trailing slashes removed.
std::string clean_base_url(std::string_view raw);

// The providers as the page lists them (no keys).
core::Result<core::Json> list_providers();
// The new provider's id: its name lower-cased, spaces as underscores.
core::Result<std::string> add_provider_cmd(AddProviderRequest r);
core::Status update_provider_basic_cmd(UpdateProviderBasicRequest r);
core::Status update_provider_headers_cmd(UpdateProviderHeadersRequest r);
// Tiers bound to a deleted provider or model are cleared.
core::Status delete_provider_cmd(std::string_view provider_id);
core::Status add_model_to_provider_cmd(std::string_view provider_id, std::string_view model_id);
core::Status update_model_capabilities_cmd(std::string_view provider_id, std::string_view model_id,
                                           const std::vector<std::string>& capabilities);
core::Status delete_model_from_provider_cmd(std::string_view provider_id, std::string_view model_id);

// {general, fast, pro}: each binding and whether it can be used (general falls back to the free
// route when that is set up).
core::Result<core::Json> get_active_config();
// Binds a tier; an empty provider and model clear fast or pro (general cannot be cleared).
core::Status switch_role_cmd(const SwitchRoleRequest& r);

}  // namespace settings
