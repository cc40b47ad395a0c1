#include "sandbox/user_places.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/config_links.hpp"
#include "sandbox/env.hpp"
#include "sandbox/runs_later.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// How much of one configuration text is read for the paths it names, and how many texts.
constexpr std::size_t kTextBytes = 64 * 1024;
constexpr std::size_t kMaxTexts = 4000;
// The search and start-up variables whose folders and files are the configuration's.
constexpr const char* kSearchVariables[] = {"PATH", "PYTHONPATH", "NODE_PATH", "BASH_ENV", "ENV", "LD_LIBRARY_PATH",
                                            "LD_PRELOAD", "PYTHONSTARTUP", "PERL5LIB", "RUBYLIB"};

// The folder an XDG variable names (an absolute one only: programs ignore a relative one), or none.
std::optional<fs::path> xdg_folder(const char* var) {
  const char* x = std::getenv(var);
  if (!x || !*x || !fs::path(x).is_absolute()) return std::nullopt;
  return fs::path(x).lexically_normal();
}

bool lies_in(const fs::path& p, const fs::path& folder) { return file_manager::path_within(p, folder); }

bool lies_in_any(const fs::path& p, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) { return lies_in(p, f); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A name that says its file holds a secret: a token, a credential, a password, a key, a history.
bool secret_name(const fs::path& at) {
  const std::string n = lower(at.filename().string());
  for (const char* w : {"credential", "token", "secret", "password", "passwd", "_history", "histfile", "lesshst", "viminfo",
                        "apikey", "api_key", "access_key", "private_key", "authinfo", "keystore", "keychain", "kdbx"})
    if (n.find(w) != std::string::npos) return true;
  for (const char* s : {".pem", ".key", ".p12", ".pfx", ".jks", ".ppk", ".asc", ".gpg"})
    if (n.ends_with(s)) return true;
  if (n == "shada" || n == "fish_history") return true;
  // A private key beside its public half (`id_ed25519`, `id_work` and the like).
  if (n.starts_with("id_") && !n.ends_with(".pub")) {
    struct stat st{};
    fs::path pub = at;
    pub += ".pub";
    if (::lstat(pub.c_str(), &st) == 0) return true;
  }
  return false;
}

std::vector<fs::path> xdg_folders(const fs::path& home) {
  std::vector<fs::path> out{home / ".config", home / ".local" / "share", home / ".local" / "state"};
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (auto x = xdg_folder(var); x && std::find(out.begin(), out.end(), *x) == out.end()) out.push_back(*x);
  return out;
}

std::vector<fs::path> secrets_of(const fs::path& home) {
  const fs::path config = home / ".config", data = home / ".local" / "share";
  std::vector<fs::path> named{home / ".ssh", home / ".gnupg", home / ".aws", config / "gh", home / ".netrc",
                              home / ".docker" / "config.json", home / ".kube", home / ".password-store",
                              data / "keyrings",
                              // The tools' tokens in files whose names do not say so.
                              home / ".npmrc", home / ".pypirc", home / ".pgpass", home / ".my.cnf", home / ".s3cfg",
                              home / ".boto", home / ".dockercfg", home / ".m2" / "settings.xml",
                              home / ".m2" / "settings-security.xml", home / ".azure", home / ".oci", config / "gcloud",
                              config / "rclone", config / "hub", config / "op", config / "doctl", config / "heroku",
                              home / ".gem" / "credentials", home / ".terraformrc", home / ".terraform.d",
                              // The browsers' and mail clients' profiles: cookies, saved passwords, tokens.
                              home / ".mozilla", home / ".thunderbird", home / ".librewolf", home / "snap" / "firefox",
                              home / "snap" / "chromium", home / ".var" / "app" / "org.mozilla.firefox",
                              home / ".var" / "app" / "com.google.Chrome", home / ".var" / "app" / "org.chromium.Chromium"};
  for (const char* browser : {"google-chrome", "google-chrome-beta", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi",
                              "opera", "epiphany"})
    named.push_back(config / browser);
  if (auto x = xdg_folder("XDG_CONFIG_HOME"); x && *x != config)
    for (const char* name : {"gh", "gcloud", "rclone", "hub", "op", "google-chrome", "chromium", "BraveSoftware", "microsoft-edge", "vivaldi"})
      named.push_back(*x / name);
  if (auto x = xdg_folder("XDG_DATA_HOME"); x && *x != data) named.push_back(*x / "keyrings");
  std::vector<fs::path> out;
  for (const auto& n : named) push_both(out, n);
  return out;
}

// The roots the walk of the home leaves to the roots' own walk: the stored ones that are written.
std::vector<fs::path> stored_roots() {
  std::vector<fs::path> out;
  if (auto roots = file_manager::load_effective_file_roots())
    for (const auto& r : roots->allowed)
      if (!file_manager::is_too_broad_root(r)) out.push_back(r.lexically_normal());
  std::sort(out.begin(), out.end());
  return out;
}

// The folders of a search variable's value (a `:` list), absolute ones only.
std::vector<fs::path> search_folders(std::string_view value) {
  std::vector<fs::path> out;
  for (const auto& part : core::split(value, ":")) {
    const fs::path p(std::string(core::trim(part)));
    if (p.is_absolute()) out.push_back(p.lexically_normal());
  }
  return out;
}

// The program's PATH folders under the home (outside the roots and the program's data) and the
// prefixes of their toolchains, which a contained line needs read-only to run what it runs today:
// `X/bin`'s (and `X/shims`') `X` where that holds a toolchain of its own (a node or python
// version, `~/.pyenv`, `~/go`), not a folder shared with other tools' configuration (`~/.local`, `~/.cargo`), nor one
// whose own entries name a secret; the user's Python site beside `~/.local/bin`; `~/.rustup` beside
// `~/.cargo/bin` (rustup's proxies run from there).
std::vector<fs::path> toolchains_of(const fs::path& home, const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  const fs::path data = core::data_dir();
  const auto add = [&](const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  const auto holds_secret = [](const fs::path& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end && n < 256; it.increment(ec), ++n)
      if (secret_name(it->path()) || it->path().filename() == ".npmrc" || it->path().filename() == "config.toml") return true;
    return false;
  };
  for (const auto& p : search_folders(path)) {
    if (!lies_in(p, home) || p == home || lies_in(p, data) || lies_in_any(p, roots)) continue;
    add(p);
    const fs::path prefix = p.parent_path();
    // A version manager's shims run it from its own folder (`~/.pyenv/shims`, `~/.rbenv/shims`).
    if (p.filename() == "shims" && prefix != home && lies_in(prefix, home) && !holds_secret(prefix)) add(prefix);
    if (p.filename() == "bin" && prefix != home && prefix != home / ".local" && prefix != home / ".cargo" && lies_in(prefix, home) &&
        !holds_secret(prefix))
      add(prefix);
    if (p == home / ".local" / "bin") {
      std::error_code ec;
      for (fs::directory_iterator it(home / ".local" / "lib", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("python")) add(it->path());
      // pipx's and the like: where the folder's links lead, their own `bin`'s prefix.
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code lec;
        if (!it->is_symlink(lec)) continue;
        const fs::path to = real_place_of(it->path());
        if (to.parent_path().filename() == "bin" && lies_in(to, home) && !lies_in(to, data)) add(to.parent_path().parent_path());
      }
    }
    if (p == home / ".cargo" / "bin") add(home / ".rustup");
  }
  return out;
}

// What a file or folder is, through its links: 1 a file, 2 a folder, 0 neither.
int kind_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return S_ISREG(st.st_mode) ? 1 : S_ISDIR(st.st_mode) ? 2 : 0;
}

