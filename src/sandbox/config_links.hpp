#pragma once
// The links among the user's configuration folders (`~/.config`, `~/.local` and the folders
// XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_STATE_HOME name), at any depth: GNU stow's ordinary
// layout links files one by one (`~/.config/nvim/init.lua`, `~/.local/bin/mytool`) into a dotfiles
// repository, so what the user's programs read there is where each link leads (user_places.hpp).
//
// Shaped by two constraints: `~/.local/share` can hold a million files, and every plan of a
// contained line and every file tool call asks. So the walk is bounded (breadth first, so the
// shallow folders where such links live are looked at before the deep trees of data; past the
// bound the rest is not looked at, and the answer says so) and kept: an inotify watch on every
// folder it looked at, and a change in one lists that folder alone again (a folder made in it is
// walked, one taken away is forgotten with what was below it), so a program that writes its state
// there every few seconds costs a listing of that one folder. The folders of the user's secrets
// are not walked (nothing may be read there: user_places.hpp).
//
// One mutex around the walk; any thread.
//
// Not for other modules: they go through sandbox.hpp.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace sandbox {

struct ConfigLinks {
  std::vector<std::filesystem::path> links;  // each link's own path, in no fixed order
  std::size_t folders = 0;                   // folders looked at
  bool complete = true;                      // false: the bound was reached
};

// The links below `tops` (absolute folders; a missing one has none), not through `skipped`, with at
// most `max_folders` folders looked at. Kept for the same tops while nothing it looked at changes.
ConfigLinks config_links(const std::vector<std::filesystem::path>& tops, const std::vector<std::filesystem::path>& skipped,
                         std::size_t max_folders);

}  // namespace sandbox
