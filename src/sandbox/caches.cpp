/*
 * Gives each working folder its own package manager caches on disk, and clears them away again. A
 * folder is first turned into a key, the session's id or a digest of the path, and that key names
 * its folder under one common root. session_caches makes the folders and returns the bubblewrap
 * arguments and variables that point the tools there. The three removal functions find their
 * targets by the same root and key, and ignore errors.
 */
#include "sandbox/caches.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <cstdlib>
#include <system_error>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"
#include "session/session.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheFolderPrefix = "folder-";

// The session a working folder belongs to, or a name of its own for any other folder.
std::string cache_key(const fs::path& working_dir) {
  const fs::path sessions = session::workspace_dir();
  if (file_manager::path_within_roots(working_dir, {sessions})) {
    // The first component below the sessions folder decides, so SESSIONS/ID/src/lib shares the
    // caches of ID. An empty relative path has no first component to read.
    const fs::path rel = working_dir.lexically_relative(sessions);
    const std::string id = rel.empty() ? std::string() : rel.begin()->string();
    if (session::is_valid_session_id(id)) return id;
  }
  // The path's text is hashed as given, so two spellings of one folder get separate caches. The
  // name is the prefix plus 24 hex digits.
  return std::string(kCacheFolderPrefix) + core::sha256_hex(working_dir.string()).substr(0, 24);
}

bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace

namespace {

bool carries_token(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !in.eof() || text.find("token") != std::string::npos || text.find("credential") != std::string::npos;
}

}  // namespace

fs::path sandbox_caches_root() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An unset, empty or relative XDG_CACHE_HOME falls back to .cache in the home.
  const fs::path base = xdg && *xdg && fs::path(xdg).is_absolute() ? fs::path(xdg) : core::home_dir() / ".cache";
  return base / "zelvik" / "sandbox-caches";
}

std::optional<SessionCaches> session_caches(const std::optional<fs::path>& working_dir) {
  if (!working_dir) return std::nullopt;
  const fs::path root = sandbox_caches_root();
  SessionCaches c;
  c.dir = root / cache_key(*working_dir);
  for (const char* sub : {"xdg", "npm", "go/mod", "cargo"})
    if (!make_private_dirs(c.dir / sub)) return std::nullopt;
  ::chmod(root.c_str(), 0700);
  // bubblewrap applies these in order: the tmpfs hides the whole root, then the bind puts this one
  // folder back. Swapped, the tmpfs would cover the bind.
  c.bwrap_args = {"--tmpfs", root.string(), "--bind", c.dir.string(), c.dir.string()};
  // Cargo reads its configuration from its home: the user's, read-only, in this one.
  const fs::path cargo = core::home_dir() / ".cargo";
  for (const char* name : {"config.toml", "config", "bin"}) {
    struct stat st{};
    // A configuration whose text carries a registry's token stays out (the home is empty to a line).
    if (::lstat((cargo / name).c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (S_ISDIR(st.st_mode) || !carries_token(cargo / name)))
      c.bwrap_args.insert(c.bwrap_args.end(), {"--ro-bind", (cargo / name).string(), (c.dir / "cargo" / name).string()});
  }
  const std::string d = c.dir.string();
  c.env = {"XDG_CACHE_HOME=" + d + "/xdg", "npm_config_cache=" + d + "/npm", "PIP_CACHE_DIR=" + d + "/xdg/pip",
           "GOMODCACHE=" + d + "/go/mod", "GOCACHE=" + d + "/xdg/go-build", "CARGO_HOME=" + d + "/cargo"};
  return c;
}

void remove_session_caches(std::string_view session_id) {
  // Checked before the id becomes a path component: joined to the root, an empty one would name
  // every session's caches.
  if (!session::is_valid_session_id(session_id)) return;
  std::error_code ec;
  fs::remove_all(sandbox_caches_root() / std::string(session_id), ec);
}

void remove_all_session_caches() {
  std::error_code ec;
  fs::remove_all(sandbox_caches_root(), ec);
}

void sweep_orphan_session_caches() {
  const fs::path root = sandbox_caches_root();
  const fs::path sessions = session::workspace_dir();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Digest-named folders are kept, since no path can be recovered from a digest to look for.
    if (name.starts_with(kCacheFolderPrefix) || !session::is_valid_session_id(name)) continue;
    struct stat st{};
    if (::stat((sessions / name).c_str(), &st) == 0) continue;
    // A separate error code, so that one failed removal does not end the loop, which stops on ec.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

}  // namespace sandbox
