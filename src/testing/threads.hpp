#pragma once
// The threads of this process as the system lists them (/proc/self/task), for tests that check
// which threads a part leaves behind.

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zv_testing {

// The names of the process's threads (each at most 15 bytes, as the system keeps them).
std::vector<std::string> thread_names();
// How many of the process's threads bear this name.
std::size_t threads_named(std::string_view name);
// The system's ids of those threads (as gettid() gives each its own).
std::vector<pid_t> thread_ids_named(std::string_view name);
// Whether the thread sleeps waiting for that mutex, as the kernel reports it: in a futex wait
// whose word is the mutex's lock word (the first member of a glibc mutex). Any other wait of the
// thread (another lock, the allocator's, a condition) is not this one.
bool blocked_on(pid_t tid, const std::mutex& mu);

}  // namespace zv_testing
