#pragma once
// The worker's system-call filter: once the engine is up (its threads started, its first run
// done, its address space capped), the process keeps only the calls a run needs — memory, its
// threads' waits and clocks, the socket it answers on — so a script that escaped the engine
// through a fault of its compilers still can open no file, connect nowhere, start no program and
// signal no other process.

namespace js_worker::worker {

// Installs the filter for every thread of the process (they are all started by now; a thread
// started later inherits it). False when the kernel takes no filter: the caller then runs without
// the engine's compilers.
bool install_syscall_filter();

}  // namespace js_worker::worker
