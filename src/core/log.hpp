#pragma once
// Process-wide structured logging facade. Any module logs through these calls; the logging
// module installs the real outputs once at start-up. Before that, records go nowhere.
//
//   core::log::info("zelvik_work_lib::example", "泽维克工作台启动");
//   core::log::warn("zelvik_work_lib::example", "读取配置失败", {{"path", path}, {"error", e.message}});
//
// Safe for concurrent access from any thread: the outputs are installed and read under a mutex.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace core::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Fields = std::vector<std::pair<std::string, Json>>;

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const Fields& fields;
  std::chrono::system_clock::time_point time;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Checked before a record is built, so filtered records cost almost nothing.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink. Returns false (and changes nothing) when one is installed.
bool install(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void trace(std::string_view t, std::string_view m, const Fields& f = {}) { write(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, const Fields& f = {}) { write(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, const Fields& f = {}) { write(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, const Fields& f = {}) { write(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, const Fields& f = {}) { write(Level::Error, t, m, f); }

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

// A store file that does not read ("{what}" names it, e.g. "解析 providers.toml 失败"), logged at
// ERROR once per file and error text: a store read on every call does not fill the log.
void broken_store(std::string_view target, std::string_view what, std::string_view path, std::string_view error);

}  // namespace core::log
