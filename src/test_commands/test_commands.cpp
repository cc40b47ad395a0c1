// Commands that exist only for the test suite: built as the module zelvik-test.so, which the
// program loads from its own folder in a test run (ZELVIK_TEST_COMMANDS=1) and never otherwise.
// Their code is nowhere in the program.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/code_tool.hpp"
#include "app/test_commands.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "purrnest_store/db.hpp"

namespace test_commands {

namespace {

// Echoes its argument back in the envelope (the bare-value form too, as the game's commands answer).
core::Json echo(core::Json value) { return value; }

// Emits one event to every attached page.
core::Status emit(std::string_view name, std::optional<core::Json> payload) {
  core::emit_event(name, payload ? *payload : core::Json());
  return {};
}

// Runs the execute_code tool with the given argument text and sandbox_timeout_secs, as a turn
// would, and gives its ToolResult (the browser tests drive the page's Python runner with it).
core::Json execute_code(std::string_view arguments, std::uint32_t timeout_secs) {
  return core::to_json(agent::execute_code_with_setting(arguments, timeout_secs));
}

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

// Moves the cat game's clock (only the game's) the given minutes ahead of the real time, adding to
// earlier moves, so a browser test can let crops ripen; answers the game's time now.
core::Result<std::string> advance_game_clock(std::int64_t minutes) {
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

void add_rows(core::CommandTable& table) {
  core::add_sync(table, "zelvik_test_echo", {"value"}, echo);
  core::add_sync(table, "zelvik_test_emit", {"name", "payload"}, emit);
  core::add_task(table, "zelvik_test_execute_code", {"arguments", "timeoutSecs"}, execute_code);
  core::add_sync(table, "purrnest_test_echo", {"value"}, echo, core::Form::Bare);
  core::add_sync(table, "purrnest_test_advance_clock", {"minutes"}, advance_game_clock, core::Form::Bare);
}

}  // namespace

}  // namespace test_commands

extern "C" __attribute__((visibility("default"))) void zelvik_add_test_commands(core::CommandTable& table) {
  test_commands::add_rows(table);
}

// The entry's type is the one the program calls through.
static_assert(std::is_same_v<decltype(&zelvik_add_test_commands), app::TestModuleEntry>);
