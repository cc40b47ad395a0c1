/*
 * Holds a process-wide list of variable names behind one mutex, filled by keep_from_user_programs
 * and consulted when child_environment builds a child's environment.
 */
#include "core/child_env.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace core {

namespace {

std::mutex g_kept_mutex;
std::vector<std::string>& kept_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void keep_from_user_programs(std::string_view name) {
  std::lock_guard lock(g_kept_mutex);
  auto& names = kept_names();
  // A repeated name is stored once, and no name is ever removed.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

bool kept_from_user_programs(std::string_view name) {
  std::lock_guard lock(g_kept_mutex);
  const auto& names = kept_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace core
