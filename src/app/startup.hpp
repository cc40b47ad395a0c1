#pragma once
// The whole life of the process: prepare the data folder, start logging, fill the command
// table, build the application context and hand the main thread to the shell's event loop.

#include "app/context.hpp"
#include "core/commands.hpp"
#include "core/error.hpp"

namespace app {

// What start-up needs of a shell (the desktop windows, or the loopback server).
class Shell {
 public:
  virtual ~Shell() = default;
  // Creates the application from the context; a failure here ends the process with code 101.
  virtual core::Status build(const AppContext& context, const core::CommandTable& commands) = 0;
  // Runs the event loop on the calling (main) thread and returns the process exit code.
  virtual int run_event_loop() = 0;
};

// Registers every command that this build has.
void register_commands(core::CommandTable& table);

// Runs the start-up sequence and then the shell's event loop; returns the exit code.
int run(Shell& shell);

}  // namespace app
