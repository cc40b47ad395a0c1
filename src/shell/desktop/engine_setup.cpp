#include "shell/desktop/engine_setup.hpp"

namespace shell::desktop {

void show_engine_files(WebKitWebContext* context, const EngineSetup& engine) {
  // Without the vendor's folder a web process would find no EGL display and stop at its start.
  if (!engine.sandbox_folder.empty()) webkit_web_context_add_path_to_sandbox(context, engine.sandbox_folder.c_str(), TRUE);
}

void set_page_acceleration(WebKitSettings* settings, bool transparent, bool composited) {
  switch (render_policy().page(transparent, composited)) {
    case PageAcceleration::Always:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
      break;
    case PageAcceleration::Never:
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      break;
    case PageAcceleration::Default:
      break;
  }
}

}  // namespace shell::desktop
