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
  // First of all, before the data folder is touched. False: a running instance of the program
  // took this launch over (its window came forward), and this process ends with code 0.
  virtual core::Result<bool> claim_instance() { return true; }
  // Creates the application from the context; a failure here ends the process with code 101.
  virtual core::Status build(const AppContext& context, const core::CommandTable& commands) = 0;
  // Runs the event loop on the calling (main) thread and returns the process exit code.
  virtual int run_event_loop() = 0;
};

// Registers every command that this build has.
void register_commands(core::CommandTable& table);

// Runs the start-up sequence and then the shell's event loop; returns the exit code. A data folder
// that another process uses ends it at once with code 1 and the reason on standard error.
int run(Shell& shell);

}  // namespace app
