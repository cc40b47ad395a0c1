#pragma once
// The OCR providers the user configured (settings/ocr_providers.toml): the built-in engine and
// cloud vendor accounts with encrypted credentials, the active id, and the vendor templates the
// page builds its forms from. Configuration only: recognition never reads it.
//
// Safe for concurrent access from any thread: every load-change-save holds the store's lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace ocr {

enum class OcrVendor : std::uint8_t { Builtin, Tencent, Aliyun, Baidu, Huawei, Xfyun, Volcengine };
const core::EnumWords& enum_words(OcrVendor*);

// Appends the vendor's word ("builtin", "tencent", ...) to out.
void write_ocr_vendor_name(OcrVendor vendor, std::string& out);
std::string ocr_vendor_name(OcrVendor vendor);
// A word or alias typed by the user: trimmed, ASCII lower-cased, matched exactly.
std::optional<OcrVendor> parse_ocr_vendor(std::string_view text);

using TextMap = std::map<std::string, std::string>;

struct OcrProviderConfig {
  std::string id;
  std::string name;
  OcrVendor vendor = OcrVendor::Builtin;
  bool enabled = true;
  std::string endpoint;
  std::string encrypted_auth;
  TextMap params;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

struct OcrProviderStore {
  std::uint32_t version = 1;
  std::string active_provider_id;
  std::vector<OcrProviderConfig> providers;
  static const core::RecordDesc& record();
};

inline constexpr std::string_view kBuiltinOcrId = "builtin";
OcrProviderConfig builtin_ocr_entry();

std::filesystem::path ocr_providers_path();

// Held around every load-change-save.
std::unique_lock<std::mutex> lock_ocr_provider_store();

// Missing file: the default store (the built-in entry alone). Errors "读取 OCR 配置失败: {path}"
// and "解析 OCR 配置失败" (the reader's text as cause). Inserts the built-in entry in front when
// no provider has that vendor, and an empty active id becomes "builtin".
core::Result<OcrProviderStore> load_ocr_provider_store();
// Atomic write (0600, the settings folder created). A file on disk that no longer reads as a
// store is moved aside first. Errors "序列化 OCR 配置失败", or the writer's text.
core::Status save_ocr_provider_store(const OcrProviderStore& store);

// Trimmed, ASCII lower-cased, every character that is neither a letter or digit (any script)
// nor "_" replaced by "_".
std::string ocr_provider_id_slug(std::string_view text);
// base (or "ocr_provider" when empty), else base_2, base_3, ... whichever no provider has.
std::string unique_ocr_provider_id(const std::vector<OcrProviderConfig>& providers, std::string_view base);

struct OcrAuthField {
  std::string key;
  std::string label;
  bool required = true;
  bool sensitive = false;
  std::string placeholder;
  static const core::RecordDesc& record();
};

struct OcrVendorTemplate {
  OcrVendor vendor = OcrVendor::Builtin;
  std::string label;
  std::string docs_url;
  std::vector<OcrAuthField> auth_fields;
  std::string default_endpoint;
  static const core::RecordDesc& record();
};

// builtin, tencent, aliyun, baidu, volcengine, xfyun, huawei.
std::vector<OcrVendorTemplate> ocr_vendor_templates();

// Key-value maps from the page: keys and values trimmed, entries with an empty key dropped.
TextMap trim_text_map(const TextMap& in);

}  // namespace ocr
