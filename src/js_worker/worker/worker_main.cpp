// The JavaScript worker process: started by the client with its socket as fd 3, it answers one
// run request after another until the socket closes or its engine must not be trusted any more.

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/unique_fd.hpp"
#include "js_worker/js_limits.hpp"
#include "js_worker/worker/js_engine.hpp"
#include "js_worker/worker/syscall_filter.hpp"
#include "js_worker/worker_protocol.hpp"

namespace {

constexpr int kSocketFd = 3;

// Ends the worker when the program that started it is gone, even in the middle of a run with no
// deadline (the socket would only tell at the next read). The watch waits on the parent's pidfd
// and on its own stop; main owns it and joins it on the way out.
class ParentWatch {
 public:
  ParentWatch() : parent_(getppid()) {
    core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, parent_, 0)));
    if (!pidfd || !stop_) return;
    thread_ = std::thread([this, pidfd = std::move(pidfd)]() mutable {
      pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      // The parent may have gone before its pidfd was open: then its child was handed on.
      while (getppid() == parent_) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents) _exit(0);
        if (fds[1].revents) break;
      }
      if (getppid() != parent_) _exit(0);
      pidfd.reset();
    });
  }
  ~ParentWatch() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;

 private:
  const pid_t parent_;
  const core::UniqueFd stop_{::eventfd(0, EFD_CLOEXEC)};
  std::thread thread_;
};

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

// With --report (no socket), the worker starts as it does to serve, prints whether it is under its
// filter and how its compilers stand, then how the calls its filter refuses ended when tried
// (syscall_filter.hpp), and ends.
int main(int argc, char** argv) {
  const bool report = argc > 1 && std::strcmp(argv[1], "--report") == 0;
  // One malloc arena for every thread: each of the engine's helper threads took an arena of its
  // own, and the 64 MiB each reserves counted against the address-space cap, so after one run
  // that built a long string the cap's room was nearly gone and a later script's 300 MiB buffer
  // failed out of memory.
  ::mallopt(M_ARENA_MAX, 1);
  const ParentWatch watch;
  std::string error;
  auto engine = js_worker::worker::JsEngine::create(error);
  if (!engine) return report ? 1 : serve_failure(error);
  // A first run puts the engine's threads and reservations in place before the cap.
  (void)engine->run({"0", 5});
  engine->limit_address_space();
  const bool contained = engine->contain();
  if (report) {
    const std::string lines = std::string(contained ? "contained " : "uncontained ") + engine->compiler_report() + "\ntried " +
                              js_worker::worker::tried_refused_calls() + "\n";
    return ::write(1, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 1;
  }
  for (;;) {
    auto frame = js_worker::protocol::read_frame(kSocketFd);
    if (!frame) return 0;
    auto request = js_worker::protocol::decode_request(*frame);
    if (!request) return 1;
    const js_worker::protocol::RunReply reply = engine->run(*request);
    if (!js_worker::protocol::write_frame(kSocketFd, js_worker::protocol::encode(reply))) return 0;
    if (reply.retire) return 0;
    engine->collect_between_runs();
  }
}
