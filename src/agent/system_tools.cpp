// write_clipboard, get_system_info, take_screenshot and the platform-only refusals.

#include "agent/system_tools.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "agent/clipboard.hpp"
#include "agent/fs_read_tools.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "file_manager/checked_dirs.hpp"
#include "file_manager/file_roots.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknown = "未知";

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which callers turn into "未知" or
// 0.
std::string read_small_file(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of KEY=value in os-release, unquoted.
std::string os_release_value(const std::string& text, std::string_view key) {
  for (const auto& line : core::split(text, "\n")) {
    std::string_view l = core::trim(line);
    // The key has to start the line and be followed directly by '=', so NAME matches neither
    // PRETTY_NAME= nor a longer key that begins with NAME. The size test comes before the index it
    // guards.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    // Only a matching pair of quotes is removed; the length test keeps a single quote character
    // from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

// A "Key:   123 kB" figure of /proc/meminfo, in bytes.
std::uint64_t meminfo_bytes(const std::string& text, std::string_view key) {
  for (const auto& line : core::split(text, "\n")) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::uint64_t kb = 0;
    // Picks out the digits and passes over the padding and the unit: "MemTotal:   2048 kB" gives
    // 2048, returned as 2097152 bytes.
    for (char c : std::string_view(line).substr(key.size() + 1))
      if (c >= '0' && c <= '9') kb = kb * 10 + static_cast<std::uint64_t>(c - '0');
    return kb * 1024;
  }
  // A missing key reads as 0, the same as a true zero.
  return 0;
}

std::string or_unknown(std::string s) { return s.empty() ? kUnknown : s; }

// Octal escapes of /proc/self/mounts ("\040" for a blank).
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash; if they are not all octal digits, it is
    // copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view o = s.substr(i + 1, 3);
      if (o.size() == 3 && o.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Skipping 3 here and 1 in the loop header
        // passes the whole escape.
        out += static_cast<char>((o[0] - '0') * 64 + (o[1] - '0') * 8 + (o[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// An unsigned value too large for the result is capped at INT64_MAX, so the caller reports it as
// out of range and not as a non-integer. Other JSON types, strings included, give nullopt.
std::optional<std::int64_t> integer_value(const core::Json& v) {
  if (v.type() == core::Json::Type::Int) return v.as_int();
  if (v.type() == core::Json::Type::UInt)
    return v.as_uint() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

}  // namespace

ToolResult write_clipboard_tool(const core::Json& args) {
  auto text = required_string_arg(args, "text");
  if (!text) return text.error();
  if (auto r = write_clipboard_text(*text); !r) return tool_result_failure(fmt::format("写入剪贴板失败: {}", r.error().message));
  // The size is in bytes: one "字" counts as 3.
  return tool_text_result(fmt::format("已写入剪贴板，共 {} 字节", text->size()));
}

// Each source is read independently, and one that fails leaves "未知", 0 or a missing disk, so the
// report can be made from whatever is available.
SystemFacts gather_system_facts() {
  SystemFacts f;
  const std::string release = read_small_file("/etc/os-release");
  f.os_name = or_unknown(os_release_value(release, "NAME"));
  f.os_version = or_unknown(os_release_value(release, "VERSION_ID"));
  struct utsname u{};
  if (::uname(&u) == 0) {
    f.kernel_version = u.release;
    f.architecture = u.machine;
  }
  f.kernel_version = or_unknown(f.kernel_version);
  f.architecture = or_unknown(f.architecture);
  // One byte more than is offered to gethostname, and zeroed beforehand, so the name is terminated
  // even if it fills the space given.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) f.host_name = host;
  f.host_name = or_unknown(f.host_name);
  for (const auto& line : core::split(read_small_file("/proc/cpuinfo"), "\n")) {
    // The entry is repeated for each processor, so the first one is enough. Some architectures
    // have no such line, and the brand then stays unknown.
    if (!line.starts_with("model name")) continue;
    if (const auto colon = line.find(':'); colon != std::string::npos) f.cpu_brand = std::string(core::trim(line.substr(colon + 1)));
    break;
  }
  f.cpu_brand = or_unknown(f.cpu_brand);
  // Counts the logical processors now online; sysconf returns -1 on failure, which becomes 0.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.cpu_count = cpus > 0 ? static_cast<std::uint64_t>(cpus) : 0;
  const std::string mem = read_small_file("/proc/meminfo");
  f.memory_total = meminfo_bytes(mem, "MemTotal");
  // MemAvailable is the kernel's estimate of what programs can still get, including cache it can
  // reclaim, so used memory is not overstated by the cache.
  f.memory_available = meminfo_bytes(mem, "MemAvailable");
  f.swap_total = meminfo_bytes(mem, "SwapTotal");
  f.swap_free = meminfo_bytes(mem, "SwapFree");
  // Volumes on block devices (fixed or removable drives), once per device, in mount order.
  std::set<std::string> seen;
  for (const auto& line : core::split(read_small_file("/proc/self/mounts"), "\n")) {
    const auto parts = core::split(line, " ");
    // Keeps real block devices: file systems such as proc or tmpfs have no /dev/ source, and loop
    // devices are images mounted from files.
    if (parts.size() < 2 || !parts[0].starts_with("/dev/") || parts[0].starts_with("/dev/loop")) continue;
    // A device can be mounted in several places, by bind mounts for example; counting it once
    // keeps its space from being listed repeatedly.
    if (!seen.insert(parts[0]).second) continue;
    // Has to be decoded before statvfs, which needs the real path: a mount point with a blank in
    // its name is written with "\040".
    const std::string mount = unescape_mount(parts[1]);
    struct statvfs v{};
    if (::statvfs(mount.c_str(), &v) != 0) continue;
    // Block counts are in units of f_frsize and are widened before multiplying. f_bavail leaves
    // out blocks reserved for root, so the report counts those as used.
    f.disks.push_back({mount, static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize,
                       static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize});
  }
  return f;
}

std::string format_system_report(const SystemFacts& f) {
  // The figures are unsigned, so each difference is guarded and becomes 0 instead of wrapping
  // round.
  const std::uint64_t used = f.memory_total > f.memory_available ? f.memory_total - f.memory_available : 0;
  // With 8 GiB in total and 3 available, used is 5 and this is 3 again. Should the available
  // figure exceed the total, used is 0 and this is capped at the total.
  const std::uint64_t available = f.memory_total > used ? f.memory_total - used : 0;
  const std::uint64_t swap_used = f.swap_total > f.swap_free ? f.swap_total - f.swap_free : 0;
  std::vector<std::string> disks;
  for (const auto& d : f.disks) {
    const std::uint64_t disk_used = d.total > d.free ? d.total - d.free : 0;
    disks.push_back(fmt::format("  {} — 总计: {}, 已用: {}, 可用: {}", d.mount_point, format_file_size(d.total),
                                format_file_size(disk_used), format_file_size(d.free)));
  }
  return fmt::format(
      "操作系统: {} {} (内核 {})\n架构: {}\n主机名: {}\n\nCPU: {} ({} 核)\n\n内存:\n  总计: {}\n  已用: {}\n  可用: {}\n\n"
      "交换分区:\n  总计: {}\n  已用: {}\n\n磁盘:\n{}",
      f.os_name, f.os_version, f.kernel_version, f.architecture, f.host_name, f.cpu_brand, f.cpu_count,
      format_file_size(f.memory_total), format_file_size(used), format_file_size(available), format_file_size(f.swap_total),
      format_file_size(swap_used), core::join(disks, "\n"));
}

ToolResult get_system_info_tool() { return tool_text_result(format_system_report(gather_system_facts())); }

// Checks its arguments, settles the target path and creates its folder, then ends in a refusal on
// each path: no image is captured here. Argument and path errors are therefore reported ahead of
// the platform message.
ToolResult take_screenshot_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  const core::Json* wait = args.is_object() ? args.find("wait_ms_after_minimize") : nullptr;
  // An explicit null counts as not given. The value is only checked; nothing waits for it.
  if (wait && !wait->is_null()) {
    const auto ms = integer_value(*wait);
    if (!ms) return tool_result_failure("参数 wait_ms_after_minimize 必须是整数");
    if (*ms < 0 || *ms > 5000) return tool_result_failure("参数 wait_ms_after_minimize 必须在 0 到 5000 之间");
  }
  const core::Json* minimize = args.is_object() ? args.find("minimize_app_before_capture") : nullptr;
  // Anything other than true, a string or number included, means no minimizing and raises no
  // error.
  const bool minimize_first = minimize && minimize->is_bool() && minimize->as_bool();
  const core::Json* path = args.is_object() ? args.find("path") : nullptr;
  fs::path target;
  // A blank path or one that is not a string is no error either; it leads to the temporary folder
  // below.
  if (path && path->is_string() && !core::is_blank(path->as_string())) {
    const fs::path resolved = resolve_user_path(path->as_string(), ctx.working_dir);
    auto canon = file_manager::canonicalize_path_or_ancestor(resolved);
    if (!canon) return tool_result_failure(fmt::format("截图保存路径{}", canon.error().message));
    // The file and its folders may not exist yet, so access is checked on the closest folder above
    // that does. A root path is its own parent and is checked itself.
    const fs::path probe = canon->has_parent_path() && canon->parent_path() != *canon
                               ? file_manager::nearest_existing_ancestor(canon->parent_path())
                               : *canon;
    if (auto access = check_tool_path_access(probe); !access)
      return tool_result_failure(fmt::format("截图保存路径{}", access.error().message));
    target = *canon;
  } else {
    std::error_code ec;
    // The error_code form does not throw, so a missing or unusable temporary folder ends in the
    // fallback.
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // The uuid keeps two names apart that are made within the same second.
    target = tmp / fmt::format("zelvik-screenshot-{}-{}.png", core::format_local(core::clock().now(), "%Y%m%d-%H%M%S"),
                               core::uuid_v4());
  }
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      // Private only inside the data folder, as the file tools make folders.
      if (auto made = file_manager::make_missing_folders(parent); !made)
        return tool_result_failure(fmt::format("创建截图目录失败: {}", made.error().message));
    }
  }
  if (minimize_first) return tool_result_failure("参数 minimize_app_before_capture 仅支持 macOS");
  return tool_result_failure("截图失败: 当前仅支持在 macOS 使用截图工具");
}

// Arguments are checked before the refusal, so a bad call gets its argument error. A name without
// a branch below goes straight to the refusal.
ToolResult platform_only_tool(std::string_view name, const core::Json& args) {
  constexpr const char* kRefusal = "该工具仅支持 macOS";
  // Two passes: all keys must be present before any is tested for blanks. A blank app_name
  // together with a missing menu_name is thus reported as the missing key.
  auto texts = [&](std::initializer_list<const char*> keys, const char* blank) -> std::optional<ToolResult> {
    std::vector<std::string> values;
    for (const char* k : keys) {
      auto v = required_string_arg(args, k);
      if (!v) return v.error();
      values.push_back(std::move(*v));
    }
    for (const auto& v : values)
      if (core::is_blank(v)) return tool_result_failure(blank);
    return std::nullopt;
  };
  std::optional<ToolResult> bad;
  if (name == "mac_open_app") bad = texts({"app_name"}, "参数 app_name 不能为空");
  else if (name == "mac_list_menu_items") bad = texts({"app_name", "menu_name"}, "参数 app_name 与 menu_name 不能为空");
  else if (name == "mac_click_menu_item")
    bad = texts({"app_name", "menu_name", "item_name"}, "参数 app_name、menu_name、item_name 均不能为空");
  else if (name == "mac_send_keystroke") {
    bad = texts({"text"}, "参数 text 不能为空");
    const core::Json* mods = args.is_object() ? args.find("modifiers") : nullptr;
    // Modifiers are optional, null included, and are looked at only once the text has passed, so a
    // text error comes first.
    if (!bad && mods && !mods->is_null()) {
      if (!mods->is_array()) return tool_result_failure("参数 modifiers 必须是字符串数组");
      for (const auto& m : mods->items()) {
        if (!m.is_string() || core::is_blank(m.as_string())) return tool_result_failure("参数 modifiers 中包含无效值");
        const std::string_view v = core::trim(m.as_string());
        // Blanks around a name are ignored but case is not: " shift " passes, "Shift" is refused.
        if (v != "command" && v != "option" && v != "control" && v != "shift")
          return tool_result_failure(fmt::format("参数 modifiers 中存在不支持的修饰键: {}", v));
      }
    }
  }
  if (bad) return *bad;
  return tool_result_failure(kRefusal);
}

}  // namespace agent
