#pragma once
// The user's secrets and configuration: one list, one judge, read by every writer. The command
// sandbox's mounts hold the list read-only in its writable roots (or watch for it) and hide the
// secrets (mounts.hpp); the approval gate asks before a file tool writes a listed place or reads a
// secret, in every approval mode and with "allow all directories" on as well, and the approval of
// such a call records no run-time root: it covers that one call (tool_gate.hpp).
//
// Never written unasked (`config`):
//  - `~/.ssh`, `~/.gnupg`, `~/.pam_environment`, the X session's start-up files (`~/.xprofile`,
//    `~/.xsessionrc`, `~/.xsession`, `~/.xinitrc`), `~/.local/bin`; `autostart/`, `systemd/` and
//    `environment.d/` of `~/.config` and of XDG_CONFIG_HOME; `applications/`, `systemd/` and
//    `dbus-1/` of `~/.local/share` and of XDG_DATA_HOME;
//  - the user's Python site (`~/.local/lib/python*/site-packages`), which every `python3` imports
//    from at its start;
//  - the user's git and shell configuration and the names of code that runs later
//    (runs_later.hpp: user_later_code, and the rule's per-repository names);
//  - where links lead: every link among the home's own entries (runs_later.hpp), and every link at
//    any depth below `~/.config`, `~/.local` and the XDG_CONFIG_HOME, XDG_DATA_HOME and
//    XDG_STATE_HOME folders (a bounded, kept walk: config_links.hpp), file or whole folder;
//  - the XDG folders themselves where they lie in a writable root: the sandbox holds them
//    read-only whole, as `~/.config` is outside every root (`config_folders`);
//  - a regular file in a writable root with another name outside the roots (held_hard_links): its
//    link count above the names the roots' walk found for it, or a name among the list above.
// Secrets (`secrets`), never readable by a contained line, read by a file tool only with that
// call's own approval: `~/.ssh` (but `known_hosts` and `config`), `~/.gnupg`, `~/.aws`,
// `~/.config/gh`, `~/.netrc`, `~/.docker/config.json`, `~/.kube`, `~/.password-store`,
// `~/.local/share/keyrings`, and the browsers' and mail clients' profiles. The program's own key
// and data are kept apart: the gate refuses them at once and the sandbox hides them (mounts.hpp).
// Each place counts as named and where its links lead.
//
// Stateless but for the kept walk of config_links.hpp; every answer reads the disk as it is at the
// call; any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "sandbox/git_dirs.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

// The judge. The listed place `path` (absolute) is or lies in, judged as written and where its
// links lead; none when it is none. `roots`: the roots whose links from the home count for nothing.
std::optional<std::filesystem::path> user_config_at(const std::filesystem::path& path, const UserPlaces& places,
                                                    const std::vector<std::filesystem::path>& roots);
// The never-written places for `roots` as one list (the links to a root or above one left out).
std::vector<std::filesystem::path> user_config_list(const UserPlaces& places, const std::vector<std::filesystem::path>& roots);
// Whether `path` lies in the user's Python site (by its names: also one not made yet).
bool in_user_python_site(const std::filesystem::path& path, const std::filesystem::path& home);

// The regular files of a walk of writable roots `roots` that have a name outside them: a link
// count above the names the walk found (as the walk read the counts), or a name that is one of the
// user's own files listed here (as they are now).
std::vector<std::filesystem::path> held_hard_links(const RepositoryScan& scan, const UserPlaces& places,
                                                   const std::vector<std::filesystem::path>& roots);

}  // namespace sandbox
