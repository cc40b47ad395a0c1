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

  protocol::RunReply run(const protocol::RunRequest& request);

  struct Impl;

 private:
  explicit JsEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace js_worker::worker
