#include "relay/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "relay/text.hpp"
#include "stat/remote_logs.hpp"

namespace fs = std::filesystem;

namespace relay {

ZV_RECORD(ListRemoteLogsRequest,
          opt("limit", &Self::limit),
          opt("cursor", &Self::cursor),
          opt("platform", &Self::platform))
ZV_RECORD(CleanupRemoteLogsRequest, opt("keep_days", &Self::keep_days))
ZV_RECORD(RemoteChatLogPage,
          req("items", &Self::items),
          req("next_cursor", &Self::next_cursor),
          req("total", &Self::total),
          req("limit", &Self::limit))
ZV_RECORD(RemoteChatLogCleanupResult,
          req("removed", &Self::removed),
          req("remaining", &Self::remaining),
          req("keep_days", &Self::keep_days))

namespace {

// A platform's word as the log keeps it: the row's key, or "unknown".
std::optional<std::string> word_of(std::string_view text) {
  if (const PlatformRow* r = find_platform(text)) return std::string(r->key);
  return std::nullopt;
}
std::string word_or_unknown(const std::optional<std::string>& text) {
  if (text)
    if (auto w = word_of(*text)) return *w;
  return "unknown";
}

// Appends and rewrites of the file take turns, so a rewrite never loses a line appended while it
// ran.
std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string> clean_id(const std::optional<std::string>& id) {
  if (!id || core::is_blank(*id)) return std::nullopt;
  return std::string(core::trim(*id));
}

// The whole file, or an error; only "not found" gives none.
core::Result<std::optional<std::string>> read_file() { return core::read_store_file(relay_log_file_path()); }

// Lines of the text, each trimmed and decoded on its own (bad UTF-8 replaced), blanks skipped.
std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = core::trim(std::string_view(text).substr(pos, nl - pos));
    if (!line.empty()) out.push_back(core::is_valid_utf8(line) ? std::string(line) : core::lossy_utf8(line));
    pos = nl + 1;
  }
  return out;
}

