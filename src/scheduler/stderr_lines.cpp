#include "scheduler/stderr_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "scheduler/store.hpp"

namespace scheduler {

void report_line(std::string_view line, core::log::Level level, std::string_view message, const core::log::Fields& fields) {
  core::log::write(level, kTarget, message, fields);
  // One write(2) of the line and its end, so lines of two threads never mix.
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace scheduler
