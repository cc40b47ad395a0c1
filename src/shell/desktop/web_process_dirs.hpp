#pragma once
// Where the engine's web processes find the user's runtime folder, settled before the engine starts.
//
// The engine runs its web processes and their bus proxy in bubblewrap sandboxes of its own. Each
// sandbox starts from an empty root, makes the user's runtime folder inside it, and only then links
// /var/tmp to /tmp and /var/run to /run. A runtime folder under /var/tmp or /var/run — set so, or,
// with XDG_RUNTIME_DIR unset, the cache folder GLib falls back to, which lies there when HOME does —
// makes that link fail ("bwrap: Can't make symlink at /var/tmp: File exists"), and the engine then
// aborts the whole program on its own fatal error. So such a runtime folder is replaced, for this
// process and its children only, by one of this user's own elsewhere; the user's files stay where
// they are. So is one too deep for the engine's sockets in it (webkitgtk/bus-proxy-XXXXXX, whose
// whole path must fit a socket address of 107 bytes): its bus proxy cannot start, with the same end.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace shell::desktop {

// What the environment gives for the folders, as GLib reads them.
struct RuntimeDirFacts {
  std::string xdg_runtime_dir;  // empty when unset
  std::string xdg_cache_home;   // empty when unset
  std::string home;
};

// The runtime folder GLib will use: XDG_RUNTIME_DIR, else the cache folder.
std::string runtime_dir_glib_uses(const RuntimeDirFacts& facts);

// The longest runtime folder whose engine sockets still fit a socket address.
inline constexpr std::size_t kLongestRuntimeDir = 107 - std::string_view("/webkitgtk/bus-proxy-XXXXXX").size();
bool runtime_dir_too_deep(const std::string& dir);

// True when the engine's sandboxes cannot be built around that folder (or their sockets in it).
bool runtime_dir_breaks_web_sandbox(const std::string& dir);

// Makes (or checks) a runtime folder of this user's own under base: base/zelvik-runtime-UID, a real
// folder (never a link) owned by uid and open to nobody else. Its path, or why none can be had.
core::Result<std::string> own_runtime_dir(const std::string& base, uid_t uid);

// Sets XDG_RUNTIME_DIR for this process when the one GLib would use breaks the engine's sandbox:
// /run/user/UID when it is this user's own, else a folder of its own under /tmp. Call before GTK
// or GLib read the folder. An error names the folder and why no other could be had.
core::Status settle_web_process_runtime_dir();

// From here on, a fatal error that GTK or the engine reports through GLib ends the program with
// code 1 and a sentence of ours on standard error, not with GLib's bare abort.
void end_with_a_sentence_on_fatal_ui_errors();

}  // namespace shell::desktop
