#pragma once
// The system-call filter of a contained line (libseccomp), installed in the line's own process
// just before it runs the line, so the sandbox's init and its bridge keep their own sockets:
//  - socket(AF_UNIX, ...) is refused with EACCES: a socket with a file path ignores the network
//    namespace, so nothing of the desktop (session bus, ssh-agent, listeners under /run or in a
//    writable root) is reachable. The init hears of each refusal (a user notification) and
//    counts it, so a failed line can say why; where that cannot be had (a filter with a listener
//    is already in place above us) the refusal is a plain EACCES.
//  - socketpair(AF_UNIX, SOCK_DGRAM, ...) is refused: a datagram socket can still send to a path
//    with sendto(); stream and seqpacket pairs stay (they can reach nothing but each other).
//  - io_uring is refused (its operations create and connect sockets past the filter).
//  - add_key, request_key and keyctl are refused: the keyrings are the user's, beyond the sandbox.
//  - fallocate is refused with EOPNOTSUPP (programs then write, which the disk watch keeps up with).
//  - only the x86_64 system-call ABI: a call through x32 or i386 ends the process.
// Arguments are compared on their low 32 bits, as the kernel reads an int.

namespace sandbox_init {

struct LineFilter {
  // Loads the filter into the calling process (the line's, before exec); returns the listener
  // descriptor of the notifying form, -1 after the plain form, -2 when neither could be loaded.
  static int install();
  // Answers one notification on `fd` (refused with EACCES); false when none was waiting (its
  // caller gone meanwhile).
  static bool answer(int fd);
};

}  // namespace sandbox_init
