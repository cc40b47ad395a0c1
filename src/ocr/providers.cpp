/*
 * Keeps the configured OCR providers in one TOML file and supplies what the settings commands need
 * around it: vendor words and aliases, ids for new entries and form templates. Loading checks the
 * bytes, parses them into records and normalises the result, so callers find a built-in entry and
 * an active id that is not empty. These corrections reach the disk only with the next save.
 * Neither load nor save takes the mutex; a caller that changes the store holds
 * lock_ocr_provider_store across both.
 */
#include "ocr/providers.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"

namespace fs = std::filesystem;

namespace ocr {

// These exact words are what the stored file and the JSON use: vendor='Tencent' in the file is
// refused, since case folding and aliases belong to parse_ocr_vendor alone. The unnamed parameter
// only selects the overload.
const core::EnumWords& enum_words(OcrVendor*) {
  static const core::EnumWords w = core::make_enum_words(
      "OcrVendor", {{static_cast<int>(OcrVendor::Builtin), "builtin"},
                    {static_cast<int>(OcrVendor::Tencent), "tencent"},
                    {static_cast<int>(OcrVendor::Aliyun), "aliyun"},
                    {static_cast<int>(OcrVendor::Baidu), "baidu"},
                    {static_cast<int>(OcrVendor::Huawei), "huawei"},
                    {static_cast<int>(OcrVendor::Xfyun), "xfyun"},
                    {static_cast<int>(OcrVendor::Volcengine), "volcengine"}});
  return w;
}

void write_ocr_vendor_name(OcrVendor vendor, std::string& out) { out += core::to_word(vendor); }

std::string ocr_vendor_name(OcrVendor vendor) { return std::string(core::to_word(vendor)); }

std::optional<OcrVendor> parse_ocr_vendor(std::string_view text) {
  // Aliases must be written in lower case, because the input is lowered before the comparison: "
  // Tencent_Cloud " becomes "tencent_cloud" and matches, while an alias with a capital never
  // could.
  static const std::pair<std::string_view, OcrVendor> kAliases[] = {
      {"builtin", OcrVendor::Builtin},     {"local", OcrVendor::Builtin},        {"paddleocr", OcrVendor::Builtin},
      {"tencent", OcrVendor::Tencent},     {"tencent_cloud", OcrVendor::Tencent}, {"aliyun", OcrVendor::Aliyun},
      {"alibaba", OcrVendor::Aliyun},      {"alicloud", OcrVendor::Aliyun},      {"baidu", OcrVendor::Baidu},
      {"huawei", OcrVendor::Huawei},       {"huaweicloud", OcrVendor::Huawei},   {"xfyun", OcrVendor::Xfyun},
      {"iflytek", OcrVendor::Xfyun},       {"i_flytek", OcrVendor::Xfyun},       {"volcengine", OcrVendor::Volcengine},
      {"bytedance", OcrVendor::Volcengine}};
  const std::string word = core::ascii_lower(core::trim(text));
  for (const auto& [alias, vendor] : kAliases)
    if (alias == word) return vendor;
  return std::nullopt;
}

ZV_RECORD(OcrProviderConfig,
          req("id", &Self::id),
          req("name", &Self::name),
          req("vendor", &Self::vendor),
          opt("enabled", &Self::enabled),
          opt("endpoint", &Self::endpoint),
          opt("encrypted_auth", &Self::encrypted_auth),
          opt("params", &Self::params),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))

ZV_RECORD(OcrProviderStore,
          opt("version", &Self::version),
          opt("active_provider_id", &Self::active_provider_id),
          opt("providers", &Self::providers))

ZV_RECORD(OcrAuthField,
          req("key", &Self::key),
          req("label", &Self::label),
          req("required", &Self::required),
          req("sensitive", &Self::sensitive),
          req("placeholder", &Self::placeholder))

ZV_RECORD(OcrVendorTemplate,
          req("vendor", &Self::vendor),
          req("label", &Self::label),
          req("docs_url", &Self::docs_url),
          req("auth_fields", &Self::auth_fields),
          req("default_endpoint", &Self::default_endpoint))

OcrProviderConfig builtin_ocr_entry() {
  OcrProviderConfig c;
  c.id = std::string(kBuiltinOcrId);
  // The loader also takes this name as the replacement for the old label, so changing it here
  // changes both.
  c.name = "内置 OCR (PP-OCRv4，6623 字字符表)";
  c.vendor = OcrVendor::Builtin;
  return c;
}

