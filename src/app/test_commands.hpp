#pragma once
// Commands that exist only for the test suite, which sets ZELVIK_TEST_COMMANDS=1. They are
// never in the table otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace app {

bool test_commands_enabled();

// Echoes its argument back in the envelope.
core::Json zelvik_test_echo(core::Json value);
// Emits one event to every attached page.
core::Status zelvik_test_emit(std::string_view name, std::optional<core::Json> payload);
// Runs the execute_code tool with the given argument text and sandbox_timeout_secs, as a turn
// would, and gives its ToolResult (the browser tests drive the page's Python runner with it).
core::Json zelvik_test_execute_code(std::string_view arguments, std::uint32_t timeout_secs);
// The same echo in the bare-value form, as the cat game's commands answer.
core::Json purrnest_test_echo(core::Json value);
// Moves the cat game's clock (only the game's) the given minutes ahead of the real time, adding to
// earlier moves, so a browser test can let crops ripen; answers the game's time now.
core::Result<std::string> purrnest_test_advance_clock(std::int64_t minutes);

}  // namespace app