std::optional<RelayLogItem> parse_item(const std::string& line) {
  auto j = core::parse_json(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto item = core::from_json<RelayLogItem>(*j);
  if (!item) return std::nullopt;
  return *item;
}

core::Status compact_locked(const fs::path& path) {
  auto text = core::read_store_file(path);
  if (!text)
    return core::with_context(text.error(), "压缩远程日志时读取文件失败 {}: {}", core::path_display_string(path));
  if (!*text) return {};
  std::vector<std::string> lines = text_lines(**text);
  if (lines.size() > kRelayLogKeepLines) lines.erase(lines.begin(), lines.end() - kRelayLogKeepLines);
  std::string out = core::join(lines, "\n");
  if (!out.empty()) out += "\n";
  if (auto r = core::write_file_atomically(path, out); !r)
    return core::with_context(r.error(), "压缩远程日志文件失败 {}: {}", core::path_display_string(path));
  return {};
}

core::Status append_line(const std::string& line) {
  const fs::path path = relay_log_file_path();
  std::lock_guard lock(file_mutex());
  if (auto r = core::ensure_dir(path.parent_path()); !r)
    return core::with_context(r.error(), "创建远程日志目录失败 {}: {}", core::path_display_string(path.parent_path()));
  // 0600 as every file of the data folder: it was made 0644, and one an older version made so is
  // narrowed at its next line.
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd)
    return core::fail(fmt::format("打开远程日志文件失败 {}: {}", core::path_display_string(path), core::errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
  const std::string bytes = line + "\n";
  auto w = core::write_all(fd.get(), bytes);
  const bool sized = w && ::fstat(fd.get(), &st) == 0;
  fd.reset();
  if (!w)
    return core::with_context(w.error(), "写入远程日志失败 {}: {}", core::path_display_string(path));
  if (sized && static_cast<std::uintmax_t>(st.st_size) > kRelayLogCompactBytes) return compact_locked(path);
  return {};
}

std::vector<RelayLogItem> registry_items() {
  std::vector<RelayLogItem> out;
  with_registry([&](std::map<std::string, RelayEntry>& m) {
    for (auto& [k, e] : m) out.insert(out.end(), e.recent_logs.begin(), e.recent_logs.end());
  });
  return out;
}

}  // namespace

fs::path relay_log_file_path() { return core::settings_dir() / "remote_chat_logs.jsonl"; }

std::string serialize_relay_log_item(const RelayLogItem& item) { return core::to_json(item).dump(); }

void append_relay_log(const std::string& key, const std::string& direction, const std::optional<std::string>& chat_id,
                      const std::optional<std::string>& message_id, const std::optional<std::string>& event_id,
                      const std::string& preview, const std::string& status,
                      const std::optional<std::string>& sender_id) {
  RelayLogItem item;
  item.direction = direction;
  item.status = status;
  item.chat_id = clean_id(chat_id);
  item.message_id = clean_id(message_id);
  item.event_id = clean_id(event_id);
  item.sender_id = clean_id(sender_id);
  item.relay_key = key;
  item.preview = truncate_preview_text(redact_urls(preview), 180);
  if (item.preview.empty()) return;
  bool has_entry = false;
  with_registry([&](std::map<std::string, RelayEntry>& m) {
    auto it = m.find(key);
    if (it == m.end()) return;
    has_entry = true;
    item.platform = key_of(it->second.platform);
    item.timestamp = now_rfc3339();
    it->second.recent_logs.push_back(item);
    while (it->second.recent_logs.size() > kRecentLogs) it->second.recent_logs.pop_front();
  });
  if (!has_entry) item.timestamp = now_rfc3339();
  if (auto r = append_line(serialize_relay_log_item(item)); !r) {
    const std::string text = fmt::format("持久化远程日志失败: {}", r.error().message);
    with_registry([&](std::map<std::string, RelayEntry>& m) {
      if (auto it = m.find(key); it != m.end()) it->second.last_error = text;
    });
    return;
  }
  zv_stat::RemoteChatLogRow row{now_rfc3339(), word_or_unknown(item.platform), item.direction, item.chat_id,
                              item.message_id, item.event_id, item.preview, item.status, item.sender_id, item.relay_key};
  (void)zv_stat::insert_remote_chat_log(row);
}

core::Result<std::vector<RelayLogItem>> read_relay_log_file() {
  auto text = read_file();
  if (!text) {
    core::Error e = text.error();
    e.message = fmt::format("读取远程日志文件失败: {}", core::path_display_string(relay_log_file_path()));
    return std::unexpected(e);
  }
  std::vector<RelayLogItem> out;
  if (!*text) return out;
  for (const auto& line : text_lines(**text))
    if (auto item = parse_item(line)) out.push_back(std::move(*item));
  return out;
}

std::vector<RelayLogItem> recent_relay_logs_from_file() {
  auto items = read_relay_log_file();
  std::vector<RelayLogItem> out;
  if (!items) return out;
  const std::size_t n = std::min<std::size_t>(40, items->size());
  out.assign(items->rbegin(), items->rbegin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

RemoteChatLogPage list_remote_chat_logs(std::uint32_t limit, std::uint64_t offset, const std::optional<std::string>& platform) {
  RemoteChatLogPage page;
  page.limit = limit;
  if (auto rows = zv_stat::query_remote_chat_logs(limit, offset, platform)) {
    for (auto& r : rows->rows) {
      RelayLogItem it{r.created_at, r.direction, word_or_unknown(r.platform), r.chat_id, r.message_id, r.event_id,
                      r.preview, r.status, r.sender_id, r.relay_key};
      page.items.push_back(std::move(it));
    }
    page.total = rows->total;
    const std::uint64_t next = offset + page.items.size() < offset ? UINT64_MAX : offset + page.items.size();
    if (next < page.total) page.next_cursor = next;
    return page;
  }
  // The database is down: the file, or the rings, newest first.
  auto file = read_relay_log_file();
  std::vector<RelayLogItem> all = file ? std::move(*file) : std::vector<RelayLogItem>{};
  if (all.empty()) all = registry_items();
  if (platform)
    std::erase_if(all, [&](const RelayLogItem& i) { return word_or_unknown(i.platform) != *platform; });
  std::reverse(all.begin(), all.end());
  const std::uint64_t len = all.size();
  const std::uint64_t start = std::min(offset, len);
  const std::uint64_t end = std::min(start + limit, len);
  page.items.assign(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
  page.total = len;
  if (start + limit < len) page.next_cursor = start + limit;
  return page;
}

core::Result<RemoteChatLogCleanupResult> cleanup_remote_chat_logs(std::optional<std::uint32_t> keep_days) {
  const fs::path path = relay_log_file_path();
  const std::optional<std::uint32_t> keep =
      keep_days ? std::optional<std::uint32_t>(std::min<std::uint32_t>(*keep_days, 3650)) : std::nullopt;
  std::vector<RelayLogItem> kept;
  std::uint64_t before = 0;
  {
    std::lock_guard lock(file_mutex());
    auto text = read_file();
    // A file that cannot be read is never rewritten from what little was read.
    if (!text) return core::with_context(text.error(), "清理远程日志失败: {}");
    std::vector<RelayLogItem> items;
    if (*text)
      for (const auto& line : text_lines(**text))
        if (auto it = parse_item(line)) items.push_back(std::move(*it));
    if (items.empty()) items = registry_items();
    before = items.size();
    if (keep && *keep > 0) {
      const auto cutoff = core::clock().now() - std::chrono::seconds(static_cast<std::int64_t>(*keep) * 86400);
      for (auto& it : items) {
        auto t = core::parse_rfc3339(it.timestamp);
        if (t && *t >= cutoff) kept.push_back(std::move(it));
      }
    }
    if (!kept.empty()) {
      std::string out;
      for (const auto& it : kept) out += serialize_relay_log_item(it) + "\n";
      if (auto r = core::write_file_atomically(path, out); !r)
        return core::with_context(r.error(), "清理远程日志失败: 写入远程日志文件失败: {}");
    } else if (*text) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec)
        return core::fail(fmt::format("清理远程日志失败: {}", fmt::format("清理远程日志文件失败 {}: {}",
                                                                         core::path_display_string(path), ec.message())));
    }
  }
  // Each ring gets the newest kept items of its own platform.
  with_registry([&](std::map<std::string, RelayEntry>& m) {
    for (auto& [k, e] : m) {
      const std::optional<std::string> plat = key_of(e.platform);
      std::deque<RelayLogItem> ring;
      for (auto it = kept.rbegin(); it != kept.rend() && ring.size() < kRecentLogs; ++it)
        if (it->platform == plat) ring.push_front(*it);
      e.recent_logs = std::move(ring);
    }
  });
  auto table = (keep && *keep > 0) ? zv_stat::delete_remote_chat_logs_before(*keep) : zv_stat::clear_remote_chat_logs_table();
  if (!table)
    return core::with_context(table.error(), "清理远程日志失败（JSONL 已更新，但 SQLite 清理失败）: {}");
  RemoteChatLogCleanupResult res;
  res.remaining = kept.size();
  res.removed = before > kept.size() ? before - kept.size() : 0;
  res.keep_days = keep;
  return res;
}

RemoteChatLogPage list_remote_logs_cmd(const ListRemoteLogsRequest& req) {
  std::uint32_t limit = req.limit.value_or(40);
  limit = std::clamp<std::uint32_t>(limit, 1, 200);
  return list_remote_chat_logs(limit, req.cursor.value_or(0),
                               req.platform ? word_of(*req.platform) : std::nullopt);
}

core::Result<RemoteChatLogCleanupResult> cleanup_remote_logs_cmd(const CleanupRemoteLogsRequest& req) {
  return cleanup_remote_chat_logs(req.keep_days);
}

}  // namespace relay