fs::path ocr_providers_path() { return core::settings_dir() / "ocr_providers.toml"; }

std::unique_lock<std::mutex> lock_ocr_provider_store() {
  // One mutex for the process, created on first use. It is not recursive: a thread that already
  // holds the lock must not ask for it again, which is why load and save leave locking to their
  // callers.
  static std::mutex m;
  return std::unique_lock(m);
}

namespace {

// Used when there is no file. An empty file goes through the parser instead and ends up with the
// same single entry after normalising.
OcrProviderStore default_store() {
  OcrProviderStore s;
  s.active_provider_id = std::string(kBuiltinOcrId);
  s.providers.push_back(builtin_ocr_entry());
  return s;
}

core::Result<OcrProviderStore> parse_store(std::string_view text) {
  // One text for both steps; the reader's own words stay the cause, for the broken-store log line.
  ZV_TRY(doc, core::with_context(core::parse_toml(text), "解析 OCR 配置失败"));
  // One bad entry, such as a provider without a vendor, fails the whole store rather than being
  // skipped.
  return core::with_context(core::from_json<OcrProviderStore>(*doc), "解析 OCR 配置失败");
}

}  // namespace

core::Result<OcrProviderStore> load_ocr_provider_store() {
  const fs::path path = ocr_providers_path();
  auto bytes = core::read_store_file(path);
  if (!bytes) return core::with_context(bytes.error(), "读取 OCR 配置失败: {}", core::path_display_string(path));
  // The read has three outcomes: an error, no file (the inner value is empty) and the bytes. Only
  // a missing file may become the default store; treating a failed read the same way would let the
  // next save replace the user's providers.
  if (!*bytes) return default_store();
  if (!core::is_valid_utf8(**bytes)) {
    return std::unexpected(core::Error(fmt::format("读取 OCR 配置失败: {}", core::path_display_string(path)), {},
                                       "stream did not contain valid UTF-8"));
  }
  auto store = parse_store(**bytes);
  if (!store) {
    // Logged with the parser's cause here, because the reply to the page carries only the
    // messages.
    core::log::broken_store("zelvik_work_lib::ocr", store.error().message, core::path_display_string(path),
                            store.error().cause);
    return store;
  }
  if (store->version == 0) store->version = 1;
  // Earlier builds saved the built-in entry under a name that promised models it does not run.
  for (auto& p : store->providers)
    if (p.vendor == OcrVendor::Builtin && p.name == "内置 OCR (PaddleOCR v5)") p.name = builtin_ocr_entry().name;
  // Judged by vendor, not by id: a built-in entry the user saved as "mine" is enough, and its
  // settings, such as enabled=false, are kept.
  bool has_builtin = false;
  for (const auto& p : store->providers) has_builtin = has_builtin || p.vendor == OcrVendor::Builtin;
  if (!has_builtin) store->providers.insert(store->providers.begin(), builtin_ocr_entry());
  // Only an empty id is replaced. One that names no provider, such as "gone", is passed on
  // unchanged.
  if (store->active_provider_id.empty()) store->active_provider_id = std::string(kBuiltinOcrId);
  return store;
}

core::Status save_ocr_provider_store(const OcrProviderStore& store) {
  // Serialised before the disk is touched, so a failure here leaves the current file in place.
  auto text = core::write_toml(core::to_json(store));
  if (!text) return core::with_context(text.error(), "序列化 OCR 配置失败");
  const fs::path path = ocr_providers_path();
  // A file edited by hand into something unreadable is kept aside, never overwritten.
  if (auto current = core::read_store_file(path); current && *current) {
    if (!core::is_valid_utf8(**current) || !parse_store(**current)) {
      // If the broken file cannot be moved, the save stops here and the file stays where it is.
      ZV_CHECK(core::move_aside_broken(path));
    }
  }
  return core::write_file_atomically(path, *text);
}

