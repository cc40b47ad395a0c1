#pragma once
// The OCR settings commands over ocr_providers.toml. Stored secrets go one way: the view shows
// "********" for a stored sensitive value, and a masked or empty value on update keeps it.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "ocr/providers.hpp"

namespace ocr {

inline constexpr std::string_view kOcrSecretMask = "********";

struct UpsertOcrProviderRequest {
  std::optional<std::string> provider_id;
  std::string name;
  std::string vendor;
  bool enabled = true;
  std::string endpoint;
  TextMap auth;
  TextMap params;
  bool set_active = false;
  static const core::RecordDesc& record();
};

core::Result<core::Json> get_ocr_settings_cmd();
std::vector<OcrVendorTemplate> list_ocr_provider_templates_cmd();
core::Result<std::string> upsert_ocr_provider_cmd(const UpsertOcrProviderRequest& req);
core::Status set_active_ocr_provider_cmd(std::string_view provider_id);
core::Status delete_ocr_provider_cmd(std::string_view provider_id);

}  // namespace ocr
