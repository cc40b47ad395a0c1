#pragma once
// The links of the user's home and of the XDG folders outside it, at any depth, and the home's
// configuration files whose text may name other places: GNU stow's ordinary layout links files
// one by one (`~/.config/nvim/init.lua`, `~/.ssh/id_ed25519`, `~/.local/bin/mytool`) into a
// dotfiles repository, so what the user's programs read there is where each link leads
// (user_places.hpp).
//
// Shaped by two constraints: a home can hold a million files, and every plan of a contained line
// and every file tool call asks. So the walk runs once, on a thread of its own, breadth first and
// to its end whatever the number of folders, and is kept: an inotify watch on every folder it
// looked at, and a change in one lists that folder alone again (a folder made in it is walked, one
// taken away is forgotten with what was below it), so a program that writes its state there every
// few seconds costs a listing of that one folder. Until the walk is done, or where it cannot be
// kept (more folders than the watch limit lets it watch, a watch refused), the answer says so and
// why: no bound ever lets a link it did not see pass as absent. The roots the user writes (walked
// by git_dirs.hpp), the program's data folder and the sandboxes' caches are not walked.
//
// One mutex around the walk; any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// What to walk. The configuration's text files are the regular files (not links) of `home` whose
// name begins with `.`, and those at most three folders down in a folder of `text_tops` or in a
// folder of the home whose name begins with `.` (but for the caches', data and state folders,
// whose files are the programs' own records, not the user's configuration).
struct WalkPlan {
  std::filesystem::path home;
  std::vector<std::filesystem::path> tops;       // walked whole: the home, XDG folders elsewhere
  std::vector<std::filesystem::path> skipped;    // not walked (unless a top lies inside)
  std::vector<std::filesystem::path> text_tops;  // the XDG configuration folder
  std::size_t max_folders = 0;                   // the watches the walk may hold
  bool operator==(const WalkPlan&) const = default;
};

struct ConfigLinks {
  std::vector<std::filesystem::path> links;  // each link's own path, in no fixed order
  std::vector<std::filesystem::path> texts;  // the configuration's text files, in no fixed order
  std::size_t folders = 0;                   // folders looked at
  bool complete = true;
  // Why not complete, as the card of a line that asks says it.
  std::optional<std::string> why;
  // Changes with every change the walk saw: a link, a folder, a text file written.
  std::uint64_t generation = 0;
};

// The links and text files of `plan`, the walk started (or started again for another plan) and
// waited for at most `wait`; kept while nothing it looked at changes.
// The answer is shared while nothing changed: a call costs no copy of the lists.
std::shared_ptr<const ConfigLinks> config_links(const WalkPlan& plan, std::chrono::milliseconds wait);

// The folders whose files the configuration's texts are read from besides the walk's (a link's
// target in a dotfiles repository): watched too, so that a write there counts as a change.
void watch_text_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace sandbox
