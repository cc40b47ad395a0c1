#pragma once
// The worker's system-call filter: once the engine is up (its threads started, its first run
// done, its address space capped), the process keeps only the calls a run needs — memory, its
// threads' waits and clocks, the socket it answers on — so a script that escaped the engine
// through a fault of its compilers still can open no file, connect nowhere, start no program and
// signal no other process.

#include <string>

namespace js_worker::worker {

// Installs the filter for every thread of the process (they are all started by now; a thread
// started later inherits it). False when the kernel takes no filter: the caller then runs without
// the engine's compilers.
bool install_syscall_filter();

// For the worker's report: tries what the filter must refuse (a file opened, a socket made, a
// connection, a program started, a signal to another process) and says how each call ended, as
// "openat=EPERM socket=EPERM connect=EPERM execve=EPERM kill=EPERM" under the filter; a call the
// kernel carried out says "ok" or its own error's name. Nothing it tries changes anything: the
// file is only opened, the address has no listener, the program does not exist, the signal is 0.
std::string tried_refused_calls();

}  // namespace js_worker::worker
