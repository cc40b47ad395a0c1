// Desktop notifications: the page's notification commands and the game's low-stat notices.

#include "app/context.hpp"
#include "core/log.hpp"
#include "shell/desktop/native.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

namespace {

// The interface's notify returns nothing, so a failed send ends as a warning in the log and the
// caller never learns of it.
class DesktopNotifier final : public purrnest_store::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    if (auto r = native::notify(title, body); !r) core::log::warn(kTarget, "发送猫咪通知失败: " + r.error().message);
  }
};

}  // namespace

std::shared_ptr<purrnest_store::Notifier> make_desktop_notifier() { return std::make_shared<DesktopNotifier>(); }

core::Result<core::Json> notification_command(std::string_view command, const core::Json& args) {
  // Permission answers are constants and the desktop is not asked, so a page told "granted" can
  // still see notify fail when no notification service answers.
  if (command == "is_permission_granted") return core::Json(true);
  if (command == "request_permission" || command == "permission_state") return core::Json("granted");
  if (command == "notify" || command == "show") {
    const core::Json* options = member(args, "options");
    // Both argument shapes work: {"options": {"title": "A"}} and a bare {"title": "A"} each give
    // the title "A".
    const core::Json& o = options ? *options : args;
    std::string title = string_member(o, "title");
    if (title.empty()) title = std::string(app::kProductName);
    ZV_CHECK(native::notify(title, string_member(o, "body")));
    return core::Json(nullptr);
  }
  // The full name goes into the error, so "cancel" is reported as "plugin:notification|cancel".
  return core::fail(unsupported_command("plugin:notification|" + std::string(command)));
}

}  // namespace shell::desktop
