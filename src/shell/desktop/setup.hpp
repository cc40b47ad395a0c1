#pragma once
// The setup hook: runs once on the main thread when the event loop is ready and connects the
// parts that need a running application. Each step's failure is logged and the next step runs.

#include <memory>

#include "core/commands.hpp"
#include "core/error.hpp"

namespace shell::desktop {

// What the hook needs of the shell.
class SetupTarget {
 public:
  virtual ~SetupTarget() = default;
  virtual std::shared_ptr<core::AppHandle> app_handle() = 0;
  virtual core::Status setup_tray() = 0;
  virtual void show_main_window() = 0;
};

void setup_app(SetupTarget& target);

}  // namespace shell::desktop