// A file read for the picture outside the walk's watches, as it was.
struct Seen {
  fs::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Seen& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Seen seen(const fs::path& p) {
  Seen s{p};
  struct stat st{};
  if (::stat(p.c_str(), &st) == 0) {
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

// The search and start-up variables of the user's login shell, as it sets them for `home`: the
// shell of the user's account (else $SHELL, else /bin/sh) started as a login shell that prints
// them, with no input, a plain environment and 3 s at most; kept while its start-up files stay as
// they were.
std::vector<fs::path> login_shell_named(const fs::path& home) {
  std::string shell = "/bin/sh";
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && fs::path(pw->pw_shell).is_absolute()) shell = pw->pw_shell;
  else if (const char* sh = std::getenv("SHELL"); sh && fs::path(sh).is_absolute()) shell = sh;
  if (::access(shell.c_str(), X_OK) != 0) return {};
  std::string key = shell + "\n" + home.native();
  for (const char* f : {".profile", ".bash_profile", ".bash_login", ".bashrc", ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".config/fish/config.fish"}) {
    const Seen s = seen(home / f);
    key += fmt::format("\n{}:{}:{}:{}", s.ino, s.size, s.mtime.tv_sec, s.mtime.tv_nsec);
  }
  static std::mutex mu;
  static std::string kept_key;
  static std::vector<fs::path> kept;
  std::lock_guard lock(mu);
  if (key == kept_key) return kept;
  core::PreparedProcess p;
  p.program = shell;
  p.working_dir = home;
  const char* user = std::getenv("USER");
  p.environment = std::vector<std::string>{"HOME=" + home.native(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                                           "SHELL=" + shell, std::string("USER=") + (user ? user : ""), "TERM=dumb"};
  std::string script = "printf '\\n%s\\n' ZV-LOGIN-VARIABLES; printf '%s\\n'";
  for (const char* var : kSearchVariables) script += std::string(" \"$") + var + "\"";
  core::push_command_arg(p, "-l");
  core::push_command_arg(p, "-c");
  core::push_command_arg(p, script);
  std::vector<fs::path> out;
  if (auto ran = core::run_process_captured(p, std::chrono::milliseconds(3000), {}); ran && ran->exit_code == 0) {
    const std::string& text = ran->stdout_stream.head;
    if (const std::size_t at = text.rfind("ZV-LOGIN-VARIABLES\n"); at != std::string::npos)
      for (const auto& line : core::split(std::string_view(text).substr(at + 19), "\n"))
        for (auto& f : search_folders(line)) out.push_back(std::move(f));
  }
  kept_key = std::move(key);
  kept = out;
  return out;
}

// What a picture was made from: its walk's generation, the environment, the stored roots, and the
// files read outside the walk's watches.
struct Made {
  fs::path home;
  std::string env;
  std::vector<fs::path> roots;
  std::uint64_t generation = 0;
  bool complete = false;
  std::vector<Seen> outside;
};

std::string env_key() {
  std::string k;
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "GIT_TEMPLATE_DIR"}) {
    const char* v = std::getenv(var);
    k += v ? v : "";
    k += '\n';
  }
  for (const char* var : kSearchVariables) {
    const char* v = std::getenv(var);
    k += v ? v : "";
    k += '\n';
  }
  return k;
}

void add_unique(std::vector<fs::path>& out, std::set<std::string>& have, const fs::path& p) {
  if (have.insert(p.native()).second) out.push_back(p);
}

// The picture, made from the walk's answer.
std::shared_ptr<UserPlaces> make_picture(const fs::path& home, const ConfigLinks& links, const std::vector<fs::path>& roots,
                                         std::vector<Seen>& outside) {
  auto u = std::make_shared<UserPlaces>();
  u->home = home;
  u->stored_roots = roots;
  u->secrets = secrets_of(home);
  for (const char* name : {"known_hosts", "config"}) push_both(u->readable, home / ".ssh" / name);
  u->xdg = xdg_folders(home);
  u->links_complete = links.complete;
  u->links_why = links.why;
  const fs::path data = core::data_dir();

  std::set<std::string> have_config, have_linked;
  for (const char* name : {".ssh", ".gnupg", ".pam_environment", ".xprofile", ".xsessionrc", ".xsession", ".xinitrc",
                           ".local/bin"})
    for (const auto& f : forms_of(home / name)) add_unique(u->config, have_config, f);
  const auto config_home = xdg_folder("XDG_CONFIG_HOME").value_or(home / ".config");
  const auto data_home = xdg_folder("XDG_DATA_HOME").value_or(home / ".local" / "share");
  for (const fs::path& config : {home / ".config", config_home})
    for (const char* name : {"autostart", "systemd", "environment.d"})
      for (const auto& f : forms_of(config / name)) add_unique(u->config, have_config, f);
  for (const fs::path& d : {home / ".local" / "share", data_home})
    for (const char* name : {"applications", "systemd", "dbus-1"})
      for (const auto& f : forms_of(d / name)) add_unique(u->config, have_config, f);
  std::error_code ec;
  for (fs::directory_iterator it(home / ".local" / "lib", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("python"))
      for (const auto& f : forms_of(it->path() / "site-packages")) add_unique(u->config, have_config, f);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
    if (auto x = xdg_folder(var); x && !lies_in(home, *x)) u->config_folders.push_back(*x);

  // The user's git and shell configuration where it really lies; what it read outside the home is
  // looked at again before the picture is reused.
  for (auto& p : user_later_code(home)) {
    if (!lies_in(p, home) || lies_in_any(p, roots)) outside.push_back(seen(p));
    add_unique(u->linked, have_linked, p);
  }

  // Where the links lead. Those of the home's configuration (a dot-folder, an XDG folder) are
  // configuration; every one of the home's is the home's, hidden from lines in a root.
  std::set<std::string> have_home_linked;
  std::vector<fs::path> texts = links.texts;
  std::set<std::string> text_folders;
  for (const auto& l : links.links) {
    const fs::path to = real_place_of(l);
    const bool dotted = lies_in(l, home) && [&] {
      const fs::path rel = l.lexically_relative(home);
      return !rel.empty() && rel.begin()->string().starts_with('.');
    }();
    if (dotted || lies_in_any(l, u->xdg)) {
      add_unique(u->linked, have_linked, l);
      add_unique(u->linked, have_linked, to);
      // A linked file's text is the configuration's too (a dotfiles repository's `tmux.conf`).
      if (kind_of(to) == 1 && !lies_in(to, home)) {
        texts.push_back(to);
        text_folders.insert(to.parent_path().native());
      }
    }
    if (!lies_in(to, data)) add_unique(u->home_linked, have_home_linked, to);
  }
  watch_text_folders(std::vector<fs::path>(text_folders.begin(), text_folders.end()));

  // What the configuration names: the search variables of the program's environment, and the paths
  // in the configuration's texts.
  std::vector<fs::path> named;
  for (const char* var : kSearchVariables)
    if (const char* v = std::getenv(var))
      for (const auto& p : search_folders(v)) named.push_back(p);
  for (auto& p : login_shell_named(home)) named.push_back(std::move(p));
  std::size_t read = 0;
  for (const auto& t : texts) {
    if (read >= kMaxTexts) break;
    if (secret_name(t)) continue;  // a key's or a token's text is not read (a secret folder's configuration is)
    std::ifstream in(t, std::ios::binary);
    if (!in) continue;
    std::string text(kTextBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.find('\0') != std::string::npos) continue;  // no text
    ++read;
    for (auto& p : named_in_text(text, home, kind_of)) named.push_back(std::move(p));
  }
  for (const auto& p : named) {
    // The system's own folders are no one's to write; the program's data has rules of its own.
    if (lies_in(p, data) || lies_in_any(p, {fs::path("/usr"), fs::path("/etc"), fs::path("/proc"), fs::path("/sys"), fs::path("/dev")}))
      continue;
    if (kind_of(p) == 0) continue;
    for (const auto& f : forms_of(p)) add_unique(u->linked, have_linked, f);
  }

  for (const auto& p : u->config) u->held.push_back(p.native());
  for (const auto& p : u->linked) u->held.push_back(p.native());
  std::sort(u->held.begin(), u->held.end());
  u->held.erase(std::unique(u->held.begin(), u->held.end()), u->held.end());
  u->toolchains = toolchains_of(home, roots);
  return u;
}

struct Pictures {
  std::mutex mu;
  Made made;
  std::shared_ptr<const UserPlaces> picture;
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

// A root lies in `held` (the link leads to it or above it): the roots are the user's to write.
bool holds_a_root(const fs::path& held, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return lies_in(r, held); });
}

// The outermost held place of the picture that `q` is or lies in.
std::optional<fs::path> held_at(const fs::path& q, const UserPlaces& places, const std::vector<fs::path>& roots) {
  std::optional<fs::path> hit;
  for (fs::path a = q; !a.empty(); a = a.parent_path()) {
    if (std::binary_search(places.held.begin(), places.held.end(), a.native()) && !holds_a_root(a, roots)) hit = a;
    if (a == a.root_path()) break;
  }
  return hit;
}

}  // namespace

