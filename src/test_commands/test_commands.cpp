// Commands that exist only for the test suite, and the environments a test run sets up through
// its variables: built as the module zelvik-test.so, which the program loads from its own folder
// in a test run (ZELVIK_TEST_COMMANDS=1) and never otherwise. Their code, and those variables'
// names, are nowhere in the program.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/code_tool.hpp"
#include "app/test_commands.hpp"
#include "app/updates.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "memory/maintenance.hpp"
#include "net/tls_env.hpp"
#include "purrnest_store/db.hpp"
#include "relay/connector_test_support.hpp"
#include "sandbox/env.hpp"
#include "speech/env.hpp"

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

// A test run's process clock when it names its moment (ZELVIK_TEST_NOW, RFC 3339): it starts at that
// moment and runs on at the real pace, so that a test chooses the day, and with TZ the local date,
// that its figures depend on. Waits keep the real steady clock.
class StartedAtClock final : public core::Clock {
 public:
  explicit StartedAtClock(std::chrono::system_clock::time_point at) : offset_(at - std::chrono::system_clock::now()) {}
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now() + offset_; }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }

 private:
  const std::chrono::system_clock::duration offset_;
};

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

// A whole number of at most 19 digits, or nothing.
std::optional<std::uint64_t> count_of(std::string_view text) {
  text = core::trim(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || text.size() > 19 || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The default bounds, each lowered (never raised) by an item of `text`, a comma-separated list of
// `processes=N`, `memory=BYTES`, `total_memory=BYTES`, `file=BYTES`, `cpu=SECONDS`, `tmp=BYTES`,
// `shm=BYTES`, `disk=BYTES`, `folders=N`, `git_dirs=N`, `config_folders=N`; the rest is passed over.
sandbox::SandboxBounds lowered_bounds(std::string_view text) {
  sandbox::SandboxBounds b = sandbox::default_sandbox_bounds();
  const auto lower = [](std::uint64_t& bound, std::string_view value) {
    if (const auto v = count_of(value); v && *v > 0 && *v < bound) bound = *v;
  };
  for (const auto& item : core::split(text, ",")) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = core::trim(std::string_view(item).substr(0, eq));
    const std::string_view value = std::string_view(item).substr(eq + 1);
    if (key == "processes") lower(b.processes, value);
    else if (key == "memory") lower(b.address_space_bytes, value);
    else if (key == "total_memory") lower(b.total_memory_bytes, value);
    else if (key == "file") lower(b.file_size_bytes, value);
    else if (key == "cpu") lower(b.cpu_seconds, value);
    else if (key == "tmp") lower(b.tmp_bytes, value);
    else if (key == "shm") lower(b.shm_bytes, value);
    else if (key == "folders") lower(b.scan_folders, value);
    else if (key == "git_dirs") lower(b.scan_git_dirs, value);
    else if (key == "config_folders") lower(b.config_folders, value);
    else if (key == "disk") {
      std::uint64_t disk = std::numeric_limits<std::uint64_t>::max();
      lower(disk, value);
      if (disk != std::numeric_limits<std::uint64_t>::max()) b.disk_bytes = disk;
    }
  }
  return b;
}

// A whole number of seconds from 1 to 299, or nothing.
std::optional<std::chrono::seconds> short_seconds(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n <= 0 || n >= 300) return std::nullopt;
  return std::chrono::seconds(n);
}

// What the test run's variables ask of the program's environments, installed before the program
// reads them (the program reads none of these variables itself).
void install_test_environments() {
  // A test run never asks the real update feed: only the loopback one it names, if any.
  app::UpdateEnv update;
  update.endpoints.emplace();
  if (const char* feed = std::getenv("ZELVIK_TEST_UPDATE_FEED");
      feed && std::string_view(feed).starts_with("http://127.0.0.1:"))
    update.endpoints->push_back(feed);
  app::install_update_env(std::move(update));

  // Memory maintenance after a short quiet time, looked for at least as often.
  if (const auto quiet = short_seconds(std::getenv("ZELVIK_TEST_MAINTENANCE_QUIET_SECS"))) {
    memory::MaintenanceEnv maintenance;
    maintenance.quiet = *quiet;
    maintenance.poll = std::min(*quiet, maintenance.poll);
    memory::install_maintenance_env(maintenance);
  }

  // The browser tests relay through the connector that talks to no platform, in place of the
  // real platforms' connectors.
  if (const char* t = std::getenv("ZELVIK_RELAY_TEST_CONNECTOR"); t && std::string_view(t) == "1")
    (void)relay::install_test_connector();

  // The relay tests' fake platforms speak TLS with a throw-away authority.
  if (const char* ca = std::getenv("ZELVIK_CA_FILE"); ca && *ca) net::install_tls_env({.ca_file = ca});

  // The speech tests' fake vendors hand out the tokens.
  speech::SpeechEnv speech = *speech::speech_env();
  if (const char* url = std::getenv("ZELVIK_TTS_ALIYUN_TOKEN_URL"); url && *url) speech.token_services.aliyun = url;
  if (const char* url = std::getenv("ZELVIK_TTS_BAIDU_TOKEN_URL"); url && *url) speech.token_services.baidu = url;
  speech::install_speech_env(std::move(speech));

  // The sandbox tests' lowered bounds, a bubblewrap that is missing, a machine without cgroups,
  // the wait of a sandbox made ready ahead.
  sandbox::SandboxEnv sandbox = *sandbox::sandbox_env();
  if (const char* limits = std::getenv("ZELVIK_SANDBOX_LIMITS"); limits && *limits) sandbox.bounds = lowered_bounds(limits);
  if (const char* bwrap = std::getenv("ZELVIK_BWRAP_PATH"); bwrap && *bwrap) sandbox.bwrap = bwrap;
  if (const char* cgroup = std::getenv("ZELVIK_SANDBOX_CGROUP"); cgroup && std::string_view(cgroup) == "off")
    sandbox.cgroups = false;
  // How long a sandbox made ready ahead waits (0: none is made), in milliseconds up to a minute.
  if (const char* idle = std::getenv("ZELVIK_SANDBOX_READY_IDLE_MS"); idle && *idle) {
    if (const auto ms = count_of(idle); ms && *ms <= 60000) sandbox.ready_idle = std::chrono::milliseconds(*ms);
  }
  // The sandbox tests' stand-in for an outside server, on 127.0.0.1.
  if (const char* port = std::getenv("ZELVIK_TEST_PROXY_LOOPBACK_PORT"); port && *port)
    sandbox.proxy_loopback_ports.insert(std::atoi(port));
  sandbox::install_sandbox_env(std::move(sandbox));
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
  test_commands::install_test_environments();
  test_commands::add_rows(table);
}

extern "C" __attribute__((visibility("default"))) const char* zelvik_install_test_clock() {
  const char* at = std::getenv("ZELVIK_TEST_NOW");
  if (!at || !*at) return nullptr;
  const auto start = core::parse_rfc3339(at);
  if (!start) return "ZELVIK_TEST_NOW is no RFC 3339 time";
  core::set_clock(std::make_shared<test_commands::StartedAtClock>(*start));
  return nullptr;
}

// The entries' types are the ones the program calls through.
static_assert(std::is_same_v<decltype(&zelvik_add_test_commands), app::TestModuleEntry>);
static_assert(std::is_same_v<decltype(&zelvik_install_test_clock), app::TestClockEntry>);
