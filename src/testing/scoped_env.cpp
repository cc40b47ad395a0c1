/*
 * Changes environment variables and puts them back when the scope ends. Each constructor but the
 * move goes through change, which notes the old value in before_; the destructor and the failure
 * path of the list constructor go through put_back, which undoes those notes from last to first.
 */
#include "testing/scoped_env.hpp"

#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zv_testing {

namespace {

bool is_tz(const std::string& name) { return name == "TZ"; }

}  // namespace

ScopedEnvOverride::ScopedEnvOverride(std::string name, std::optional<std::string> value) {
  change(std::move(name), value);
}

ScopedEnvOverride::ScopedEnvOverride(std::string name, const char* value)
    : ScopedEnvOverride(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnvOverride::ScopedEnvOverride(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
  // A refused name ends the constructor, so no destructor would put back the ones before it.
  try {
    for (const auto& [name, value] : changes) change(name, value);
  } catch (...) {
    put_back();
    throw;
  }
}

ScopedEnvOverride::~ScopedEnvOverride() { put_back(); }

ScopedEnvOverride::ScopedEnvOverride(ScopedEnvOverride&& other) noexcept
    : before_(std::exchange(other.before_, {})) {}

void ScopedEnvOverride::change(std::string name, const std::optional<std::string>& value) {
  std::optional<std::string> found;
  // The old value is copied before the change, since the pointer from getenv may not outlast
  // setenv.
  if (const char* v = ::getenv(name.c_str())) found = v;
  const int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0)
    throw std::invalid_argument("the environment refused the variable \"" + name + "\": " + std::strerror(errno));
  if (is_tz(name)) ::tzset();
  // Noted only after the change worked, so a refused name is not put back.
  before_.push_back({std::move(name), std::move(found)});
}

void ScopedEnvOverride::put_back() noexcept {
  bool tz = false;
  // If X was "outside", then set to "a", then unset, before_ holds "outside", "a"; going backwards
  // writes "a" first and "outside" last.
  for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
    if (it->value) ::setenv(it->name.c_str(), it->value->c_str(), 1);
    else ::unsetenv(it->name.c_str());
    tz = tz || is_tz(it->name);
  }
  before_.clear();
  // One tzset is enough once the variables are back.
  if (tz) ::tzset();
}

}  // namespace zv_testing
