#pragma once
// Speech recognition is configuration only: the provider store (asr_providers.toml), the vendor
// templates, the JSON Schema of the store, validation, and a connectivity test. No audio is sent.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "speech/common.hpp"

namespace speech {

enum class AsrVendor { tencent, aliyun, baidu, huawei, xfyun, volcengine, custom };
enum class AsrMode { realtime, sentence, file };
const core::EnumWords& enum_words(AsrVendor*);
const core::EnumWords& enum_words(AsrMode*);
std::string_view asr_mode_name(AsrMode mode);
void write_asr_vendor_id(AsrVendor vendor, std::string& out);

struct AsrProviderConfig {
  std::string id;
  std::string name;
  AsrVendor vendor = AsrVendor::custom;
  bool enabled = true;
  std::vector<AsrMode> supported_modes;
  TextMap endpoints;
  std::string encrypted_auth;
  TextMap params;
  TextMap headers;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

struct AsrProviderStore {
  std::uint32_t version = 1;
  std::string active_provider_id;
  std::vector<AsrProviderConfig> providers;
  static const core::RecordDesc& record();
};

std::filesystem::path asr_providers_path();
// Errors: "读取 ASR 配置失败: {}" (path), "解析 ASR 配置失败" (cause kept).
core::Result<AsrProviderStore> load_asr_provider_store();
// A file on disk that does not parse is kept as "<name>.broken-<time>" before it is replaced.
core::Status save_asr_provider_store(const AsrProviderStore& store);
std::mutex& asr_store_mutex();

std::string provider_id_slug(std::string_view text);
std::string unique_asr_provider_id(const std::vector<AsrProviderConfig>& providers, std::string_view base);

// ---- templates and schema ----
struct AsrAuthField {
  std::string key, label;
  bool required = false, sensitive = false;
  std::string placeholder, description;
};
struct AsrEndpointMapping {
  std::string mode, default_url, description;
};
struct AsrVendorTemplate {
  std::string vendor, label, docs_url;
  std::vector<std::string> supported_modes;
  std::vector<AsrAuthField> auth_fields;
  std::vector<AsrEndpointMapping> endpoint_mapping;
  TextMap default_params;
};
std::vector<AsrVendorTemplate> asr_vendor_templates();
core::Json asr_templates_json(const std::vector<AsrVendorTemplate>& templates);
core::Json asr_provider_schema();

// ---- validation ----
core::Result<AsrMode> parse_asr_mode(std::string_view text);
core::Result<std::optional<AsrMode>> parse_optional_asr_mode(const std::optional<std::string>& text);
// Errors: "解密 ASR 认证字段失败", "解析 ASR 认证字段失败".
core::Result<TextMap> decrypt_asr_auth_fields(std::string_view encrypted_auth);
TextMap normalize_auth_fields(const TextMap& in);

struct AsrValidationResult {
  bool success = false;
  std::optional<std::string> mode;
  std::string message;
  std::vector<std::string> missing_fields;
  std::vector<std::string> warnings;
  core::Json to_json() const;
};
AsrValidationResult validate_asr_provider_config(const AsrProviderConfig& provider, const TextMap& auth,
                                                 std::optional<AsrMode> mode);

// ---- commands ----
struct UpsertAsrProviderRequest {
  std::optional<std::string> provider_id;
  std::string name;
  std::string vendor;
  bool enabled = true;
  std::vector<std::string> supported_modes;
  TextMap endpoints;
  TextMap auth;
  TextMap params;
  TextMap headers;
  bool set_active = false;
  static const core::RecordDesc& record();
};
struct AsrProviderIdRequest {
  std::string provider_id;
  static const core::RecordDesc& record();
};
struct AsrProviderModeRequest {
  std::string provider_id;
  std::optional<std::string> mode;
  static const core::RecordDesc& record();
};

core::Result<core::Json> get_asr_settings();
core::Json list_asr_provider_templates_cmd();
core::Json get_asr_provider_schema_cmd();
core::Result<std::string> upsert_asr_provider_cmd(const UpsertAsrProviderRequest& req);
core::Status delete_asr_provider_cmd(std::string_view provider_id);
core::Status set_active_asr_provider_cmd(const AsrProviderIdRequest& req);
core::Result<core::Json> validate_asr_provider_cmd(const AsrProviderModeRequest& req);
core::Result<core::Json> test_asr_provider_cmd(const AsrProviderModeRequest& req);

// ---- connectivity test helpers ----
bool asr_mode_available(const AsrProviderConfig& provider, AsrMode mode);
// Values go in percent-encoded, and only into the path or the query: a placeholder in the
// authority is refused (kTemplateInAuthority). Sensitive values are never substituted.
core::Result<std::string> fill_endpoint_template(std::string_view endpoint, const TextMap& auth, const TextMap& params);
inline constexpr std::string_view kTemplateInAuthority = "endpoint 模板变量不能出现在主机名或端口中";
std::vector<std::string> find_unfilled_variables(std::string_view text);

}  // namespace speech
