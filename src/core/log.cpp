#include "core/log.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include "core/clock.hpp"

namespace core::log {

namespace {
// Installed once and never removed, so readers need no lock: the pointer is published with
// release order and the sink lives for the rest of the process.
std::atomic<Sink*> g_sink{nullptr};
std::shared_ptr<Sink>* g_owner = nullptr;
}  // namespace

bool install(std::shared_ptr<Sink> sink) {
  Sink* expected = nullptr;
  Sink* raw = sink.get();
  if (!raw || !g_sink.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
  g_owner = new std::shared_ptr<Sink>(std::move(sink));  // kept for the life of the process
  return true;
}

bool enabled(Level level, std::string_view target) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (!s || !s->enabled(level, target)) return;
  s->write(Record{level, target, message, fields, core::clock().now()});
}

void broken_store(std::string_view target, std::string_view what, std::string_view path, std::string_view error) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard lock(mu);
    std::string key(path);
    key += '\0';
    key += error;
    if (!seen.insert(std::move(key)).second) return;
  }
  write(Level::Error, target, what, {{"path", Json(std::string(path))}, {"error", Json(std::string(error))}});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace core::log
