#pragma once
// The desktop shell: the main window with the embedded page in a WebKitGTK view, the command
// bridge, events to the page, the tray, dialogs and notifications. GTK stays inside this module,
// which the program loads only to open its windows (module.hpp).

#include <memory>

#include "app/startup.hpp"

namespace shell::desktop {

class DesktopShell final : public app::Shell {
 public:
  DesktopShell(int argc, char** argv);
  ~DesktopShell() override;

  // Registers the program on the session bus under its identifier (GtkApplication). A second
  // launch finds the first there, asks it to bring its window forward and gets false. Without a
  // display: an error; without a session bus: true (the data folder's lock still stands guard).
  core::Result<bool> claim_instance() override;

  // Opens the display and creates the main window; fails when there is no display.
  core::Status build(const app::AppContext& context, const core::CommandTable& commands) override;
  // Runs the setup hook once the loop is up, then the GTK loop; returns the exit code.
  int run_event_loop() override;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace shell::desktop
