/*
 * Maps the vendor and mode enums to their stored words, and loads and saves the provider store as
 * TOML. Loading runs from raw bytes through a UTF-8 check and the TOML parser into typed records;
 * saving writes atomically, after setting aside an old file that would not load. Neither function
 * takes asr_store_mutex() itself, so a load, change and save is one unit only while the caller
 * holds that mutex throughout. The last two functions turn free text into a provider id and make
 * it unique within a list.
 */
#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "speech/asr.hpp"

namespace speech {

// The pointer argument is never read; it only selects the overload for the enum type.
const core::EnumWords& enum_words(AsrVendor*) {
  static const core::EnumWords w = core::make_enum_words(
      "AsrVendor", {{static_cast<int>(AsrVendor::tencent), "tencent"},
                    {static_cast<int>(AsrVendor::aliyun), "aliyun"},
                    {static_cast<int>(AsrVendor::baidu), "baidu"},
                    {static_cast<int>(AsrVendor::huawei), "huawei"},
                    {static_cast<int>(AsrVendor::xfyun), "xfyun"},
                    {static_cast<int>(AsrVendor::volcengine), "volcengine"},
                    {static_cast<int>(AsrVendor::custom), "custom"}});
  return w;
}

const core::EnumWords& enum_words(AsrMode*) {
  static const core::EnumWords w = core::make_enum_words(
      "AsrMode", {{static_cast<int>(AsrMode::realtime), "realtime"},
                  {static_cast<int>(AsrMode::sentence), "sentence"},
                  {static_cast<int>(AsrMode::file), "file"}});
  return w;
}

std::string_view asr_mode_name(AsrMode mode) { return core::to_word(mode); }
void write_asr_vendor_id(AsrVendor vendor, std::string& out) { out += core::to_word(vendor); }

// Only id, name and vendor must be present; a provider lacking one of them makes the whole store
// fail to load. An unset updated_at is left out of the file.
ZV_RECORD(AsrProviderConfig,
          req("id", &Self::id),
          req("name", &Self::name),
          req("vendor", &Self::vendor),
          opt("enabled", &Self::enabled),
          opt("supported_modes", &Self::supported_modes),
          opt("endpoints", &Self::endpoints),
          opt("encrypted_auth", &Self::encrypted_auth),
          opt("params", &Self::params),
          opt("headers", &Self::headers),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))

ZV_RECORD(AsrProviderStore,
          opt("version", &Self::version),
          opt("active_provider_id", &Self::active_provider_id),
          opt("providers", &Self::providers))

std::filesystem::path asr_providers_path() { return core::settings_dir() / "asr_providers.toml"; }

std::mutex& asr_store_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// Shared by load and save, so the save sets aside exactly those UTF-8 files that the load would
// refuse.
core::Result<AsrProviderStore> parse_asr_text(std::string_view text) {
  auto doc = core::parse_toml(text);
  if (!doc) return core::with_context(doc.error(), "解析 ASR 配置失败");
  auto store = core::from_json<AsrProviderStore>(*doc);
  if (!store) return core::with_context(store.error(), "解析 ASR 配置失败");
  return store;
}

}  // namespace

core::Result<AsrProviderStore> load_asr_provider_store() {
  const auto path = asr_providers_path();
  auto bytes = core::read_store_file(path);
  // Covers both a failed read and bad UTF-8; a parse failure keeps the message of parse_asr_text()
  // instead.
  const std::string read_failed = fmt::format("读取 ASR 配置失败: {}", core::path_display_string(path));
  if (!bytes) return core::with_context(bytes.error(), "{}", read_failed);
  // No file yet is not an error: the caller gets version 1 and no providers.
  if (!*bytes) return AsrProviderStore{};
  if (!core::is_valid_utf8(**bytes)) return core::fail_with_cause(read_failed, "stream did not contain valid UTF-8");
  ZV_TRY(store, parse_asr_text(**bytes));
  if (store->version == 0) store->version = 1;
  return std::move(*store);
}

core::Status save_asr_provider_store(const AsrProviderStore& store) {
  AsrProviderStore copy = store;
  if (copy.version == 0) copy.version = 1;
  // Serialised before the old file is touched, so a failure here leaves it in place.
  auto text = core::write_toml(core::to_json(copy));
  if (!text) return core::with_context(text.error(), "序列化 ASR 配置失败");
  const auto path = asr_providers_path();
  if (auto old = core::read_store_file(path); old && *old) {
    if (!core::is_valid_utf8(**old) || !parse_asr_text(**old)) {
      if (auto moved = core::move_aside_broken(path))
        core::log::warn("zelvik_work_lib::speech", "已保留无法解析的配置文件", {{"path", core::path_display_string(*moved)}});
    }
  }
  return core::write_file_atomically(path, *text);
}

// Lowercases ASCII letters, keeps digits, and turns each run of other characters into one
// underscore. "--My__Provider!!" becomes "_my_provider_", then "my_provider" once the ends are
// stripped. Text without ASCII letters or digits gives an empty slug, so callers need a fallback.
std::string provider_id_slug(std::string_view text) {
  std::string out;
  bool last_kept = false;
  for (unsigned char c : core::trim(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      last_kept = true;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      last_kept = true;
    } else if (c >= 0x80 && c < 0xC0) {
      // a continuation byte belongs to the character already replaced
    } else {
      if (last_kept || out.empty()) out.push_back('_');
      last_kept = false;
    }
  }
  std::size_t a = out.find_first_not_of('_');
  if (a == std::string::npos) return {};
  std::size_t b = out.find_last_not_of('_');
  return out.substr(a, b - a + 1);
}

// Counts from 2: with "asr_provider" and "asr_provider_2" taken, an empty base gives
// "asr_provider_3". The id is unique only within the list passed in.
std::string unique_asr_provider_id(const std::vector<AsrProviderConfig>& providers, std::string_view base_in) {
  const std::string base = base_in.empty() ? std::string("asr_provider") : std::string(base_in);
  auto taken = [&](const std::string& id) {
    for (const auto& p : providers)
      if (p.id == id) return true;
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}_{}", base, n);
    if (!taken(id)) return id;
  }
}

}  // namespace speech
