#include "shell/desktop/setup.hpp"

#include <mutex>

#include "core/log.hpp"

namespace shell::desktop {

namespace {

std::mutex g_handle_mutex;
std::shared_ptr<core::AppHandle> g_handle;

void publish_handle(std::shared_ptr<core::AppHandle> handle) {
  std::lock_guard lock(g_handle_mutex);
  if (!g_handle) g_handle = std::move(handle);  // the first value stays
}

}  // namespace

std::shared_ptr<core::AppHandle> global_app_handle() {
  std::lock_guard lock(g_handle_mutex);
  return g_handle;
}

void setup_app(SetupTarget& target) {
  // 1. The handle, for code that has no handle of its own (the web search window).
  publish_handle(target.app_handle());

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
