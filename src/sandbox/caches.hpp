#pragma once
// The package managers' caches of a contained line: each session has folders of its own (never
// shared with another session, never inside the program's data folder), under
// `$XDG_CACHE_HOME/zelvik/sandbox-caches/<session>` (`~/.cache/...` without the variable), the
// other sessions' folders hidden. The tools are pointed there by their own variables, so the home
// stays read-only: `XDG_CACHE_HOME` (pip, go's build cache and most tools), `npm_config_cache`,
// `PIP_CACHE_DIR`, `GOMODCACHE`, `GOCACHE` and `CARGO_HOME` (the user's `~/.cargo` configuration
// and `bin/` bound read-only into it). The folders are removed with their session.
//
// Not for other modules: they go through sandbox.hpp.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox {

struct SessionCaches {
  std::filesystem::path dir;            // this session's folder (made on first use)
  std::vector<std::string> bwrap_args;  // the others hidden, this one bound writable
  std::vector<std::string> env;         // NAME=VALUE
};

// The caches of the session whose folder is `working_dir` (another folder gets caches of its own,
// named by a digest of its path); none when the folders cannot be made.
std::optional<SessionCaches> session_caches(const std::optional<std::filesystem::path>& working_dir);

}  // namespace sandbox
