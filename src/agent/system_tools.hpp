#pragma once
// The tools that reach the desktop rather than files: write_clipboard, get_system_info and
// take_screenshot (which captures nothing on this platform), and the application-control tools
// of another desktop platform, which check their arguments and refuse.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/tools.hpp"
#include "core/json.hpp"

namespace agent {

ToolResult write_clipboard_tool(const core::Json& args);

// The figures of the system report; every text that cannot be read is "未知".
struct SystemFacts {
  std::string os_name;
  std::string os_version;
  std::string kernel_version;
  std::string architecture;
  std::string host_name;
  std::string cpu_brand;
  std::uint64_t cpu_count = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
  struct Disk {
    std::string mount_point;
    std::uint64_t total = 0;
    std::uint64_t free = 0;
  };
  std::vector<Disk> disks;
};
// Read from the running system (os-release, uname, /proc, the mounted block devices).
SystemFacts gather_system_facts();
std::string format_system_report(const SystemFacts& facts);
ToolResult get_system_info_tool();

ToolResult take_screenshot_tool(const core::Json& args, const ToolExecutionContext& ctx);

// mac_get_frontmost_app, mac_open_app, mac_list_menu_items, mac_click_menu_item, mac_send_keystroke.
ToolResult platform_only_tool(std::string_view name, const core::Json& args);

}  // namespace agent