namespace {

WalkPlan walk_plan(const fs::path& home, const std::vector<fs::path>& roots) {
  WalkPlan plan;
  plan.home = home;
  plan.tops = {home};
  // Each XDG folder walked as a top: one inside a root (which the walk leaves out) too.
  for (const auto& x : xdg_folders(home))
    if (!lies_in(home, x)) plan.tops.push_back(x);
  plan.skipped = {core::data_dir().lexically_normal(), sandbox_caches_root().lexically_normal()};
  for (const auto& r : roots)
    if (lies_in(r, home) && r != home) plan.skipped.push_back(r);
  plan.text_tops = {xdg_folder("XDG_CONFIG_HOME").value_or(home / ".config")};
  // At most half the user's inotify watches: the sandboxes' own watches (their inits', their
  // lines') count against the same limit.
  plan.max_folders = sandbox_bounds().config_folders;
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  if (std::size_t watches = 0; limit >> watches && watches > 0) plan.max_folders = std::min(plan.max_folders, watches / 2);
  return plan;
}

}  // namespace

void start_home_walk() { (void)config_links(walk_plan(core::home_dir().lexically_normal(), stored_roots()), std::chrono::milliseconds(0)); }

std::shared_ptr<const UserPlaces> user_places(const fs::path& home_in, std::chrono::milliseconds wait) {
  const fs::path home = home_in.lexically_normal();
  const std::vector<fs::path> roots = stored_roots();
  const std::shared_ptr<const ConfigLinks> answer = config_links(walk_plan(home, roots), wait);
  const ConfigLinks& links = *answer;

  Pictures& p = pictures();
  std::lock_guard lock(p.mu);
  const std::string env = env_key();
  const auto same_outside = [&] {
    return std::all_of(p.made.outside.begin(), p.made.outside.end(), [](const Seen& s) { return seen(s.path) == s; });
  };
  if (p.picture && p.made.home == home && p.made.env == env && p.made.roots == roots && p.made.generation == links.generation &&
      p.made.complete == links.complete && same_outside())
    return p.picture;
  Made made{home, env, roots, links.generation, links.complete, {}};
  auto picture = make_picture(home, links, roots, made.outside);
  p.made = std::move(made);
  p.picture = std::move(picture);
  return p.picture;
}

