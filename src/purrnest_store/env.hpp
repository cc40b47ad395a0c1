#pragma once
// What the cat game takes from its surroundings: time, chance, the work root, its settings, the
// free-route quota, desktop notifications and windows. Every rule reads them from here, so a test
// fixes all of them at once and the game runs deterministically.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "settings/config.hpp"

namespace free_quota {
class FreeQuotaStore;
}

namespace purrnest_store {

// Desktop notifications of the game (low stats).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The window shell the cat windows live in (the desktop shell provides one; `--serve` has none).
struct CatWindowSpec {
  std::string label;  // "purrnest_<cat id>"
  std::string route;  // "/purrnest?cat_id=<cat id>"
  double width = 0, height = 0;
  bool transparent = true, decorations = false, always_on_top = true, skip_taskbar = true;
};
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual core::Status open_window(const CatWindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual core::Status close_window(std::string_view label) = 0;
};

struct GameEnv {
  std::shared_ptr<const core::Clock> clock;                 // null: the process clock
  std::shared_ptr<core::Random> random;                     // null: the process generator
  std::filesystem::path work_root;                          // empty: core::work_root_dir()
  std::function<settings::PurrNestConfig()> config;         // null: the global config's section
  free_quota::FreeQuotaStore* quota = nullptr;              // null: the installation's store
  std::shared_ptr<Notifier> notifier;                       // null: notifications are dropped
  std::shared_ptr<WindowShell> windows;                     // null: no window shell

  core::TimePoint now() const;
  core::Random& rng() const;
  std::filesystem::path root() const;
  settings::PurrNestConfig game_config() const;
  free_quota::FreeQuotaStore& quota_store() const;

  // The current time as the game stores it (see time_text).
  std::string now_text() const { return time_text(now()); }
  // The UTC date "%Y-%m-%d" and the local one (honouring $TZ).
  std::string utc_date() const;
  std::string local_date() const { return core::local_date(now()); }

  // RFC 3339 in UTC with the offset written +00:00 and the fraction in groups of three digits,
  // as many as needed: 2025-01-31T08:15:02.123456700+00:00.
  static std::string time_text(core::TimePoint t);
};

}  // namespace purrnest_store
