#pragma once
// The command sandbox as the rest of the program sees it: what a line the user did not approve
// itself may and may not do, the one way such a line runs, and the judges the approval gate shares
// with the sandbox so that a file tool is held to what a contained line is. The other headers of
// this folder are the sandbox's own.
//
// A contained line runs as `/bin/sh -c` in a sandbox of its own: bubblewrap with its own user,
// process, IPC, network and session namespaces, and as its first process the sandbox's init
// (init/init_main.cpp: the holds bound, the inotify limits set and every capability dropped before
// anything else, so the line has none; the run's cgroups joined, the bridge to the program's proxy,
// the line run under its resource limits and system-call filter, its exit code handed back, the
// watches). Such a line
//  - reads the machine as its user may, but never the user's secrets (hidden), nor the program's
//    key, settings, memory, roles and soul (hidden), nor another session's package caches;
//  - writes only its turn's folder and the roots the user allowed (nothing an approval granted,
//    nothing of the data folder but its turn's folder), and there never the code or settings that
//    something outside runs later (git's configuration and hooks, shell start-up files, the
//    project files an editor or direnv runs) nor the user's configuration: those are held
//    read-only, or watched for and the line ended where one appears;
//  - reaches the network only through the program's proxy, which refuses this machine's own
//    services and its networks; no socket by path, none of the desktop's, no display;
//  - gets an allow-listed environment (no secret-looking variable), a private bounded /tmp and
//    /dev/shm, its own keyring, its session's package caches;
//  - is bounded in processes, memory (per process and for all sandboxes together), file size, CPU
//    time and the disk's free space (env.hpp);
//  - leaves nothing behind: the programs it left running end with it, and only then does its
//    result say so, as its last part.
// A failure the sandbox caused ends the line's report with a line saying so, and a repository the
// line created is named: a later line that runs in it or names it asks, call by call.
//
// Any thread may call these.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "sandbox/env.hpp"

