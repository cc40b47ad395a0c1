// The process-wide list of all sessions: filled by a scan, kept current by every state write
// and removal, valid for 20 seconds after its last change.

#include <set>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include "core/fs.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "session/session.hpp"
#include "session/state_internal.hpp"
#include "session/task_internal.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

constexpr auto kListLifetime = std::chrono::seconds(20);

struct ListCache {
  std::mutex mu;
  std::shared_ptr<std::vector<SessionInfo>> list;  // shared with readers as const
  std::chrono::steady_clock::time_point expiry{};
  std::uint64_t changes = 0;  // every state write and removal; a scan that saw one is not kept
  std::mutex scan_mu;         // one scan at a time: a second cold reader waits for the first
  // States staged ahead of their write (stage_session_state): every list carries them, a scan's
  // too, until a write of the session's state lands.
  std::map<std::string, SessionInfo, std::less<>> staged;
};

ListCache& list_cache() {
  static ListCache c;
  return c;
}

std::int64_t sort_key(const SessionInfo& s) {
  if (s.updated_at) {
    if (auto secs = parse_rfc3339_seconds(*s.updated_at); secs && *secs > 0) return *secs;
  }
  if (s.created_at) {
    if (auto secs = parse_rfc3339_seconds(*s.created_at)) return *secs;
  }
  return 0;
}

// Session order: newer first, then the greater id first.
bool comes_before(const SessionInfo& a, const SessionInfo& b) {
  const auto ka = sort_key(a), kb = sort_key(b);
  if (ka != kb) return ka > kb;
  return a.id > b.id;
}

// A list handed out earlier never changes under its holder: copy when anyone else holds it.
void make_unique_locked(ListCache& c) {
  if (c.list && c.list.use_count() > 1) c.list = std::make_shared<std::vector<SessionInfo>>(*c.list);
}

// The record put in its place in the ordered list, in place of the one of its id.
void place_in_list(std::vector<SessionInfo>& v, const SessionInfo& info) {
  if (auto it = std::find_if(v.begin(), v.end(), [&](const SessionInfo& s) { return s.id == info.id; }); it != v.end())
    v.erase(it);
  v.insert(std::lower_bound(v.begin(), v.end(), info, comes_before), info);
}

// The first scan of the process also clears what writers that died left in the session folders
// (their `.state.json.<pid>.<n>.tmp` and the like), after the list is made: on the store pool,
// one listing per folder. Later scans find none that this process did not make.
void sweep_after_first_scan(std::vector<std::string> names) {
  static std::mutex swept_mu;
  static std::set<std::string> swept;
  const fs::path dir = sessions_dir();
  {
    std::lock_guard lock(swept_mu);
    if (!swept.insert(dir.lexically_normal().native()).second) return;
  }
  core::store_pool().post([dir, names = std::move(names)] {
    const core::UniqueFd sessions_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sessions_fd) return;
    for (const auto& name : names) {
      const core::UniqueFd fd(::openat(sessions_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) core::remove_stale_temp_files_at(fd.get());
    }
  });
}

std::vector<SessionInfo> scan_sessions() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(sessions_dir(), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_directory(e2) || e2 || it->is_symlink(e2)) continue;
    std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name) || !is_valid_session_id(name)) continue;
    names.push_back(std::move(name));
  }
  // Each folder is a few small reads: a few threads read them side by side, each its own share.
  const core::UniqueFd sessions(::open(sessions_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sessions) return {};
  const int sessions_fd = sessions.get();
  // The records go straight into the list, which is then ordered in place: one record per
  // session in memory, never a second copy of them all.
  std::vector<SessionInfo> out(names.size());
  std::vector<char> found(names.size(), 0);
  const std::size_t workers = std::clamp<std::size_t>(names.size() / 256, 1, 4);
  auto read_share = [&](std::size_t w) {
    for (std::size_t i = w; i < names.size(); i += workers)
      found[i] = detail::read_session_in_folder(sessions_fd, names[i], out[i]) ? 1 : 0;
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(read_share, w);
    read_share(0);
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (found[i]) {
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
  out.resize(kept);
  sweep_after_first_scan(std::move(names));
  // Session order by each record's key, worked out once, then the records moved into place.
  std::vector<std::pair<std::int64_t, std::uint32_t>> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order[i] = {sort_key(out[i]), static_cast<std::uint32_t>(i)};
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return out[a.second].id > out[b.second].id;
  });
  std::vector<char> placed(out.size(), 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (placed[i]) continue;
    // The cycle through i: position j takes the record that belongs there.
    SessionInfo held = std::move(out[i]);
    std::size_t j = i;
    for (;;) {
      placed[j] = 1;
      const std::size_t from = order[j].second;
      if (from == i) {
        out[j] = std::move(held);
        break;
      }
      out[j] = std::move(out[from]);
      j = from;
    }
  }
  return out;
}

}  // namespace

