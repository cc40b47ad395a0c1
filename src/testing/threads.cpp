#include "testing/threads.hpp"

#include <sys/syscall.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zv_testing {

namespace {

// Each of the process's threads with its id and name. A thread that ended while the folder was
// read has no name to give, and is passed over.
void for_each_thread(const std::function<void(pid_t, const std::string&)>& fn) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) fn(static_cast<pid_t>(std::stol(task.path().filename().string())), name);
  }
}

}  // namespace

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for_each_thread([&](pid_t, const std::string& name) { names.push_back(name); });
  return names;
}

std::size_t threads_named(std::string_view name) {
  const auto names = thread_names();
  return static_cast<std::size_t>(std::ranges::count(names, name));
}

std::vector<pid_t> thread_ids_named(std::string_view name) {
  std::vector<pid_t> ids;
  for_each_thread([&](pid_t id, const std::string& seen) {
    if (seen == name) ids.push_back(id);
  });
  return ids;
}

bool blocked_on(pid_t tid, const std::mutex& mu) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string word;
  if (!(in >> number >> word) || number != SYS_futex) return false;
  return std::stoull(word, nullptr, 16) == reinterpret_cast<std::uintptr_t>(&mu);
}

}  // namespace zv_testing
