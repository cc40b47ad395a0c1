#include "shell/desktop/setup.hpp"

#include "core/log.hpp"
#include "purrnest/windows.hpp"

namespace shell::desktop {

void setup_app(SetupTarget& target) {
  // The handle, for code that has no handle of its own (the web search window).
  core::publish_app_handle(target.app_handle());

  // The scheduler's cron and heartbeat threads and the resume of memory maintenance left pending
  // by an earlier run are started by app::run for both shells.

  // The cats that were on the desktop come back (when the game is enabled).
  purrnest::reopen_cat_windows();

  // The tray; without it the program still runs.
  if (auto r = target.setup_tray(); !r)
    core::log::warn("zelvik_work_lib", "系统托盘初始化失败: " + r.error().message);

  // Last, the main window comes forward.
  target.show_main_window();
}

}  // namespace shell::desktop
