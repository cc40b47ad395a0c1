#include "file_manager/picked_files.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"

namespace file_manager {
namespace fs = std::filesystem;

namespace {

// A dialog's picks are few; more than this many unused ones means they are not going to be used.
constexpr std::size_t kMaxHeld = 256;

struct Picked {
  std::mutex mu;
  std::set<fs::path> paths;
};

Picked& picked() {
  static Picked p;
  return p;
}

}  // namespace

void grant_picked_files(const std::vector<std::string>& paths) {
  std::vector<fs::path> found;
  for (const auto& given : paths) {
    std::error_code ec;
    if (!fs::is_regular_file(given, ec)) continue;
    auto canon = canonicalize_existing_path(given);
    if (canon) found.push_back(core::strip_verbatim_prefix(*canon));
  }
  std::lock_guard lock(picked().mu);
  for (auto& p : found) {
    if (picked().paths.size() >= kMaxHeld) picked().paths.erase(picked().paths.begin());
    picked().paths.insert(std::move(p));
  }
}

bool take_picked_file(const fs::path& canonical) {
  std::lock_guard lock(picked().mu);
  return picked().paths.erase(canonical) > 0;
}

}  // namespace file_manager
