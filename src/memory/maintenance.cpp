#include "memory/maintenance.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"

namespace memory {

namespace {

constexpr const char* kTarget = "zelvik_work_lib::memory";

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return std::string(s.substr(0, i));
    ++chars;
  }
  return std::string(s);
}

struct SchedulerSlot {
  std::mutex mu;
  MaintenanceScheduler scheduler;
};

SchedulerSlot& scheduler_slot() {
  static SchedulerSlot slot;
  return slot;
}

std::string marker_json(const MaintenanceRequest& r) {
  return core::Json::object({
                                {"assistant_reply", first_chars(r.assistant_reply, kMarkerTextChars)},
                                {"character_id", r.character_id.value_or("")},
                                {"mode", r.mode},
                                {"session_id", r.session_id},
                                {"user_content", first_chars(r.user_content, kMarkerTextChars)},
                                {"workspace_id", r.workspace_id.value_or("")},
                                {"written_at", session::timestamp_text(core::clock().now())},
                            })
      .dump();
}

// The marker goes only into an existing session folder: a turn never creates a session's folder.
void write_marker(const MaintenanceRequest& r) {
  const auto dir = session::session_dir(r.session_id);
  struct stat st {};
  std::string error;
  if (::stat(dir.c_str(), &st) != 0) {
    error = fmt::format("会话目录不存在: {}", core::errno_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    error = "会话目录不是文件夹";
  } else if (auto w = core::write_file_atomically(dir / kPendingMaintenanceFile, marker_json(r)); !w) {
    error = w.error().cause.empty() ? w.error().message : fmt::format("{}: {}", w.error().message, w.error().cause);
  }
  if (!error.empty())
    core::log::warn(kTarget, "写入记忆维护标记失败", {{"session_id", r.session_id}, {"error", error}});
}

}  // namespace

std::filesystem::path pending_maintenance_marker_path(std::string_view session_id) {
  return session::session_dir(session_id) / kPendingMaintenanceFile;
}

void set_maintenance_scheduler(MaintenanceScheduler scheduler) {
  auto& slot = scheduler_slot();
  std::lock_guard lock(slot.mu);
  slot.scheduler = std::move(scheduler);
}

void schedule_memory_maintenance(const MaintenanceRequest& request) {
  if (core::is_blank(request.user_content) || core::is_blank(request.assistant_reply)) return;
  if (session::is_valid_session_id(request.session_id)) write_marker(request);

  MaintenanceJob job{request.mode,
                     std::string(core::trim(request.session_id)),
                     request.user_content,
                     request.assistant_reply,
                     request.workspace_id,
                     request.character_id,
                     core::clock().steady()};
  MaintenanceScheduler scheduler;
  {
    auto& slot = scheduler_slot();
    std::lock_guard lock(slot.mu);
    scheduler = slot.scheduler;
  }
  if (scheduler) scheduler(std::move(job));
}

}  // namespace memory
