#include "sandbox/user_places.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "file_manager/file_roots.hpp"
#include "sandbox/config_links.hpp"
#include "sandbox/runs_later.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// The folder an XDG variable names (an absolute one only: programs ignore a relative one), or none.
std::optional<fs::path> xdg_folder(const char* var) {
  const char* x = std::getenv(var);
  if (!x || !*x || !fs::path(x).is_absolute()) return std::nullopt;
  return fs::path(x).lexically_normal();
}

// The folders whose links at any depth are the user's configuration.
std::vector<fs::path> config_tops(const fs::path& home) {
  std::vector<fs::path> tops{home / ".config", home / ".local"};
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (auto x = xdg_folder(var)) tops.push_back(*x);
  // One walk for a folder inside another; the home (or a folder above it) is never walked whole.
  const auto walked = [&](const fs::path& t) { return !file_manager::path_within(home, t); };
  std::vector<fs::path> out;
  for (const auto& t : tops) {
    if (!walked(t) || std::find(out.begin(), out.end(), t) != out.end()) continue;
    if (std::any_of(tops.begin(), tops.end(), [&](const fs::path& o) { return o != t && walked(o) && file_manager::path_within(t, o); })) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> secrets_of(const fs::path& home) {
  const fs::path config = home / ".config", data = home / ".local" / "share";
  std::vector<fs::path> named{home / ".ssh", home / ".gnupg", home / ".aws", config / "gh", home / ".netrc",
                              home / ".docker" / "config.json", home / ".kube", home / ".password-store",
                              data / "keyrings",
                              // The browsers' and mail clients' profiles: cookies, saved passwords, tokens.
                              home / ".mozilla", home / ".thunderbird", home / ".librewolf", home / "snap" / "firefox",
                              home / "snap" / "chromium", home / ".var" / "app" / "org.mozilla.firefox",
                              home / ".var" / "app" / "com.google.Chrome", home / ".var" / "app" / "org.chromium.Chromium"};
  for (const char* browser : {"google-chrome", "google-chrome-beta", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi",
                              "opera", "epiphany"})
    named.push_back(config / browser);
  if (auto x = xdg_folder("XDG_CONFIG_HOME"); x && *x != config) {
    named.push_back(*x / "gh");
    for (const char* browser : {"google-chrome", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi"}) named.push_back(*x / browser);
  }
  if (auto x = xdg_folder("XDG_DATA_HOME"); x && *x != data) named.push_back(*x / "keyrings");
  std::vector<fs::path> out;
  for (const auto& n : named) push_both(out, n);
  return out;
}

}  // namespace

UserPlaces user_places(const fs::path& home_in, std::size_t max_folders) {
  UserPlaces u;
  u.home = home_in.lexically_normal();
  const fs::path& home = u.home;
  u.secrets = secrets_of(home);
  for (const char* name : {"known_hosts", "config"}) push_both(u.readable, home / ".ssh" / name);

  // The user's git and shell configuration where it really lies (a dotfiles repository's files
  // among it), as the links of the configuration folders below.
  u.linked = user_later_code(home);
  for (const char* name : {".ssh", ".gnupg", ".pam_environment", ".xprofile", ".xsessionrc", ".xsession", ".xinitrc",
                           ".local/bin"})
    push_both(u.config, home / name);
  // Both the default places and those the variables name: the session reads them either way.
  const auto config_home = xdg_folder("XDG_CONFIG_HOME").value_or(home / ".config");
  const auto data_home = xdg_folder("XDG_DATA_HOME").value_or(home / ".local" / "share");
  for (const fs::path& config : {home / ".config", config_home})
    for (const char* name : {"autostart", "systemd", "environment.d"}) push_both(u.config, config / name);
  for (const fs::path& data : {home / ".local" / "share", data_home})
    for (const char* name : {"applications", "systemd", "dbus-1"}) push_both(u.config, data / name);
  // The user's Python site of every version there is (one not made yet is judged by its names).
  std::error_code ec;
  for (fs::directory_iterator it(home / ".local" / "lib", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("python")) push_both(u.config, it->path() / "site-packages");

  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (auto x = xdg_folder(var); x && !file_manager::path_within(home, *x)) u.config_folders.push_back(*x);

  // Where every link below the configuration folders leads, and the link itself (a write through
  // it lands there). A secret's folder is not walked.
  const ConfigLinks links = config_links(config_tops(home), u.secrets, max_folders);
  u.links_complete = links.complete;
  // Where it leads, through every link on the way: a dotfiles repository's file or folder.
  for (const auto& l : links.links) push_both(u.linked, l);
  return u;
}

std::vector<fs::path> user_config_list(const UserPlaces& places, const std::vector<fs::path>& roots) {
  std::vector<fs::path> out = places.config;
  for (const auto& l : places.linked)
    if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return file_manager::path_within(r, l); }) &&
        std::find(out.begin(), out.end(), l) == out.end())
      out.push_back(l);
  return out;
}

bool in_user_python_site(const fs::path& path, const fs::path& home) {
  const fs::path lib = home / ".local" / "lib";
  if (!file_manager::path_within(path, lib)) return false;
  const fs::path rel = path.lexically_relative(lib);
  auto it = rel.begin();
  if (it == rel.end() || !it->string().starts_with("python")) return false;
  return ++it != rel.end() && *it == "site-packages";
}

std::optional<fs::path> user_config_at(const fs::path& path, const UserPlaces& places, const std::vector<fs::path>& roots) {
  const std::vector<fs::path> list = user_config_list(places, roots);
  for (const fs::path& q : forms_of(path)) {
    for (const auto& h : list)
      if (file_manager::path_within(q, h)) return h;
    if (in_user_python_site(q, places.home)) return q;
  }
  return std::nullopt;
}

std::optional<fs::path> user_secret_at(const fs::path& path, const UserPlaces& places) {
  for (const fs::path& q : forms_of(path)) {
    const auto readable = [&](const fs::path& p) {
      return std::any_of(places.readable.begin(), places.readable.end(), [&](const fs::path& r) { return file_manager::path_within(p, r); });
    };
    if (readable(q)) continue;
    for (const auto& s : places.secrets)
      if (file_manager::path_within(q, s)) return s;
  }
  return std::nullopt;
}

std::optional<fs::path> user_secret_in(const fs::path& folder, const UserPlaces& places) {
  if (auto hit = user_secret_at(folder, places)) return hit;
  for (const fs::path& f : forms_of(folder))
    for (const auto& s : places.secrets) {
      struct stat st{};
      if (file_manager::path_within(s, f) && ::lstat(s.c_str(), &st) == 0) return s;
    }
  return std::nullopt;
}

std::vector<fs::path> held_hard_links(const RepositoryScan& scan, const UserPlaces& places, const std::vector<fs::path>& roots) {
  std::map<std::pair<dev_t, ino_t>, std::vector<const HardLinkedFile*>> by_file;
  for (const auto& f : scan.hard_linked) by_file[{f.dev, f.ino}].push_back(&f);
  std::vector<fs::path> out;
  for (const auto& [id, names] : by_file) {
    // Another name the walk did not find lies outside the roots (or in a git directory, which is
    // held anyway): writing this one writes that one.
    if (names.front()->links <= names.size()) continue;
    for (const auto* n : names) out.push_back(n->path);
  }
  // The user's own files with more than one name, as they are now: a name in a root made since
  // the walk looked at its folder (`ln R/dotfiles/profile ~/.profile`) changed no folder there.
  std::vector<std::pair<dev_t, ino_t>> own;
  for (const auto& p : user_config_list(places, roots)) {
    struct stat st{};
    if (!file_manager::path_within_roots(p, roots) && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1 &&
        !by_file.contains({st.st_dev, st.st_ino}))
      own.emplace_back(st.st_dev, st.st_ino);
  }
  for (auto& p : names_of_files(scan, own)) out.push_back(std::move(p));
  return out;
}

}  // namespace sandbox
