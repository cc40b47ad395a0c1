#pragma once
// The user's secrets and configuration: one picture, one judge, read by every writer. The command
// sandbox shows a contained line the home only as far as the roots reach (mounts.hpp), holds what
// the picture names read-only in its writable roots (or watches for it) and hides there what a link
// of the home leads to; the approval gate asks before a file tool writes the home's configuration
// or reads a secret, in every approval mode and with "allow all directories" on as well, and the
// approval of such a call records no run-time root: it covers that one call (tool_gate.hpp).
//
// The home's configuration, as a class (home_config_at): every path below the home, outside the
// stored roots and the turn's folder, whose first component below the home begins with `.`; the
// XDG configuration, data and state folders wherever the environment puts them (inside a root
// too); and, on the list (`config`, `linked`):
//  - `~/.ssh`, `~/.gnupg`, `~/.pam_environment`, the X session's start-up files, `~/.local/bin`,
//    the XDG folders' session names (`autostart/`, `systemd/`, `environment.d/`, `applications/`,
//    `dbus-1/`) and the user's Python site (`~/.local/lib/python*/site-packages`), by name;
//  - the user's git and shell configuration and what it sources or includes (runs_later.hpp:
//    user_later_code);
//  - where every link of the home's configuration leads (a kept walk of the whole home:
//    config_links.hpp), file or whole folder;
//  - what the configuration names: the folders and files of `PATH` and the other search and
//    start-up variables of the program's environment and of the user's login shell, and every path written in the text of a
//    configuration file that names a file, or a folder on a search-path or source line
//    (named_in_text; histories, caches and recent-file lists are not read);
//  - a regular file in a writable root with another name outside the roots (held_hard_links).
// A link to a root, or to a folder above one, holds nothing in it: a root is never held whole.
// Secrets (`secrets`), never readable by a contained line, read by a file tool only with that
// call's own approval: `~/.ssh` (but `known_hosts` and `config`), `~/.gnupg`, `~/.aws`, the tools'
// token and credential files (`~/.npmrc`, `~/.pypirc`, `~/.m2/settings.xml`, gcloud's, azure's,
// rclone's, …), the browsers' and mail clients' profiles, and by a rule on names within the home's
// configuration (never in a root). The program's own key and data are kept apart: the gate refuses
// them at once and the sandbox hides them (mounts.hpp). Each place counts as named and where its
// links lead.
//
// Built once and kept: the picture is made again only when the walk saw a change, a file it read
// changed or the environment it read did; any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <functional>
#include <string_view>
#include <filesystem>
#include <optional>
#include <vector>

#include "sandbox/git_dirs.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

// The judge of the list. The listed place `path` (absolute) is or lies in, judged as written and
// where its links lead; none when it is none. `roots`: the roots whose links from the home count
// for nothing.
std::optional<std::filesystem::path> user_config_at(const std::filesystem::path& path, const UserPlaces& places,
                                                    const std::vector<std::filesystem::path>& roots);
// The first listed place that is or lies in `folder` (as written), by the picture's index.
std::optional<std::filesystem::path> user_config_inside(const std::filesystem::path& folder, const UserPlaces& places,
                                                        const std::vector<std::filesystem::path>& roots);
// The never-written places for `roots` as one list (the links to a root or above one left out).
std::vector<std::filesystem::path> user_config_list(const UserPlaces& places, const std::vector<std::filesystem::path>& roots);
// Whether `path` lies in the user's Python site (by its names: also one not made yet).
bool in_user_python_site(const std::filesystem::path& path, const std::filesystem::path& home);
// What a runner file in a root names by a relative path, which runs as it does: `.envrc`'s
// `source_env` and `source_env_if_exists` (a folder's `.envrc`), `dotenv` and `dotenv_if_exists`
// (`.env` by default), `PATH_add` and `path_add` folders. Lexically normal; some may not exist.
std::vector<std::filesystem::path> envrc_named(const std::filesystem::path& envrc);
// The paths a configuration text names (one reading, no parser per program): absolute, `~/`,
// `$HOME/` and `${HOME}/` words that name a file; a folder only on a line that sets a search or
// start-up variable (`PATH`, `PYTHONPATH`, `BASH_ENV`, …) or sources or includes (`source`, `.`,
// `Include`, `source-file`, `runtime`, …). `exists` says whether a path is a file (1), a folder
// (2) or neither (0).
std::vector<std::filesystem::path> named_in_text(std::string_view text, const std::filesystem::path& home,
                                                 const std::function<int(const std::filesystem::path&)>& exists);

// The regular files of a walk of writable roots `roots` that have a name outside them: a link
// count above the names the walk found (as the walk read the counts), or a name that is one of the
// user's own files listed here (as they are now).
std::vector<std::filesystem::path> held_hard_links(const RepositoryScan& scan, const UserPlaces& places,
                                                   const std::vector<std::filesystem::path>& roots);

}  // namespace sandbox
