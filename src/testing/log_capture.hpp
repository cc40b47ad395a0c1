#pragma once
// What the process logs, for tests that check a record was (or was not) written. The facade takes
// one sink per process, so the capture is installed on first use and a test binary that uses it
// logs nowhere else.
//
//   zv_testing::LogCapture logs;  // starts empty
//   ... EXPECT_EQ(logs.count(core::log::Level::Error, "解析 providers.toml 失败"), 1);

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace zv_testing {

struct LoggedRecord {
  core::log::Level level;
  std::string target;
  std::string message;
  std::string fields;  // the fields as one JSON object
};

class LogCapture {
 public:
  LogCapture();  // forgets what was captured before
  std::vector<LoggedRecord> records() const;
  // Records of that level whose message starts with the text.
  std::size_t count(core::log::Level level, std::string_view message_start) const;
};

}  // namespace zv_testing
