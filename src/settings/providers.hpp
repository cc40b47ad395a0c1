#pragma once
// providers.toml (the provider registry) and active.toml (the tier bindings), each read through
// a cache keyed by the file's modification time; and model routing over both.
//
// Safe for concurrent access from any thread: the caches are read and filled under mutexes, and
// writers hold provider_stores_mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace settings {

enum class ProviderApiKind : std::uint8_t { anthropic, openai, openai_response, gemini };
enum class ModelModality : std::uint8_t { text, image, video };

std::string_view protocol_word(ProviderApiKind k);     // "openai_response"
std::string_view protocol_display(ProviderApiKind k);  // "OpenAI Response"
std::string_view modality_word(ModelModality m);       // "image"

// Trimmed, ASCII lower-cased: "anthropic", "openai", "openai_response" / "openai response", "gemini".
std::optional<ProviderApiKind> parse_protocol_name(std::string_view text);
// The commands' reading: Unicode lower case, untrimmed. Error "不支持的协议: {}" with the text
// unchanged.
core::Result<ProviderApiKind> parse_protocol_word(std::string_view text);
std::optional<ModelModality> parse_model_modality(std::string_view text);

struct ProtocolEndpoint {
  ProviderApiKind protocol = ProviderApiKind::openai;
  std::string base_url;
  static const core::RecordDesc& record();
};

struct ModelEntry {
  std::string id;
  std::vector<ModelModality> capabilities{ModelModality::text};
  static const core::RecordDesc& record();
};

struct ProviderConfig {
  std::string id;
  std::string name;
  std::string encrypted_key;  // a stored credential text, never the plain key
  std::vector<ProtocolEndpoint> endpoints;
  std::vector<ModelEntry> models;
  std::map<std::string, std::string> custom_headers;
  static const core::RecordDesc& record();
};

struct ProviderStore {
  std::vector<ProviderConfig> providers;
  static const core::RecordDesc& record();
};

struct ModelRoleBinding {
  std::string provider_id;
  ProviderApiKind protocol = ProviderApiKind::openai;
  std::string model_id;
  static const core::RecordDesc& record();
};

struct ActiveConfig {
  ModelRoleBinding general;
  ModelRoleBinding fast;
  ModelRoleBinding pro;
  static const core::RecordDesc& record();
};

// The command form of an endpoint: an object {protocol, base_url} or a two-text array.
struct EndpointItem {
  std::string protocol;
  std::string base_url;
  static const core::RecordDesc& record();
};

core::Result<std::vector<ProviderConfig>> load_provider_store();
core::Status save_provider_store(const std::vector<ProviderConfig>& providers);
core::Result<ActiveConfig> load_active_config();
core::Status save_active_config(const ActiveConfig& config);

// Held around every load-change-save of the two stores (commands, and later other writers).
std::mutex& provider_stores_mutex();

// ---- routing ---------------------------------------------------------------------------------

struct ResolvedModelRoute {
  std::string requested_role;
  std::string effective_role;
  std::string provider_name;
  std::string base_url;
  std::string model_id;
  std::map<std::string, std::string> custom_headers;
  std::string api_key;  // plain: never log or show it
  ProviderApiKind protocol = ProviderApiKind::openai;
};

std::string normalize_model_tier(std::string_view text);  // "general", "fast" or "pro"
bool is_model_binding_available(const ModelRoleBinding& binding, const std::vector<ProviderConfig>& providers);
core::Result<std::string> get_provider_api_key(std::string_view provider_id);
core::Result<ResolvedModelRoute> resolve_role_model(std::string_view tier);

// Empties a binding whose provider (and model) match; true when it did.
bool clear_role_binding_for_provider(ModelRoleBinding& b, std::string_view provider_id);
bool clear_role_binding_for_model(ModelRoleBinding& b, std::string_view provider_id, std::string_view model_id);

}  // namespace settings

namespace core {
template <>
struct Codec<settings::ProviderApiKind> {
  static bool read(const Json& v, settings::ProviderApiKind& out, std::string& err);
  static Json write(settings::ProviderApiKind k) { return Json(settings::protocol_word(k)); }
};
template <>
struct Codec<settings::ModelModality> {
  static bool read(const Json& v, settings::ModelModality& out, std::string& err);
  static Json write(settings::ModelModality m) { return Json(settings::modality_word(m)); }
};
}  // namespace core