std::optional<fs::path> user_config_inside(const fs::path& folder, const UserPlaces& places, const std::vector<fs::path>& roots) {
  const std::string& f = folder.native();
  const std::string below = f.ends_with('/') ? f : f + "/";
  for (auto it = std::lower_bound(places.held.begin(), places.held.end(), f); it != places.held.end(); ++it) {
    if (*it != f && !it->starts_with(below)) break;
    if (!holds_a_root(fs::path(*it), roots)) return fs::path(*it);
  }
  return std::nullopt;
}

std::vector<fs::path> user_config_list(const UserPlaces& places, const std::vector<fs::path>& roots) {
  std::vector<fs::path> out = places.config;
  std::set<std::string> have;
  for (const auto& c : out) have.insert(c.native());
  for (const auto& l : places.linked)
    if (!holds_a_root(l, roots) && have.insert(l.native()).second) out.push_back(l);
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
  for (const fs::path& q : forms_of(path)) {
    if (auto hit = held_at(q, places, roots)) return hit;
    if (in_user_python_site(q, places.home)) return q;
  }
  return std::nullopt;
}

std::optional<fs::path> home_config_at(const fs::path& path, const UserPlaces& places, const std::vector<fs::path>& roots) {
  const fs::path data = core::data_dir();
  for (const fs::path& q : forms_of(path)) {
    if (lies_in(q, data)) continue;
    if (lies_in_any(q, places.xdg)) return q;
    if (lies_in(q, places.home) && q != places.home && !lies_in_any(q, roots)) {
      const fs::path rel = q.lexically_relative(places.home);
      if (!rel.empty() && rel.begin()->string().starts_with('.')) return q;
    }
  }
  return user_config_at(path, places, roots);
}

