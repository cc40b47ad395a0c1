#include "sandbox/init/filter.hpp"

#include <seccomp.h>
#include <sys/socket.h>

#include <cerrno>
#include <initializer_list>

namespace sandbox_init {

namespace {

constexpr scmp_datum_t kLow32 = 0xffffffffu;
constexpr scmp_datum_t kSocketTypeMask = 0xf;  // SOCK_TYPE_MASK: the flags above it are left out

scmp_filter_ctx build(bool notify) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) return nullptr;
  const uint32_t refuse = SCMP_ACT_ERRNO(EACCES);
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) == 0 &&
            seccomp_rule_add(ctx, notify ? SCMP_ACT_NOTIFY : refuse, SCMP_SYS(socket), 1,
                             SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX)) == 0 &&
            seccomp_rule_add(ctx, refuse, SCMP_SYS(socketpair), 2, SCMP_A0(SCMP_CMP_MASKED_EQ, kLow32, AF_UNIX),
                             SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, SOCK_DGRAM)) == 0;
  for (const int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), call, 0) == 0;
  // The kernel's keyrings outlive the sandbox and are shared by the user's processes (the user
  // keyring, the key quota): a line neither reads nor adds keys.
  for (const int call : {SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(keyctl)})
    ok = ok && seccomp_rule_add(ctx, refuse, call, 0) == 0;
  // Allocation takes gigabytes in one call, faster than any watch of the free space can look:
  // refused as a file system without it would, so programs fall back to writing.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(fallocate), 0) == 0;
  if (!ok) {
    seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

int LineFilter::install() {
  if (scmp_filter_ctx ctx = build(true)) {
    const bool loaded = seccomp_load(ctx) == 0;
    const int fd = loaded ? seccomp_notify_fd(ctx) : -1;
    seccomp_release(ctx);
    if (loaded) return fd >= 0 ? fd : -1;
  }
  scmp_filter_ctx ctx = build(false);
  if (!ctx) return -2;
  const bool loaded = seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return loaded ? -1 : -2;
}

bool LineFilter::answer(int fd) {
  seccomp_notif* req = nullptr;
  seccomp_notif_resp* resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) return false;
  const bool got = seccomp_notify_receive(fd, req) == 0;
  if (got) {
    resp->id = req->id;
    resp->val = 0;
    resp->error = -EACCES;
    resp->flags = 0;
    (void)seccomp_notify_respond(fd, resp);  // the caller may be gone meanwhile
  }
  seccomp_notify_free(req, resp);
  return got;
}

}  // namespace sandbox_init
