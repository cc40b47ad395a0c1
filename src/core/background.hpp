#pragma once
// The process's long-lived background threads. Modules start theirs through here at start-up;
// at exit the program's start-up code stops them, the last started first: each is asked to stop through its
// stop token and joined. src/README.md lists who starts which.

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace core {

// Starts `body` on a thread named `name`; the body returns once its token asks it to stop.
// False when the thread could not be started (the reason is printed).
bool start_background_thread(std::string name, std::function<void(std::stop_token)> body);

// Asks every background thread to stop, newest first, and joins each before the next.
void stop_background_threads();

// The names of the running background threads, oldest first (tests, diagnostics).
std::vector<std::string> background_thread_names();

}  // namespace core
