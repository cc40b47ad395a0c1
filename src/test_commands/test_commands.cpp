#include "app/test_commands.hpp"

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <memory>

#include "agent/code_tool.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "purrnest_store/db.hpp"

namespace app {

bool test_commands_enabled() {
  const char* v = std::getenv("ZELVIK_TEST_COMMANDS");
  return v && std::strcmp(v, "1") == 0;
}

core::Json zelvik_test_echo(core::Json value) { return value; }

core::Status zelvik_test_emit(std::string_view name, std::optional<core::Json> payload) {
  core::emit_event(name, payload ? *payload : core::Json());
  return {};
}

core::Json zelvik_test_execute_code(std::string_view arguments, std::uint32_t timeout_secs) {
  return core::to_json(agent::execute_code_with_setting(arguments, timeout_secs));
}

core::Json purrnest_test_echo(core::Json value) { return value; }

namespace {

// The process clock plus a forward offset that only grows.
class AheadClock final : public core::Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return core::clock().now() + std::chrono::minutes(ahead_.load());
  }
  std::chrono::steady_clock::time_point steady() const override {
    return core::clock().steady() + std::chrono::minutes(ahead_.load());
  }
  void add(std::int64_t minutes) { ahead_ += minutes; }

 private:
  std::atomic<std::int64_t> ahead_{0};
};

}  // namespace

core::Result<std::string> purrnest_test_advance_clock(std::int64_t minutes) {
  // A week at most per call, never backwards: the game's stored times stay in order.
  if (minutes < 0 || minutes > 7 * 24 * 60) return core::fail("minutes must be 0 to 10080");
  static const auto clock = std::make_shared<AheadClock>();
  auto& slot = purrnest_store::purrnest_db();
  auto env = slot.env();
  if (env.clock != clock) {
    env.clock = clock;
    slot.set_env(env);
  }
  clock->add(minutes);
  return slot.env().now_text();
}

}  // namespace app
