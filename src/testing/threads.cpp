#include "testing/threads.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace zv_testing {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread that ended while the folder was read has no name to give.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

std::size_t threads_named(std::string_view name) {
  const auto names = thread_names();
  return static_cast<std::size_t>(std::ranges::count(names, name));
}

}  // namespace zv_testing
