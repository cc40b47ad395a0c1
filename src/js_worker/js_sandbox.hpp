#pragma once
// Running JavaScript in the worker process: each run gets a fresh global in strict mode with only
// `console` added, a deadline enforced by an interrupt, and the engine's memory and stack caps.
// Workers are kept for the next run; one that dies, hangs past its deadline or is cancelled is
// killed and replaced. Nothing a script does can end this process. The worker executable is the
// installed environment's (env.hpp).
//
// Safe for concurrent access from any thread: the idle workers are taken and returned under one
// mutex, and each run has a worker to itself.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "js_worker/result.hpp"

namespace js_worker {

// Blocking. The result has no execution_ms and no runtime: the caller sets both. timeout_secs too
// large for the clock means no deadline. A cancelled token kills the run.
SandboxResult run_javascript_sandbox(std::string_view code, std::uint64_t timeout_secs,
                                     const core::CancelToken& cancel = {});

// Ends the idle workers (the program's exit; tests).
void shut_down_js_workers();

// Process ids of the idle workers (benchmarks watch their memory).
std::vector<int> idle_js_worker_pids();

}  // namespace js_worker
