/*
 * Holds one table of granted paths for the whole process, under one mutex and for one session at a
 * time. Granting resolves the paths before it takes the lock, so disk access never blocks a
 * reader. It then drops grants of another session and expired ones. Taking erases the entry it
 * finds, so a second take of the same path fails.
 */
#include "file_manager/picked_files.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"

namespace file_manager {
namespace fs = std::filesystem;

namespace {

// A dialog's picks are few; more than this many unused ones means they are not going to be used.
constexpr std::size_t kMaxHeld = 256;

struct Picked {
  std::mutex mu;
  std::string session;  // every grant held is for this session
  std::map<fs::path, std::chrono::steady_clock::time_point> granted_at;

  // The caller holds mu. A grant aged exactly kPickedFileLifetime is already gone.
  void forget_expired() {
    const auto now = core::clock().steady();
    std::erase_if(granted_at, [&](const auto& g) { return now - g.second >= kPickedFileLifetime; });
  }
};

Picked& picked() {
  static Picked p;
  return p;
}

}  // namespace

void grant_picked_files(const std::vector<std::string>& paths, std::string_view session_id) {
  if (session_id.empty()) return;
  std::vector<fs::path> found;
  for (const auto& given : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(given, ec)) continue;
    auto canon = canonicalize_existing_path(given);
    if (canon) found.push_back(core::strip_verbatim_prefix(*canon));
  }
  auto& p = picked();
  std::lock_guard lock(p.mu);
  // Reached even when no given path was found, so any pick for another session ends the earlier
  // grants.
  if (p.session != session_id) {
    p.granted_at.clear();
    p.session = std::string(session_id);
  }
  p.forget_expired();
  const auto now = core::clock().steady();
  for (auto& path : found) {
    // A path already held only gets a new time, so it evicts nothing.
    if (p.granted_at.size() >= kMaxHeld && !p.granted_at.contains(path)) {
      // The oldest pick goes first.
      auto oldest = std::min_element(p.granted_at.begin(), p.granted_at.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      p.granted_at.erase(oldest);
    }
    p.granted_at.insert_or_assign(std::move(path), now);
  }
}

bool take_picked_file(const fs::path& canonical, std::string_view session_id) {
  auto& p = picked();
  std::lock_guard lock(p.mu);
  p.forget_expired();
  if (session_id.empty() || session_id != p.session) return false;
  return p.granted_at.erase(canonical) > 0;
}

}  // namespace file_manager
