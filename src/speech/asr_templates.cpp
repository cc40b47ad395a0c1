/*
 * Builds two descriptions of speech providers: a list of vendor templates with credential fields,
 * default endpoints and parameters, and a JSON Schema for a provider configuration. The schema is
 * assembled from its own literals and not from the templates, so vendor words, mode words and
 * required credential fields stand in both and have to be changed together. asr_templates_json()
 * turns a template list into JSON for output. Nothing is cached or shared: a call builds its value
 * from scratch. Names in braces inside a default URL are placeholders that
 * fill_endpoint_template() replaces.
 */
#include "speech/asr.hpp"

namespace speech {

namespace {

// The values go into AsrAuthField by position. The two neighbouring flags are required first, then
// sensitive; swapping them still compiles, but would change which fields count as missing and
// which are masked.
AsrAuthField field(const char* key, const char* label, bool required, bool sensitive, const char* placeholder,
                   const char* description) {
  return {key, label, required, sensitive, placeholder, description};
}

}  // namespace

// The vendor and mode strings must be the same words that enum_words() gives for the enums. A
// field key is also the name under which the credential sits in the auth map, so renaming one cuts
// it off from values already stored. The tests address entries by position, so a new vendor in the
// middle shifts them.
std::vector<AsrVendorTemplate> asr_vendor_templates() {
  const std::vector<std::string> all = {"realtime", "sentence", "file"};
  std::vector<AsrVendorTemplate> t;
  // app_id is required but not sensitive, because it has to appear in the realtime path and
  // sensitive values are never substituted. With app_id 1250000000 that path ends in
  // /asr/v2/1250000000. The sentence and file modes share one default URL.
  t.push_back({"tencent", "腾讯云 ASR", "https://cloud.tencent.com/document/product/1093", all,
               {field("app_id", "AppId", true, false, "例如：1250000000", "腾讯云语音识别应用 ID。"),
                field("secret_id", "SecretId", true, true, "AKIDxxxxxxxx", "腾讯云 API 密钥 ID。"),
                field("secret_key", "SecretKey", true, true, "xxxxxxxx", "腾讯云 API 密钥 Key。"),
                field("engine_model_type", "Engine Model", false, false, "16k_zh", "可选模型参数，例如 16k_zh、16k_zh_video。")},
               {{"realtime", "wss://asr.cloud.tencent.com/asr/v2/{app_id}", "实时流式识别 WebSocket。"},
                {"sentence", "https://asr.tencentcloudapi.com", "一句话识别 API 域名。"},
                {"file", "https://asr.tencentcloudapi.com", "录音文件识别 API 域名。"}},
               {{"voice_format", "wav"}, {"needvad", "1"}, {"filter_dirty", "0"}}});
  // token is optional yet sensitive: its absence is not reported as missing, but a stored value is
  // masked in the settings view. Sentence and file again use the same URL, and no default URL has
  // a placeholder.
  t.push_back({"aliyun", "阿里云智能语音交互", "https://help.aliyun.com/zh/isi/developer-reference", all,
               {field("app_key", "AppKey", true, false, "填写阿里云语音 AppKey", "语音服务应用的 AppKey。"),
                field("access_key_id", "AccessKeyId", true, true, "LTAIxxxxxxxx", "阿里云访问密钥 ID。"),
                field("access_key_secret", "AccessKeySecret", true, true, "xxxxxxxx", "阿里云访问密钥 Secret。"),
                field("token", "Token", false, true, "临时 Token（可选）", "如果你使用 STS，可在此填写临时 Token。")},
               {{"realtime", "wss://nls-gateway-cn-shanghai.aliyuncs.com/ws/v1", "实时识别 WebSocket 入口。"},
                {"sentence", "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/asr", "一句话识别 HTTP 入口。"},
                {"file", "https://nls-gateway-cn-shanghai.aliyuncs.com/stream/v1/asr", "文件识别 HTTP 入口（按文档参数区分）。"}},
               {{"format", "wav"}, {"sample_rate", "16000"}}});
  // Both required fields are sensitive, so neither could be used as a placeholder in an endpoint.
  // cuid is neither required nor sensitive.
  t.push_back({"baidu", "百度智能云语音识别", "https://cloud.baidu.com/doc/SPEECH", all,
               {field("api_key", "API Key", true, true, "填写百度 API Key", "百度语音应用 API Key。"),
                field("secret_key", "Secret Key", true, true, "填写百度 Secret Key", "百度语音应用 Secret Key。"),
                field("cuid", "CUID", false, false, "设备标识（可选）", "设备唯一标识，可选。")},
               {{"realtime", "wss://vop.baidu.com/realtime_asr", "实时 WebSocket 识别入口。"},
                {"sentence", "https://vop.baidu.com/server_api", "短语音识别 REST 入口。"},
                {"file", "https://aip.baidubce.com/rpc/2.0/aasr/v1/create", "录音文件转写任务入口。"}},
               {{"dev_pid", "80001"}, {"format", "wav"}}});
  // project_id fills the path of all three endpoints and so must not be marked sensitive. The
  // region field changes none of these URLs: the region is written into the host name, where a
  // placeholder would be refused, so another region needs its endpoints entered by hand.
  t.push_back({"huawei", "华为云 SIS", "https://support.huaweicloud.com/api-sis", all,
               {field("ak", "Access Key", true, true, "填写华为云 AK", "华为云 API 访问密钥 AK。"),
                field("sk", "Secret Key", true, true, "填写华为云 SK", "华为云 API 访问密钥 SK。"),
                field("project_id", "Project ID", true, false, "区域对应 Project ID", "华为云 IAM 项目 ID。"),
                field("region", "Region", false, false, "cn-north-4", "可选区域，默认 cn-north-4。")},
               {{"realtime", "wss://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/short-audio", "实时 WebSocket 入口（按区域替换）。"},
                {"sentence", "https://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/short-audio", "一句话识别 REST 入口。"},
                {"file", "https://sis-ext.cn-north-4.myhuaweicloud.com/v1/{project_id}/asr/transcriber/jobs", "录音文件转写任务入口。"}},
               {{"audio_format", "wav"}, {"sample_rate", "16000"}}});
  // The one vendor without file mode, so it lists its modes itself and has no file endpoint;
  // validation warns when file is asked for. The sentence endpoint is a WebSocket address too, so
  // the protocol cannot be derived from the mode.
  t.push_back({"xfyun", "讯飞开放平台", "https://www.xfyun.cn/doc/asr", {"realtime", "sentence"},
               {field("app_id", "AppId", true, false, "填写讯飞 AppId", "讯飞应用 ID。"),
                field("api_key", "API Key", true, true, "填写讯飞 API Key", "讯飞 API Key。"),
                field("api_secret", "API Secret", true, true, "填写讯飞 API Secret", "讯飞 API Secret。")},
               {{"realtime", "wss://iat-api.xfyun.cn/v2/iat", "流式听写 WebSocket 入口。"},
                {"sentence", "wss://iat-api.xfyun.cn/v2/iat", "短音频听写与流式共享入口，通常限制单次时长。"}},
               {{"language", "zh_cn"}, {"accent", "mandarin"}}});
  // app_id and access_token are the required pair, which the schema rule for this vendor repeats.
  // cluster is an optional plain value and does not appear in the default URLs.
  t.push_back({"volcengine", "火山引擎语音识别", "https://www.volcengine.com/docs/6561", all,
               {field("app_id", "AppId", true, false, "填写火山引擎 AppId", "火山引擎语音应用 AppId。"),
                field("access_token", "Access Token", true, true, "填写 Access Token", "火山引擎语音访问令牌。"),
                field("cluster", "Cluster", false, false, "volcengine_streaming_common", "可选集群标识，按控制台开通能力填写。")},
               {{"realtime", "wss://openspeech.bytedance.com/api/v2/asr", "实时语音识别 WebSocket 入口。"},
                {"sentence", "https://openspeech.bytedance.com/api/v1/asr", "短语音识别 HTTP 入口。"},
                {"file", "https://openspeech.bytedance.com/api/v1/asr/submit", "录音文件识别任务入口。"}},
               {{"format", "wav"}, {"sample_rate", "16000"}}});
  // No field is required here, so a custom provider without credentials has no missing fields, and
  // the schema has no credential rule for this vendor. The key is still sensitive, so a stored one
  // is masked.
  t.push_back({"custom", "自定义 ASR", "https://zelvik.app/docs/asr-provider-schema", all,
               {field("api_key", "API Key", false, true, "可选", "自定义服务可按需配置认证字段。")},
               {{"realtime", "wss://example.com/asr/realtime", "自定义实时入口。"},
                {"sentence", "https://example.com/asr/sentence", "自定义一句话入口。"},
                {"file", "https://example.com/asr/file", "自定义文件转写入口。"}},
               {{"format", "wav"}}});
  return t;
}

// Writes out each field of the three template structs under its own name, with list order kept. A
// field added to one of the structs does not reach the output until it is added here as well.
core::Json asr_templates_json(const std::vector<AsrVendorTemplate>& templates) {
  core::JsonArray out;
  for (const auto& t : templates) {
    // Declared inside the loop so that each template starts with empty arrays; they are moved into
    // the result below.
    core::JsonArray modes, fields, mapping;
    for (const auto& m : t.supported_modes) modes.emplace_back(m);
    for (const auto& f : t.auth_fields)
      fields.push_back(core::Json::object({{"key", core::Json(f.key)},
                                           {"label", core::Json(f.label)},
                                           {"required", core::Json(f.required)},
                                           {"sensitive", core::Json(f.sensitive)},
                                           {"placeholder", core::Json(f.placeholder)},
                                           {"description", core::Json(f.description)}}));
    for (const auto& e : t.endpoint_mapping)
      mapping.push_back(core::Json::object({{"mode", core::Json(e.mode)},
                                            {"default_url", core::Json(e.default_url)},
                                            {"description", core::Json(e.description)}}));
    core::JsonObject params;
    for (const auto& [k, v] : t.default_params) params.emplace_back(k, core::Json(v));
    out.push_back(core::Json::object({{"vendor", core::Json(t.vendor)},
                                      {"label", core::Json(t.label)},
                                      {"docs_url", core::Json(t.docs_url)},
                                      {"supported_modes", core::Json(std::move(modes))},
                                      {"auth_fields", core::Json(std::move(fields))},
                                      {"endpoint_mapping", core::Json(std::move(mapping))},
                                      {"default_params", core::Json(std::move(params))}}));
  }
  return core::Json(std::move(out));
}

namespace {

// Serves for "required" and "enum" lists, and for a "type" that allows two alternatives, as
// updated_at does with string or null.
core::Json strings(std::initializer_list<const char*> list) {
  core::JsonArray a;
  for (const char* s : list) a.emplace_back(s);
  return core::Json(std::move(a));
}

core::Json string_type() { return core::Json::object({{"type", core::Json("string")}}); }

// Makes one conditional rule: if vendor equals the given word, auth must be an object holding the
// listed keys. For "baidu" these are api_key and secret_key; with another vendor the condition
// fails and the rule demands nothing, which is why the rules can stand side by side in allOf.
// Further keys are allowed as long as their values are strings. Only presence is checked, so a
// blank value passes here although validate_asr_provider_config() counts it as missing.
core::Json asr_vendor_auth_rule(const char* vendor, std::initializer_list<const char*> fields) {
  return core::Json::object(
      {{"if", core::Json::object({{"properties", core::Json::object({{"vendor", core::Json::object({{"const", core::Json(vendor)}})}})}})},
       {"then", core::Json::object({{"properties", core::Json::object({{"auth", core::Json::object({{"type", core::Json("object")},
                                                                                                   {"required", strings(fields)},
                                                                                                   {"additionalProperties", string_type()}})}})}})}});
}

// Places no limit on the key names, and an empty object is valid.
core::Json map_of_strings() {
  return core::Json::object({{"type", core::Json("object")}, {"additionalProperties", string_type()}});
}

}  // namespace

// Describes a provider with its credentials as a readable auth object, whereas AsrProviderConfig
// holds them in encrypted_auth. It is also stricter than the loader: nine keys are required here,
// while the record needs only id, name and vendor.
core::Json asr_provider_schema() {
  // Used for the items of supported_modes and for the key names of endpoints, so both accept the
  // same mode words.
  const core::Json mode_ref = core::Json::object({{"$ref", core::Json("#/$defs/mode")}});
  // supported_modes needs at least one entry without repeats. endpoints may be empty, but an
  // address that is present must not be an empty string. allOf has one credential rule per vendor
  // except custom.
  core::Json provider = core::Json::object(
      {{"type", core::Json("object")},
       {"required", strings({"id", "name", "vendor", "enabled", "supported_modes", "endpoints", "auth", "params", "headers"})},
       {"properties",
        core::Json::object(
            {{"id", core::Json::object({{"type", core::Json("string")}, {"minLength", core::Json(1)}})},
             {"name", core::Json::object({{"type", core::Json("string")}, {"minLength", core::Json(1)}})},
             {"vendor", core::Json::object({{"$ref", core::Json("#/$defs/vendor")}})},
             {"enabled", core::Json::object({{"type", core::Json("boolean")}, {"default", core::Json(true)}})},
             {"supported_modes", core::Json::object({{"type", core::Json("array")},
                                                     {"minItems", core::Json(1)},
                                                     {"items", mode_ref},
                                                     {"uniqueItems", core::Json(true)}})},
             {"endpoints", core::Json::object({{"type", core::Json("object")},
                                               {"propertyNames", mode_ref},
                                               {"additionalProperties",
                                                core::Json::object({{"type", core::Json("string")}, {"minLength", core::Json(1)}})}})},
             {"auth", map_of_strings()},
             {"params", map_of_strings()},
             {"headers", map_of_strings()},
             {"updated_at", core::Json::object({{"type", strings({"string", "null"})}, {"format", core::Json("date-time")}})}})},
       {"allOf", core::Json(core::JsonArray{
                     asr_vendor_auth_rule("tencent", {"app_id", "secret_id", "secret_key"}),
                     asr_vendor_auth_rule("aliyun", {"app_key", "access_key_id", "access_key_secret"}),
                     asr_vendor_auth_rule("baidu", {"api_key", "secret_key"}),
                     asr_vendor_auth_rule("huawei", {"ak", "sk", "project_id"}),
                     asr_vendor_auth_rule("xfyun", {"app_id", "api_key", "api_secret"}),
                     asr_vendor_auth_rule("volcengine", {"app_id", "access_token"}),
                 })}});
  // The references used above start at the document root, so mode, vendor and provider must stay
  // under $defs with exactly these names. active_provider_id is not in the required list. The
  // provider object is moved in, as this is its last use.
  return core::Json::object(
      {{"$schema", core::Json("https://json-schema.org/draft/2020-12/schema")},
       {"$id", core::Json("https://zelvik.app/schemas/asr-provider-config.schema.json")},
       {"title", core::Json("Zelvik ASR Provider Config")},
       {"description", core::Json("统一 ASR Provider 配置结构，可用于设置页、后端校验和导入导出。")},
       {"type", core::Json("object")},
       {"required", strings({"version", "providers"})},
       {"properties",
        core::Json::object({{"version", core::Json::object({{"type", core::Json("integer")}, {"minimum", core::Json(1)}})},
                            {"active_provider_id", core::Json::object({{"type", core::Json("string")},
                                                                       {"description", core::Json("当前启用的默认 ASR provider id。")}})},
                            {"providers", core::Json::object({{"type", core::Json("array")},
                                                              {"items", core::Json::object({{"$ref", core::Json("#/$defs/provider")}})}})}})},
       {"$defs", core::Json::object({{"mode", core::Json::object({{"type", core::Json("string")}, {"enum", strings({"realtime", "sentence", "file"})}})},
                                     {"vendor", core::Json::object({{"type", core::Json("string")},
                                                                    {"enum", strings({"tencent", "aliyun", "baidu", "huawei", "xfyun", "volcengine", "custom"})}})},
                                     {"provider", std::move(provider)}})}});
}

}  // namespace speech