namespace sandbox {

// ---- a contained line ------------------------------------------------------------------------

// Nothing when the sandbox can start (checked once per bubblewrap path with a trial run); else
// why not, as the approval card shows it: "沙箱不可用：{}".
core::Status command_sandbox_available();
// For the approval gate of one line of a turn whose folder is `working_dir`: the sandbox starts,
// and the turn's roots let it keep its rules (every repository looked at, no disk under its
// floor); else why not ("沙箱不可用：…").
core::Status command_sandbox_ready(const std::optional<std::filesystem::path>& working_dir);

// What a contained line that ran gives back: the report the model is shown (the process layer's,
// core/child_process.hpp, with the sandbox's notes after it) and its exit code.
struct LineReport {
  std::string report;
  std::int32_t exit_code = 0;
};
// Runs `command` (as `/bin/sh -c`) contained, started in `dir`, writable in the turn's folder
// `working_dir`, for at most `limit`; `cancelled` (checked as it runs) ends it as a cancelled
// line. Fails, with the text to show, when it could not run.
core::Result<LineReport> run_contained_line(std::string command, const std::optional<std::filesystem::path>& dir,
                                            const std::optional<std::filesystem::path>& working_dir,
                                            const std::function<bool()>& cancelled, std::chrono::milliseconds limit);

// The bubblewrap program: the installed environment's (env.hpp), else /usr/bin/bwrap.
std::string command_sandbox_program();

// The bubblewrap arguments (before the program) for a search `program` (canonical; bound too when
// outside /usr) that reads one checked folder or file and nothing else: only /usr (with the /bin,
// /lib links) and that entry, bound read-only from descriptor 4 (PreparedProcess::passed_fd) at
// its canonical path `shown`, so the program prints the paths it would print outside; the
// `hidden` folders inside it are empty. A link inside, or a folder swapped for one during the
// search, leads nowhere: nothing else of the user's is there. No capabilities, its own user,
// mount, process, network and session.
std::vector<std::string> search_sandbox_args(const std::filesystem::path& program, const std::filesystem::path& shown,
                                             const std::vector<std::filesystem::path>& hidden);

// ---- the judges the approval gate shares -----------------------------------------------------

// The roots a contained line may write that stay writable in its sandbox, and the run-time roots:
// every root the file tools may write to, whose repositories the runs-later rule judges the file
// tools' paths against.
std::vector<std::filesystem::path> file_tool_roots(const std::optional<std::filesystem::path>& working_dir);

// The rule of code that runs later outside every sandbox (runs_later.hpp says which paths): the
// sandbox holds them in its writable roots, and the file tools ask before they write, replace,
// move or delete one, in every approval mode. A scope is what the per-path questions judge
// against: the home, the writable roots, the user's whole list of configuration and what the
// configuration of the roots' repositories names, read once for one call.
struct UserPlaces;
struct LaterCodeScope {
  std::filesystem::path home;
  std::vector<std::filesystem::path> roots;
  // The stored roots and the turn's folder (no run-time root): outside them the home's
  // dot-folders are its configuration.
  std::vector<std::filesystem::path> stored_roots;
  // The user's picture, looked up by its index; without one, `user` is the list to judge by.
  std::shared_ptr<const UserPlaces> places;
  std::vector<std::filesystem::path> user;
  std::vector<std::filesystem::path> repositories;  // hooks folders, husky's folders, included files
  std::vector<std::string> user_hooks;               // user_relative_hooks_paths of the home
};
LaterCodeScope later_code_scope(std::vector<std::filesystem::path> roots);
// The same with the user's picture (below) read already.
LaterCodeScope later_code_scope(std::vector<std::filesystem::path> roots, std::shared_ptr<const UserPlaces> places);
// The protected path `path` (absolute) is or lies in, judged on its own form and on the form its
// links lead to; none when it is neither.
std::optional<std::filesystem::path> later_code_at(const std::filesystem::path& path, const LaterCodeScope& scope);
// The same for `path` or anything in the folder tree at it (links not followed): a removal or the
// source of a move. A tree too large to look at whole counts as protected.
std::optional<std::filesystem::path> later_code_in_tree(const std::filesystem::path& path, const LaterCodeScope& scope);
// For an entry made at `dest` from the tree at `source` (a copy or a move): `dest` itself, a
// protected path `dest` would hold, or a shape in the source that is protected wherever it lands
// (a git directory, a `.git`, a project file), at its place under `dest`.
std::optional<std::filesystem::path> later_code_made_at(const std::filesystem::path& dest,
                                                        const std::optional<std::filesystem::path>& source,
                                                        const LaterCodeScope& scope);

// The user's secrets and configuration: one picture, one judge (user_places.hpp says what it
// holds). The sandbox shows a line the home only as far as the roots reach (the rest is empty, but
// for the toolchains and files it lists read-only), holds what the picture names read-only in its
// writable roots and hides there what a link of the home leads to; the approval gate asks before a
// file tool writes the home's configuration or reads a secret, in every approval mode and with
// "allow all directories" on as well.
struct UserPlaces {
  std::filesystem::path home;
  // Never written unasked, by name (lexically normal absolute paths, some of which may not exist).
  std::vector<std::filesystem::path> config;
  // Never written unasked, as named and where links lead: the git and shell configuration, what
  // links among the home's configuration lead to, and what the configuration and the search
  // variables name. A link to a root, or to a folder above one, holds nothing in it (the roots are
  // the user's to write).
  std::vector<std::filesystem::path> linked;
  // Where every link of the home leads (a dotfiles repository's file in a root): the home's, hidden
  // from a contained line wherever it lies.
  std::vector<std::filesystem::path> home_linked;
  // The XDG configuration, data and state folders (the defaults and what the variables name): the
  // home's configuration wherever they lie.
  std::vector<std::filesystem::path> xdg;
  // Read-only whole to a contained line where they lie in a writable root.
  std::vector<std::filesystem::path> config_folders;
  std::vector<std::filesystem::path> secrets;
  std::vector<std::filesystem::path> readable;  // inside `secrets`, not secret
  // The folders of the home that the program's PATH names (and their toolchains' prefixes), shown
  // read-only to a contained line.
  std::vector<std::filesystem::path> toolchains;
  bool links_complete = true;  // every folder of the home looked at for links, and watched
  // Why not, as the card of a line that asks says it ("沙箱不可用：…").
  std::optional<std::string> links_why;
  std::vector<std::filesystem::path> stored_roots;  // the stored roots it was made with
  // Each of `config` and `linked` by its normal form, for the judge's look-ups.
  std::vector<std::string> held;  // sorted
};
// The picture for the home: built once, and again only when the walk of the home (kept current by
// change notices), a file it read or the environment it read changed. Waits at most `wait` for a
// walk not done yet (the picture then says why it is incomplete).
std::shared_ptr<const UserPlaces> user_places(const std::filesystem::path& home,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
// Starts the walk of the home's links (on its own thread; returns at once), so that the first
// line of a session finds it done.
void start_home_walk();
// The secret `path` is or lies in (both forms); none for what is readable. Beside the listed ones,
// every file of the home's configuration whose name says it holds one (`credential`, `token`,
// `secret`, `password`, `passwd`, `_history`, `.pem`, `.key`, an `id_*` beside its `.pub`, …).
std::optional<std::filesystem::path> user_secret_at(const std::filesystem::path& path, const UserPlaces& places);
// The first secret `folder` (both forms) holds, itself included.
std::optional<std::filesystem::path> user_secret_in(const std::filesystem::path& folder, const UserPlaces& places);
// The home's configuration (the class): `path` (either form) below the home, outside `roots`, with
// a first component below the home that begins with `.`; in an XDG configuration, data or state
// folder wherever it lies; or on the picture's list (what links from there lead to, what the
// configuration names). The program's own data folder is not the user's. None when it is none.
std::optional<std::filesystem::path> home_config_at(const std::filesystem::path& path, const UserPlaces& places,
                                                    const std::vector<std::filesystem::path>& roots);
// The one judge of what an approval records: the home's configuration or secret that a run-time
// root at `root` would be, lie in or hold (none: a root there may be recorded). `roots`: the
// stored roots and the turn's folder, outside which the home's dot-folders are its configuration.
std::optional<std::filesystem::path> records_no_root(const std::filesystem::path& root, const UserPlaces& places,
                                                     const std::vector<std::filesystem::path>& roots);

// Where contained lines could write, and when they ran, in this run of the program
// (line_writes.hpp): a same-command grant ends once a line of any session that could write its
// folder or the script it names has run since the grant, and the card of a command that asks says
// so when a file in its folder, or the script it names, changed while such a line ran.
//
// Where the record stands now: a later contained_line_could_write_since(…, mark) counts the lines
// running now and those that start after.
std::uint64_t contained_lines_mark();
// Whether a line that ran at `mark` or after could write one of `places`: a folder (itself,
// anything in it) or a file, canonical. No places: any such line counts.
bool contained_line_could_write_since(const std::vector<std::filesystem::path>& places, std::uint64_t mark);
// What contained lines changed where a command runs, as written_by_contained_line finds it.
struct ContainedWrite {
  // The files changed (those the command names first, then the folder's, breadth first), the
  // first kWrittenShown of them; where no file but a folder changed, that folder.
  std::vector<std::filesystem::path> paths;
  std::size_t more = 0;  // files changed past those in `paths`
  // False: a line could write the folder, but past the walk's bound not every entry was looked at
  // (`paths` is what was found before it).
  bool complete = true;
  bool found = true;  // false: nothing was found before the bound, and `paths` is the folder
};
inline constexpr std::size_t kWrittenWalkEntries = 20000;
inline constexpr std::size_t kWrittenShown = 10;
// Every file of `files` and of `folder` (breadth first, links not followed, `folder` itself
// included) whose change time falls within the run of a line that could write it, so a card can
// name what the command will run among them, not just the first one found. What the sandbox
// moved aside itself (a held name a line made) and the folder it lies in are the sandbox's own
// change, not a line's, while they stay as it left them. None when nothing changed, or no line
// could write there.
std::optional<ContainedWrite> written_by_contained_line(const std::optional<std::filesystem::path>& folder,
                                                        const std::vector<std::filesystem::path>& files,
                                                        std::size_t max_entries = kWrittenWalkEntries);

// The files a command line may name that are there (not folders), each once, in their canonical
// form (through every link): the scripts and programs the line may run or read, read from its
// words as a user would (line_paths.hpp).
std::vector<std::filesystem::path> files_a_line_names(std::string_view line, const std::optional<std::filesystem::path>& start);

// The repositories contained lines made in this run (made_repos.hpp): a line that runs in one, or
// names one, asks every time, whatever the mode or the turn's grants.
//
// Why `line`, started in `start_dir`, must be approved call by call: it runs in a repository a
// contained line made (its folder is in that repository's work tree) or names one (its path, its
// path from the home, or its folder's name as a word), or a report of what lines made is still
// incomplete (the roots are walked within `bounds` to tell). None otherwise.
std::optional<std::string> made_repository_note(std::string_view line, const std::optional<std::filesystem::path>& start_dir,
                                                ScanBounds bounds);

// The folder every session's package caches lie in (caches.hpp).
std::filesystem::path sandbox_caches_root();

// The plan may have changed (a run-time root granted): the sandbox made ready for the next line
// (ready.hpp) is looked at again.
void recheck_ready_sandbox();

// ---- the program's start and exit ------------------------------------------------------------

// Ends every line running in a sandbox, and the sandbox made ready for the next one, and waits
// (at most 10 s) until they have ended; false when one had not by then.
bool end_all_sandboxes();
// The sandboxes of a session's own folder (the session being deleted or cleared).
bool end_session_sandboxes(std::string_view session_id);
// Waits (at most `limit`) until every sandbox handed to the end thread has ended: at the
// program's exit, so no bubblewrap outlives it unreaped.
bool wait_for_ended_sandboxes(std::chrono::milliseconds limit);
// From now on no sandbox is made ready ahead (the program is leaving, or restarting in place).
void stop_making_ready_sandboxes();
// Removes the cgroups an earlier run of the program left behind (their processes killed).
void sweep_stale_run_cgroups();
// Removes the memory cgroup the program's runs share, once no run is left in it (at exit).
void remove_shared_cgroup();
// Removes one session's package caches, or every session's.
void remove_session_caches(std::string_view session_id);
void remove_all_session_caches();
// Removes the caches of sessions whose folder no longer exists.
void sweep_orphan_session_caches();

}  // namespace sandbox
