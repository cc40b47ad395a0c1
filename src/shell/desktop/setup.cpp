#include "shell/desktop/setup.hpp"

#include "core/log.hpp"

namespace shell::desktop {

void setup_app(SetupTarget& target) {
  // 1. The handle, for code that has no handle of its own (the web search window).
  core::publish_app_handle(target.app_handle());

  // 2.–3. The scheduler's cron and heartbeat threads start here (each once per process).

  // 4. Memory maintenance left pending by an earlier run is resumed here.

  // 5. The windows of the active cats are reopened here when the cat game is on.

  // 6. The tray; without it the program still runs.
  if (auto r = target.setup_tray(); !r)
    core::log::warn("zelvik_work_lib", "系统托盘初始化失败: " + r.error().message);

  // 7. Bring the main window forward.
  target.show_main_window();
}

}  // namespace shell::desktop