std::optional<fs::path> records_no_root(const fs::path& root, const UserPlaces& places, const std::vector<fs::path>& roots) {
  if (auto hit = home_config_at(root, places, roots)) return hit;
  if (auto hit = user_secret_at(root, places)) return hit;
  // A folder that holds the home's configuration (the home, a folder above it, a dotfiles
  // repository's folder a link leads into).
  for (const fs::path& f : forms_of(root)) {
    if (lies_in(places.home, f)) return places.home;
    for (const auto& h : places.held) {
      const fs::path held(h);
      if (lies_in(held, f) && !holds_a_root(held, roots)) return held;
    }
    for (const auto& x : places.xdg)
      if (lies_in(x, f)) return x;
  }
  return std::nullopt;
}

namespace {

// Whether `q` lies in the home's configuration, for the rule on names: below a dot-folder of the
// home or in an XDG folder, outside the roots.
std::optional<fs::path> configuration_top(const fs::path& q, const UserPlaces& places) {
  for (const auto& x : places.xdg)
    if (lies_in(q, x) && q != x) return x;
  if (lies_in(q, places.home) && q != places.home) {
    const fs::path rel = q.lexically_relative(places.home);
    if (!rel.empty() && rel.begin()->string().starts_with('.')) return places.home;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_secret_at(const fs::path& path, const UserPlaces& places) {
  const std::vector<fs::path>& roots = places.stored_roots;
  for (const fs::path& q : forms_of(path)) {
    const auto readable = [&](const fs::path& p) {
      return std::any_of(places.readable.begin(), places.readable.end(), [&](const fs::path& r) { return file_manager::path_within(p, r); });
    };
    if (readable(q)) continue;
    for (const auto& s : places.secrets)
      if (file_manager::path_within(q, s)) return s;
    // By its names, within the home's configuration and never in a root: each name from the
    // configuration's top down.
    // Not in a toolchain's own files or the Python site (a module `tokenize.py`, a package `js-tokens`).
    if (auto top = configuration_top(q, places); top && !lies_in_any(q, roots) && !lies_in(q, core::data_dir()) &&
        !lies_in_any(q, places.toolchains) && !in_user_python_site(q, places.home)) {
      fs::path at = *top;
      for (const auto& c : q.lexically_relative(*top)) {
        at /= c;
        if (secret_name(at)) return at;
      }
    }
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

std::vector<fs::path> envrc_named(const fs::path& envrc) {
  std::vector<fs::path> out;
  std::ifstream in(envrc);
  if (!in) return out;
  const fs::path dir = envrc.parent_path();
  const auto at = [&](std::string w) {
    if (w.size() >= 2 && (w.front() == '"' || w.front() == '\'') && w.back() == w.front()) w = w.substr(1, w.size() - 2);
    const fs::path p(w);
    return (p.is_absolute() ? p : dir / p).lexically_normal();
  };
  std::string line;
  std::size_t bytes = 0;
  while (std::getline(in, line) && (bytes += line.size()) < kTextBytes) {
    std::vector<std::string> words;
    for (const auto& w : core::split(core::trim(line), " "))
      if (!core::trim(w).empty()) words.emplace_back(core::trim(w));
    if (words.empty() || words[0].starts_with('#')) continue;
    const std::string& verb = words[0];
    if (verb == "source_env" || verb == "source_env_if_exists") {
      for (std::size_t i = 1; i < words.size(); ++i) {
        // A folder's `.envrc`, or the file itself.
        const fs::path p = at(words[i]);
        struct stat st{};
        out.push_back(::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? p / ".envrc" : p);
      }
    } else if (verb == "dotenv" || verb == "dotenv_if_exists") {
      if (words.size() == 1) out.push_back(dir / ".env");
      for (std::size_t i = 1; i < words.size(); ++i) out.push_back(at(words[i]));
    } else if (verb == "PATH_add" || verb == "path_add" || verb == "MANPATH_add" || verb == "load_prefix") {
      for (std::size_t i = verb == "path_add" ? 2 : 1; i < words.size(); ++i) out.push_back(at(words[i]));
    }
  }
  return out;
}

std::vector<fs::path> named_in_text(std::string_view text, const fs::path& home, const std::function<int(const fs::path&)>& exists) {
  std::vector<fs::path> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(from, end - from));
    from = end + 1;
    // `$HOME` and `${HOME}` as the home; a `~/` at a word's start below.
    for (const std::string h : {"${HOME}", "$HOME"})
      for (std::size_t at; (at = line.find(h)) != std::string::npos;) line.replace(at, h.size(), home.native());
    const std::string l = lower(line);
    const std::string_view trimmed = core::trim(l);
    const bool search_or_source = l.find("path") != std::string::npos || l.find("source") != std::string::npos ||
                                  l.find("include") != std::string::npos || l.find("bash_env") != std::string::npos ||
                                  l.find("ld_preload") != std::string::npos || l.find("runtime") != std::string::npos ||
                                  l.find("env=") != std::string::npos || trimmed.starts_with(". ") || trimmed.starts_with("so ") ||
                                  trimmed.starts_with("import");
    std::string word;
    const auto take = [&] {
      std::string w = std::move(word);
      word.clear();
      if (w.starts_with("~/")) w = home.native() + w.substr(1);
      while (!w.empty() && (w.back() == '.' || w.back() == '/') && w.size() > 1) w.pop_back();
      if (w.size() < 2 || w.front() != '/') return;
      const fs::path p = fs::path(w).lexically_normal();
      const int kind = exists(p);
      if (kind == 1 || (kind == 2 && search_or_source)) out.push_back(p);
    };
    for (const char c : line) {
      if (std::string_view(" \t\"'`=:;,()[]{}<>|").find(c) != std::string_view::npos) take();
      else word += c;
    }
    take();
  }
  return out;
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
