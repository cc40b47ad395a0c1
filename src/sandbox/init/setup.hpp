#pragma once
// What the sandbox's init does first, while it still holds the three capabilities bubblewrap
// leaves it in the sandbox's own user namespace (CAP_SYS_ADMIN, CAP_SYS_RESOURCE, CAP_SETPCAP),
// then gives up for good before anything else runs:
//  - the holds, in a mount namespace of the init's own (a copy of bubblewrap's, which the line
//    shares): each path the program planned is opened again inside, beneath its root and through
//    no link, checked to be the very file or folder the program opened (the descriptor it
//    passed), and bound onto itself, read-only where the plan says so; then the working folder
//    is entered again by its path, so the line starts on top of the holds. Each is one clone and
//    one move of a mount, where bubblewrap read the whole mount table again after every bind (its
//    cost grew with the square of the holds: a root of 20 repositories took 20 ms and more);
//  - the sandbox's share of the user's inotify instances and watches: its user namespace's
//    limits, which every process inside counts against (and the user's own limits above them), so
//    a line that takes all it can leaves the user's other sandboxes and programs theirs;
//  - every capability dropped: the bounding set, the ambient and inheritable ones, the permitted
//    and effective ones, and checked gone, so the line starts with none, as bubblewrap's
//    `--cap-drop ALL` alone would leave it.

#include <optional>
#include <string>
#include <vector>

namespace sandbox_init {

struct Hold {
  int fd = -1;            // the program's descriptor of the path (opened outside, never a link)
  bool read_only = false;  // else bound onto itself, so it cannot be renamed or replaced
  std::string root;       // the writable root it lies beneath
  std::string path;       // absolute, inside the root
};

struct SetupError {
  std::string what;
  int err = 0;
};

// Makes the holds in the order given (a folder before what lies inside it) and enters the working
// folder again; closes their descriptors. Nothing without holds.
std::optional<SetupError> make_holds(const std::vector<Hold>& holds);

// Sets the sandbox's user namespace's inotify limits; nothing where the init runs in the
// machine's first user namespace (no user namespace could be made), whose limits are everyone's.
std::optional<SetupError> bound_inotify(unsigned long long instances, unsigned long long watches);

// Drops every capability the process holds and checks that none is left.
std::optional<SetupError> drop_capabilities();

}  // namespace sandbox_init