SessionList cached_session_list() {
  auto& c = list_cache();
  std::lock_guard lock(c.mu);
  if (c.list && core::clock().steady() < c.expiry) return c.list;
  return nullptr;
}

SessionList load_session_info() {
  if (auto list = cached_session_list()) return list;
  auto& c = list_cache();
  std::lock_guard scanning(c.scan_mu);
  if (auto list = cached_session_list()) return list;
  std::uint64_t changes_before = 0;
  {
    std::lock_guard lock(c.mu);
    changes_before = c.changes;
  }
  core::sweep_stale_temp_files_once(sessions_dir());
  auto fresh = std::make_shared<std::vector<SessionInfo>>(scan_sessions());
  std::lock_guard lock(c.mu);
  for (const auto& [id, info] : c.staged) place_in_list(*fresh, info);
  // A write during the scan may have been read before it happened; this caller gets the scan,
  // and the next one scans again.
  if (c.changes != changes_before) return fresh;
  c.list = fresh;
  c.expiry = core::clock().steady() + kListLifetime;
  return fresh;
}

void update_cached_session(const SessionInfo& info) {
  auto& c = list_cache();
  std::lock_guard lock(c.mu);
  ++c.changes;
  // A write of the session's state built on what was staged: it is on its way to the disk now.
  if (auto it = c.staged.find(info.id); it != c.staged.end()) c.staged.erase(it);
  if (!c.list) return;
  make_unique_locked(c);
  place_in_list(*c.list, info);
  c.expiry = core::clock().steady() + kListLifetime;
}

void stage_session_state(const SessionInfo& info) {
  auto& c = list_cache();
  std::lock_guard lock(c.mu);
  ++c.changes;
  c.staged.insert_or_assign(info.id, info);
  if (!c.list) return;
  make_unique_locked(c);
  place_in_list(*c.list, info);
  c.expiry = core::clock().steady() + kListLifetime;
}

std::optional<SessionInfo> detail::staged_session_state(std::string_view id) {
  auto& c = list_cache();
  std::lock_guard lock(c.mu);
  if (auto it = c.staged.find(id); it != c.staged.end()) return it->second;
  return std::nullopt;
}

void invalidate_session_caches(std::string_view id) {
  {
    auto& c = list_cache();
    std::lock_guard lock(c.mu);
    ++c.changes;
    if (auto it = c.staged.find(id); it != c.staged.end()) c.staged.erase(it);
    if (c.list) {
      make_unique_locked(c);
      auto& v = *c.list;
      if (auto it = std::find_if(v.begin(), v.end(), [&](const SessionInfo& s) { return s.id == id; }); it != v.end())
        v.erase(it);
      c.expiry = core::clock().steady() + kListLifetime;
    }
  }
  detail::erase_task_runtime_cache(id);
  detail::erase_derived_task_cache(id);
}

void drop_all_session_caches() {
  {
    auto& c = list_cache();
    std::lock_guard lock(c.mu);
    ++c.changes;
    c.list.reset();
    c.staged.clear();
  }
  detail::clear_task_runtime_cache();
  detail::clear_derived_task_cache();
}

std::vector<SessionInfo> list_session_infos(std::size_t offset, std::size_t limit,
                                            const std::optional<std::string>& character_id) {
  SessionList all = load_session_info();
  std::string role;
  if (character_id) role = std::string(core::trim(*character_id));
  std::vector<SessionInfo> out;
  std::size_t index = 0;
  for (const auto& s : *all) {
    if (s.id.starts_with("pet_")) continue;
    if (!role.empty() && s.character_id.value_or("zelvik") != role) continue;
    if (index++ < offset) continue;
    if (out.size() >= limit) break;
    out.push_back(s);
  }
  return out;
}

}  // namespace session
