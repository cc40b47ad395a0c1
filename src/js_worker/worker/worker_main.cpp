// The JavaScript worker process: started by the client with its socket as fd 3, it answers one
// run request after another until the socket closes or its engine must not be trusted any more.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "js_worker/js_limits.hpp"
#include "js_worker/worker/js_engine.hpp"
#include "js_worker/worker_protocol.hpp"

namespace {

constexpr int kSocketFd = 3;

// Ends the worker when the program that started it is gone, even in the middle of a run with no
// deadline (the socket would only tell at the next read).
void watch_parent() {
  const pid_t parent = getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (getppid() != parent) _exit(0);
    }
  }).detach();
}

int serve_failure(const std::string& reason) {
  if (!js_worker::protocol::read_frame(kSocketFd)) return 0;
  js_worker::protocol::RunReply reply;
  reply.exit_code = 1;
  reply.stderr_text = std::string(js_worker::kRuntimeFailedPrefix) + reason;
  reply.retire = true;
  (void)js_worker::protocol::write_frame(kSocketFd, js_worker::protocol::encode(reply));
  return 0;
}

}  // namespace

int main() {
  watch_parent();
  std::string error;
  auto engine = js_worker::worker::JsEngine::create(error);
  if (!engine) return serve_failure(error);
  // A first run puts the engine's threads and reservations in place before the cap.
  (void)engine->run({"0", 5});
  engine->limit_address_space();
  for (;;) {
    auto frame = js_worker::protocol::read_frame(kSocketFd);
    if (!frame) return 0;
    auto request = js_worker::protocol::decode_request(*frame);
    if (!request) return 1;
    const js_worker::protocol::RunReply reply = engine->run(*request);
    if (!js_worker::protocol::write_frame(kSocketFd, js_worker::protocol::encode(reply))) return 0;
    if (reply.retire) return 0;
  }
}
