#pragma once
// The JavaScript engine of the worker process: one engine context for the process, a fresh global
// for every run. Only the worker executable links the engine.

#include <memory>
#include <string>

#include "js_worker/worker_protocol.hpp"

namespace js_worker::worker {

class JsEngine {
 public:
  // Starts the engine; on failure gives null and the reason in error.
  static std::unique_ptr<JsEngine> create(std::string& error);
  ~JsEngine();
  JsEngine(const JsEngine&) = delete;
  JsEngine& operator=(const JsEngine&) = delete;

  // Caps the process's address space at what the engine holds now plus headroom. Call once,
  // after the first run, so the engine's own threads and reservations are already in place.
  void limit_address_space();
  // Puts the process under its system-call filter (syscall_filter.hpp), after the first run and
  // the cap. Where the kernel takes no filter, the engine's compilers are turned off instead and
  // false is the answer.
  bool contain();

  protocol::RunReply run(const protocol::RunRequest& request);
  // After a run's reply went out and before the next run: what the run left goes, so the next
  // one has the heap its cap gives it.
  void collect_between_runs();

  // The compilers' state as the engine reads it back, one JSON line: {"ion": 0|1, "baseline": 0|1,
  // "bailouts_before_recompile": N}.
  std::string compiler_report() const;

  struct Impl;

 private:
  explicit JsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace js_worker::worker
