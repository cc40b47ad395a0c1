/*
 * Keeps log records in one sink for the whole process, guarded by a mutex because other threads
 * may log; LogCapture objects hold nothing themselves, so making a second one also clears what the
 * first would report.
 */
#include "testing/log_capture.hpp"

#include <memory>
#include <mutex>

namespace zv_testing {

namespace {

class CaptureSink final : public core::log::Sink {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void write(const core::log::Record& r) override {
    core::Json fields = core::Json::object();
    for (const auto& [k, v] : r.fields) fields.set(k, v);
    std::lock_guard lock(mu);
    records.push_back({r.level, std::string(r.target), std::string(r.message), fields.dump()});
  }
  mutable std::mutex mu;
  std::vector<LoggedRecord> records;
};

CaptureSink& sink() {
  // A static's initializer runs once even when threads race to it, so install is called a single
  // time.
  static const std::shared_ptr<CaptureSink> s = [] {
    auto made = std::make_shared<CaptureSink>();
    core::log::install(made);
    return made;
  }();
  return *s;
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(sink().mu);
  sink().records.clear();
}

std::vector<LoggedRecord> LogCapture::records() const {
  std::lock_guard lock(sink().mu);
  // The copy is made while the lock is still held, so callers can walk it as logging goes on.
  return sink().records;
}

std::size_t LogCapture::count(core::log::Level level, std::string_view message_start) const {
  std::size_t n = 0;
  // The comparison adds 0 or 1; an empty message_start matches each record of the level.
  for (const auto& r : records()) n += r.level == level && std::string_view(r.message).starts_with(message_start);
  return n;
}

}  // namespace zv_testing