std::string ocr_provider_id_slug(std::string_view text) {
  // Only ASCII letters are lowered; capitals of other scripts stay as they are.
  const std::string t = core::ascii_lower(core::trim(text));
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(t.data());
  const int32_t len = static_cast<int32_t>(t.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character and sets c, negative when the bytes are malformed. In "百度
    // ocr" the first two characters span bytes 0 to 3 and 3 to 6 and are copied whole, and the
    // space at 6 becomes "_", giving "百度_ocr".
    U8_NEXT(s, i, len, c);
    if (c >= 0 && (u_isalnum(c) || c == '_')) out.append(t, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else out += '_';
  }
  return out;
}

std::string unique_ocr_provider_id(const std::vector<OcrProviderConfig>& providers, std::string_view base_in) {
  const std::string base = base_in.empty() ? std::string("ocr_provider") : std::string(base_in);
  auto taken = [&](const std::string& id) {
    for (const auto& p : providers)
      if (p.id == id) return true;
    return false;
  };
  if (!taken(base)) return base;
  // Ends because the list is finite. With "a" and "a_2" taken, the base fails, n = 2 gives "a_2",
  // also taken, and n = 3 gives "a_3".
  for (std::size_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (!taken(candidate)) return candidate;
  }
}

// The field keys are also the keys of the stored credential map, so renaming one makes values
// saved under the old key count as missing. A new vector is built on each call; pointers into it
// last only as long as the caller's copy.
std::vector<OcrVendorTemplate> ocr_vendor_templates() {
  // Fields made here are all required, so the settings view reports each one that is absent or
  // empty.
  auto field = [](std::string key, std::string label, std::string placeholder, bool sensitive) {
    return OcrAuthField{std::move(key), std::move(label), true, sensitive, std::move(placeholder)};
  };
  // Key ids count as secrets too: they name the account and are never sent back in the clear.
  return {
      {OcrVendor::Builtin, "内置 PaddleOCR", "", {}, ""},
      {OcrVendor::Tencent, "腾讯云 OCR", "https://cloud.tencent.com/document/product/866",
       {field("secret_id", "SecretId", "AKIDxxxxxxxx", true), field("secret_key", "SecretKey", "xxxxxxxx", true)},
       "https://ocr.tencentcloudapi.com"},
      {OcrVendor::Aliyun, "阿里云 OCR", "https://help.aliyun.com/document_detail/442323.html",
       {field("access_key_id", "AccessKey ID", "LTAIxxxxxxxx", true),
        field("access_key_secret", "AccessKey Secret", "xxxxxxxx", true)},
       "https://ocr-api.cn-hangzhou.aliyuncs.com"},
      {OcrVendor::Baidu, "百度云 OCR", "https://cloud.baidu.com/doc/OCR/s/1k3h7y3db",
       {field("api_key", "API Key", "xxxxxxxx", true), field("secret_key", "Secret Key", "xxxxxxxx", true)},
       "https://aip.baidubce.com/rest/2.0/ocr/v1/general_basic"},
      {OcrVendor::Volcengine, "火山引擎 OCR", "https://www.volcengine.com/docs/6790/116978",
       {field("access_key_id", "Access Key ID", "AKLTxxxxxxxx", true),
        field("secret_access_key", "Secret Access Key", "xxxxxxxx", true)},
       "https://visual.volcengineapi.com"},
      {OcrVendor::Xfyun, "讯飞 OCR", "https://www.xfyun.cn/doc/words/universal_character_recognition/API.html",
       {field("app_id", "APPID", "xxxxxxxx", false), field("api_key", "APIKey", "xxxxxxxx", true),
        field("api_secret", "APISecret", "xxxxxxxx", true)},
       "https://api.xf-yun.com/v1/private/sf8e6aca1"},
      {OcrVendor::Huawei, "华为云 OCR", "https://support.huaweicloud.com/api-ocr/ocr_03_0001.html",
       {field("ak", "Access Key (AK)", "xxxxxxxx", false), field("sk", "Secret Key (SK)", "xxxxxxxx", true),
        field("project_id", "Project ID", "xxxxxxxx", false)},
       "https://ocr.cn-north-4.myhuaweicloud.com/v2"},
  };
}

TextMap trim_text_map(const TextMap& in) {
  TextMap out;
  for (const auto& [k, v] : in) {
    const auto key = core::trim(k);
    if (key.empty()) continue;
    // Keys that become equal after trimming collapse to the last in map order: " a"=1 sorts before
    // "a"=2, so "a"=2 remains. Empty values are kept, since an update reads them as "keep the
    // stored secret".
    out.insert_or_assign(std::string(key), std::string(core::trim(v)));
  }
  return out;
}

}  // namespace ocr
