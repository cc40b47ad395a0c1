#include "js_worker/worker/syscall_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>  // strerrorname_np
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace js_worker::worker {

bool install_syscall_filter() {
  // Anything not named below fails with EPERM (a run that needs it fails as the engine reports a
  // failed call); a call through another architecture's numbers ends the process.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return false;
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0;
  const auto allow = [&](int call) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0) == 0; };
  for (const int call : {
           // Memory: the heap, the collector's chunks, the compilers' code pages.
           SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
           // The threads' waits, clocks and their own ends.
           SCMP_SYS(futex), SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(clock_gettime),
           SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time), SCMP_SYS(nanosleep),
           SCMP_SYS(clock_nanosleep), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(exit), SCMP_SYS(exit_group),
           SCMP_SYS(restart_syscall), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
           SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(getrandom),
           SCMP_SYS(getrusage), SCMP_SYS(sysinfo), SCMP_SYS(uname), SCMP_SYS(membarrier),
           // The descriptors it holds already: the request socket, the parent's pidfd, the
           // resident-size file, the watch's event; nothing opens another.
           SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(recvfrom), SCMP_SYS(sendto),
           SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(lseek), SCMP_SYS(fstat),
           SCMP_SYS(close)})
    allow(call);
  // fstat as glibc makes it (a descriptor and an empty path), never a look at a path.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(newfstatat), 1,
                              SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)) == 0;
  // Threads only, never another process; glibc falls back from clone3 to clone, whose flags a
  // filter can read.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // abort() signals its own thread; no other process can be signalled.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                              SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid()))) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

std::string tried_refused_calls() {
  std::string out;
  // Each through its own system call, as a script that escaped the engine would make it.
  const auto tried = [&](const char* name, long result) {
    const int err = errno;
    if (!out.empty()) out += ' ';
    out += std::string(name) + '=' + (result >= 0 ? "ok" : strerrorname_np(err));
    return result;
  };
  const long file = tried("openat", ::syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (file >= 0) ::close(static_cast<int>(file));
  const long sock = tried("socket", ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const char name[] = "zelvik-js-worker-no-listener";  // abstract: a NUL first
  std::memcpy(to.sun_path + 1, name, sizeof name - 1);
  // With the socket refused, on no descriptor: a kernel that took the call would say EBADF.
  tried("connect", ::syscall(SYS_connect, sock, &to, offsetof(sockaddr_un, sun_path) + sizeof name));
  if (sock >= 0) ::close(static_cast<int>(sock));
  char program[] = "/nonexistent/zelvik-js-worker-probe";
  char* const argv[] = {program, nullptr};
  char* const envp[] = {nullptr};
  tried("execve", ::syscall(SYS_execve, program, argv, envp));
  tried("kill", ::syscall(SYS_kill, ::getppid(), 0));
  return out;
}

}  // namespace js_worker::worker
