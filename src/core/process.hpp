#pragma once
// Replacing this process with a fresh start of the same program.
//
// Safe to call from any thread: the steps run before a restart are kept under a mutex.

#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace core {

// execv of /proc/self/exe with argv (argv[0] included) and `--secrets-fd N` (any such pair in
// argv replaced), N an inherited pipe holding the launch secrets; returns only when exec failed,
// or when SIGINT or SIGTERM arrived first (see watch_quit_signals).
Status exec_self(const std::vector<std::string>& argv);

// What exec_self does first, before anything is replaced: work the new start would not know of
// (child processes it would never reap) is ended there. One hook; a later call replaces it.
void set_before_restart(std::function<void()> hook);

// Takes SIGINT and SIGTERM: the returned descriptor (close-on-exec, non-blocking) becomes readable
// once one has arrived (the same descriptor on every call). It also lets both in on the calling
// thread, where a start may find them blocked (a parent's mask, or a restart from a thread that
// blocked them), in which state one would wait unseen for as long as the program runs; one held
// back until then reaches the descriptor. A signal is never lost to a restart: one that came
// before exec_self makes it refuse, one that comes while exec_self runs ends the process at once.
// `zelvik --serve` calls it once it has read its arguments, so one that comes while the program
// starts (an inherited SIG_IGN, or the default's abrupt end, would take it before) quits it as
// soon as it serves.
Result<int> watch_quit_signals();
// SIGINT and SIGTERM let in on the calling thread (the desktop's start, which keeps their default
// actions).
void unblock_quit_signals();

// Called once at the top of main. Replies of a few hundred KB are built and freed on every
// command; with glibc's defaults each one is mapped and unmapped again, or the heap top is handed
// back and faulted in on the next call, which cost more than building the reply. Keep up to
// 4 MiB of freed heap at the top of each arena and serve blocks under 4 MiB from it; blocks of
// 4 MiB and more are mapped of their own and given back when freed. More kept was kept by every
// thread's arena, whatever it held last: after big answers (16 MiB each) the threads that ran
// turns each kept up to 32 MiB for good, which nothing gives back (malloc_trim trims only the
// main arena's top).
void tune_allocator();

}  // namespace core
