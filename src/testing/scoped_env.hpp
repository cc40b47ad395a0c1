#pragma once
// An environment variable as a test wants it for the life of a scope, as Chromium's
// base::ScopedEnvironmentVariableOverride does: the value found when the scope begins (set or
// unset) is kept, the test's is set (or the variable unset), and the kept one goes back when the
// scope ends. Scopes end in the reverse order they began, so nested overrides of one name each
// put back what they found, and no test has a reset to forget or one that unsets what was set
// before it.
//
//   zv_testing::ScopedEnvOverride tz("TZ", "Asia/Shanghai");
//   zv_testing::ScopedEnvOverride no_xdg("XDG_CONFIG_HOME", std::nullopt);
//   zv_testing::ScopedEnvOverride keys{{"OPENAI_API_KEY", "sk-leak"}, {"http_proxy", std::nullopt}};
//
// Thread rule: the environment is the process's, and glibc's setenv may move the array a getenv
// on another thread is reading. So an override begins and ends on the test's own thread while no
// other thread of the process may read the environment: in a test body before the code under test
// starts its threads or after they have stopped, in a fixture's SetUp and TearDown, or in a test
// binary's main or a fixture's SetUpTestSuite for the whole run. Children started while it is held
// inherit the overridden environment.
//
// TZ is read by the C library at tzset only, so an override of TZ calls tzset at both ends and
// local time follows it.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv_testing {

class [[nodiscard]] ScopedEnvOverride {
 public:
  // The variable set to `value`, or unset for std::nullopt.
  ScopedEnvOverride(std::string name, std::optional<std::string> value);
  // A null `value` unsets, as getenv's null means unset, so a value getenv gave passes through.
  ScopedEnvOverride(std::string name, const char* value);
  // Several, changed in the order given and put back in the reverse one.
  ScopedEnvOverride(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes);
  ~ScopedEnvOverride();

  // Moved, the new one puts back at its end and the moved-from one puts back nothing. Never
  // assigned: `held = ScopedEnvOverride(name, …)` makes the new override before the held one
  // ends, so each would put back the other's value. To change a variable again for the rest of a
  // scope, hold the override in a std::optional and emplace (the held one ends first).
  ScopedEnvOverride(ScopedEnvOverride&& other) noexcept;
  ScopedEnvOverride& operator=(ScopedEnvOverride&&) = delete;
  ScopedEnvOverride(const ScopedEnvOverride&) = delete;
  ScopedEnvOverride& operator=(const ScopedEnvOverride&) = delete;

 private:
  struct Before {
    std::string name;
    std::optional<std::string> value;
  };
  void change(std::string name, const std::optional<std::string>& value);
  void put_back() noexcept;

  std::vector<Before> before_;  // in the order changed
};

}  // namespace zv_testing
