// The JavaScript worker process: started by the client with its socket as fd 3, it answers one
// run request after another until the socket closes or its engine must not be trusted any more.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sandbox/js_limits.hpp"
#include "sandbox/worker/js_engine.hpp"
#include "sandbox/worker_protocol.hpp"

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
  if (!sandbox::protocol::read_frame(kSocketFd)) return 0;
  sandbox::protocol::RunReply reply;
  reply.exit_code = 1;
  reply.stderr_text = std::string(sandbox::kRuntimeFailedPrefix) + reason;
  reply.retire = true;
  (void)sandbox::protocol::write_frame(kSocketFd, sandbox::protocol::encode(reply));
  return 0;
}

}  // namespace

int main() {
  watch_parent();
  std::string error;
  auto engine = sandbox::worker::JsEngine::create(error);
  if (!engine) return serve_failure(error);
  // A first run puts the engine's threads and reservations in place before the cap.
  (void)engine->run({"0", 5});
  engine->limit_address_space();
  for (;;) {
    auto frame = sandbox::protocol::read_frame(kSocketFd);
    if (!frame) return 0;
    auto request = sandbox::protocol::decode_request(*frame);
    if (!request) return 1;
    const sandbox::protocol::RunReply reply = engine->run(*request);
    if (!sandbox::protocol::write_frame(kSocketFd, sandbox::protocol::encode(reply))) return 0;
    if (reply.retire) return 0;
  }
}
