/*
 * Binds the OCR provider settings commands to their handlers in a command table; the braces name
 * the arguments a command takes, such as providerId for a deletion.
 */
#include "ocr/commands.hpp"

#include "ocr/provider_commands.hpp"

namespace ocr {

void register_commands(core::CommandTable& t) {
  core::add_sync(t, "get_ocr_settings_cmd", {}, get_ocr_settings_cmd);
  core::add_sync(t, "list_ocr_provider_templates_cmd", {}, list_ocr_provider_templates_cmd);
  core::add_sync(t, "upsert_ocr_provider_cmd", {"req"}, upsert_ocr_provider_cmd);
  core::add_sync(t, "set_active_ocr_provider_cmd", {"providerId"}, set_active_ocr_provider_cmd);
  core::add_sync(t, "delete_ocr_provider_cmd", {"providerId"}, delete_ocr_provider_cmd);
}

}  // namespace ocr
