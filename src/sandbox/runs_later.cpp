#include "sandbox/runs_later.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <unordered_map>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// git stops at ten levels of includes; so do we.
constexpr int kMaxIncludeDepth = 10;
constexpr int kMaxSourceDepth = 3;

template <std::size_t N>
bool among(std::string_view name, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

struct stat lstat_of(const fs::path& p, bool& exists) {
  struct stat st{};
  exists = ::lstat(p.c_str(), &st) == 0;
  return st;
}

bool is_link(const fs::path& p) {
  bool exists = false;
  const struct stat st = lstat_of(p, exists);
  return exists && S_ISLNK(st.st_mode);
}

// A path already in its normal form: no empty, `.` or `..` name, no separator at its end.
bool is_plain(std::string_view p) {
  if (p.empty() || p.back() == '/' ) return p == "/";
  for (std::size_t at = 0; at < p.size();) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view name = p.substr(at, end - at);
    if ((name.empty() && at != 0) || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

bool is_dir_not_link(const fs::path& p) {
  bool exists = false;
  const struct stat st = lstat_of(p, exists);
  return exists && S_ISDIR(st.st_mode);
}

bool within(const fs::path& p, const fs::path& folder) { return file_manager::path_within(p, folder); }

}  // namespace

fs::path real_place_of(fs::path p) {
  p = p.lexically_normal();
  for (int hops = 0; hops < 40 && is_link(p); ++hops) {
    std::error_code ec;
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    p = (to.is_absolute() ? to : p.parent_path() / to).lexically_normal();
  }
  // The longest part that exists, resolved, and the rest as named (a write there lands below it).
  // This names places for the rules to compare; what is then opened is reached through
  // descriptors (file_places.hpp, mounts.hpp), so a plain realpath is enough here, and every plan
  // and file tool call resolves tens of these.
  fs::path rest;
  for (fs::path at = p;;) {
    char buf[PATH_MAX];
    if (::realpath(at.c_str(), buf) != nullptr) return (rest.empty() ? fs::path(buf) : fs::path(buf) / rest).lexically_normal();
    if (!at.has_relative_path()) return p;
    rest = rest.empty() ? at.filename() : at.filename() / rest;
    at = at.parent_path();
  }
}

std::vector<fs::path> forms_of(const fs::path& p) {
  std::vector<fs::path> out{p.lexically_normal()};
  if (fs::path real = real_place_of(p); real != out[0]) out.push_back(std::move(real));
  return out;
}

void push_both(std::vector<fs::path>& out, const fs::path& p) {
  for (fs::path& q : forms_of(p))
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(std::move(q));
}

namespace {

// What a git config file names that the rule follows: its included files (`include.path`,
// `includeIf.*.path`) and its hooks folders (`core.hooksPath`), read in one pass; keys and
// section names compare without case, as git reads them.
struct GitConfig {
  std::vector<std::string> includes, hooks_paths, template_dirs;
};

GitConfig read_git_config(const fs::path& file) {
  GitConfig out;
  std::ifstream in(file);
  std::string line;
  enum class Section { other, include, core, init } inside = Section::other;
  std::size_t read = 0;
  while (std::getline(in, line) && (read += line.size()) < (1u << 20)) {
    std::string_view l = core::trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      const std::size_t close = l.find(']');
      std::string_view name = core::trim(l.substr(1, close == std::string_view::npos ? l.size() - 1 : close - 1));
      const std::string section = core::ascii_lower(name.substr(0, name.find_first_of(" \t\"")));
      inside = section == "include" || section == "includeif" ? Section::include
               : section == "core"                            ? Section::core
               : section == "init"                            ? Section::init
                                                              : Section::other;
      if (close == std::string_view::npos) continue;
      l = core::trim(l.substr(close + 1));
      if (l.empty()) continue;
    }
    if (inside == Section::other) continue;
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::ascii_lower(core::trim(l.substr(0, eq)));
    std::vector<std::string>* into = inside == Section::include && key == "path"          ? &out.includes
                                     : inside == Section::core && key == "hookspath"      ? &out.hooks_paths
                                     : inside == Section::init && key == "templatedir"    ? &out.template_dirs
                                                                                          : nullptr;
    if (!into) continue;
    std::string_view v = core::trim(l.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (!v.empty()) into->emplace_back(v);
  }
  return out;
}

fs::path expand_home(const std::string& v, const fs::path& home, const fs::path& base) {
  if (v == "~") return home;
  if (v.starts_with("~/")) return home / v.substr(2);
  const fs::path p(v);
  return (p.is_absolute() ? p : base / p).lexically_normal();
}

// A git config file and the files it includes, at every depth, each read once, with the hooks
// folders each names. A relative include is read from the including file's folder as named;
// where that file is a link, the folder it leads to counts too.
struct ConfigFile {
  fs::path path;
  std::vector<std::string> hooks_paths;
  std::vector<std::string> template_dirs;
};

void gather_config(const fs::path& file, const fs::path& home, int depth, std::vector<ConfigFile>& out) {
  GitConfig c = read_git_config(file);
  out.push_back({file, std::move(c.hooks_paths), std::move(c.template_dirs)});
  if (depth > kMaxIncludeDepth || c.includes.empty()) return;
  std::vector<fs::path> bases{file.parent_path()};
  if (const fs::path real = real_place_of(file).parent_path(); real != bases[0]) bases.push_back(real);
  for (const auto& v : c.includes) {
    for (const auto& base : bases) {
      const fs::path inc = expand_home(v, home, base);
      if (std::any_of(out.begin(), out.end(), [&](const ConfigFile& f) { return f.path == inc; })) continue;
      gather_config(inc, home, depth + 1, out);
    }
  }
}

// A git directory's configuration files: its own `config` and `config.worktree`, and the common
// directory's `config` where `commondir` names one.
std::vector<fs::path> git_config_files(const fs::path& git_dir) {
  std::vector<fs::path> files{git_dir / "config", git_dir / "config.worktree"};
  std::ifstream in(git_dir / "commondir");
  std::string common;
  if (std::getline(in, common) && !core::trim(common).empty()) {
    const fs::path c(std::string(core::trim(common)));
    files.push_back(((c.is_absolute() ? c : git_dir / c) / "config").lexically_normal());
  }
  return files;
}

// The hook runners whose stub in a hooks folder reads a configuration of the work tree at hook
// time, by a word of the stub that names the runner. simple-git-hooks writes its command into the
// stub itself, and yorkie reads `package.json` (project code, as a `Makefile` is: not held).
struct HookRunner {
  std::string_view marker;
  std::vector<std::string> configs;  // relative to the work tree's top
  bool names_config = false;         // the stub may name another (`--config=FILE`)
};

const std::vector<HookRunner>& hook_runners() {
  static const std::vector<HookRunner> runners = [] {
    std::vector<HookRunner> r;
    r.push_back({"pre-commit.com", {".pre-commit-config.yaml"}, true});
    r.push_back({"pre_commit", {".pre-commit-config.yaml"}, true});
    HookRunner lefthook{"lefthook", {}};
    for (const char* dot : {"", "."})
      for (const char* name : {"lefthook", "lefthook-local"})
        for (const char* ext : {".yml", ".yaml", ".json", ".jsonc", ".toml"}) lefthook.configs.push_back(std::string(dot) + name + ext);
    r.push_back(std::move(lefthook));
    r.push_back({"husky", {".huskyrc", ".huskyrc.json", ".huskyrc.yaml", ".huskyrc.yml", ".huskyrc.js", ".huskyrc.cjs",
                           "husky.config.js", "husky.config.cjs"}});
    return r;
  }();
  return runners;
}

constexpr std::size_t kMaxHookFiles = 64;
constexpr std::size_t kHookHeadBytes = 8192;

// The configuration files the runners whose stubs lie in `hooks` read, relative to the work
// tree's top. pre-commit's stub names its file (`--config=FILE`); the others read fixed names.
std::vector<std::string> runner_configs(const fs::path& hooks) {
  std::vector<std::string> out;
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::directory_iterator it(hooks, ec), end; !ec && it != end && seen < kMaxHookFiles; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".sample")) continue;  // git never runs these
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    ++seen;
    std::ifstream in(it->path(), std::ios::binary);
    std::string head(kHookHeadBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    for (const HookRunner& r : hook_runners()) {
      if (head.find(r.marker) == std::string::npos) continue;
      std::vector<std::string> configs = r.configs;
      if (r.names_config) {
        for (const std::string_view opt : {"--config=", "--config "}) {
          const std::size_t at = head.find(opt);
          if (at == std::string::npos) continue;
          std::string v = head.substr(at + opt.size(), head.find_first_of(" \t\n)\"'", at + opt.size()) - at - opt.size());
          if (!v.empty()) configs.push_back(std::move(v));
        }
      }
      for (auto& c : configs)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
    }
  }
  return out;
}

// The files a hook runner's configuration `config` (in the work tree `top`) runs as its local
// hooks: pre-commit's `entry` of a `repo: local` hook (`./scripts/check.sh`, `python
// tools/lint.py`), lefthook's `run` commands, and lefthook's script folders (`.lefthook/`,
// `.lefthook-local/`, or its `source_dir`). A word counts when it names a path in the work tree (a
// slash in it; one not there yet counts too, a line could make it) or a file there; a program's
// name (`black`, `true`) and a remote hook's entry (in pre-commit's clone) do not. Read line by
// line, which the YAML, JSON and TOML forms all allow for these keys.
std::vector<std::string> shell_words(std::string_view text);  // below

std::vector<fs::path> hook_entry_files(const fs::path& top, const fs::path& config) {
  std::vector<fs::path> out;
  const bool lefthook = config.filename().string().find("lefthook") != std::string::npos;
  if (lefthook)
    for (const char* dir : {".lefthook", ".lefthook-local"}) out.push_back(top / dir);
  std::ifstream in(config);
  std::string line;
  std::size_t read = 0;
  while (std::getline(in, line) && (read += line.size()) < (1u << 20)) {
    std::string_view l = core::trim(line);
    if (l.starts_with("- ")) l = core::trim(l.substr(2));
    if (!l.empty() && l.front() == '"') l.remove_prefix(1);
    const std::size_t sep = l.find_first_of(":=");
    if (sep == std::string_view::npos) continue;
    std::string key(core::trim(l.substr(0, sep)));
    if (!key.empty() && key.back() == '"') key.pop_back();
    const bool names_folder = lefthook && (key == "source_dir" || key == "source_dir_local");
    if (key != "entry" && key != "run" && !names_folder) continue;
    std::string_view value = core::trim(l.substr(sep + 1));
    if (value.ends_with(',')) value.remove_suffix(1);
    // A quoted string of YAML, JSON or TOML: the command inside it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    for (const std::string& quoted : shell_words(value)) {
      std::string w;
      for (const char c : quoted)
        if (c != '"' && c != '\'') w += c;
      if (w.empty() || w.front() == '-' || w.find_first_of("{}$`|;&<>") != std::string::npos) continue;
      const fs::path p = (fs::path(w).is_absolute() ? fs::path(w) : top / w).lexically_normal();
      if (!within(p, top) || file_manager::paths_equal(p, top)) continue;
      bool exists = false;
      (void)lstat_of(p, exists);
      if (names_folder || w.find('/') != std::string::npos || exists) out.push_back(p);
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> git_config_holds(const fs::path& git_dir, const fs::path& top, const fs::path& home,
                                       const std::vector<std::string>& user_hooks) {
  std::vector<fs::path> out;
  const fs::path base = top.empty() ? git_dir : top;
  std::vector<fs::path> hooks_folders{git_dir / "hooks"};
  auto add_hooks = [&](const fs::path& hooks) {
    out.push_back(hooks);
    hooks_folders.push_back(hooks);
    const fs::path holder = hooks.parent_path();
    if (!top.empty() && within(holder, top) && !file_manager::paths_equal(holder, top)) out.push_back(holder);
  };
  for (const auto& file : git_config_files(git_dir)) {
    std::vector<ConfigFile> files;
    gather_config(file, home, 1, files);
    for (const auto& f : files) {
      if (f.path != file) out.push_back(f.path);
      for (const auto& v : f.hooks_paths) add_hooks(expand_home(v, home, base));
    }
  }
  for (const auto& v : user_hooks) add_hooks((base / v).lexically_normal());
  if (!top.empty())
    for (const auto& hooks : hooks_folders)
      for (const auto& c : runner_configs(hooks)) {
        const fs::path config = (top / c).lexically_normal();
        out.push_back(config);
        // What the configuration runs is held as the configuration is.
        for (auto& e : hook_entry_files(top, config)) out.push_back(std::move(e));
      }
  return out;
}

namespace {

// The git directory a `.git` file names ("gitdir: PATH", relative to the file's folder).
fs::path git_dir_of_file(const fs::path& dot_git) {
  std::ifstream in(dot_git);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("gitdir:")) return {};
  const fs::path to(std::string(core::trim(std::string_view(line).substr(7))));
  return (to.is_absolute() ? to : dot_git.parent_path() / to).lexically_normal();
}

}  // namespace

std::vector<fs::path> enclosing_repository_holds(const fs::path& p, const fs::path& home,
                                                 const std::vector<std::string>& user_hooks) {
  std::vector<fs::path> out;
  for (fs::path a = p.parent_path(); !a.empty(); a = a.parent_path()) {
    const fs::path dot = a / ".git";
    bool exists = false;
    const struct stat st = lstat_of(dot, exists);
    fs::path git_dir;
    fs::path top = a;
    if (exists && S_ISDIR(st.st_mode)) git_dir = dot;
    else if (exists && S_ISREG(st.st_mode)) git_dir = git_dir_of_file(dot);
    else if (exists && S_ISLNK(st.st_mode)) git_dir = real_place_of(dot);
    else if (looks_like_git_dir(a)) git_dir = a, top.clear();
    if (!git_dir.empty()) {
      const auto holds = git_config_holds(git_dir, top, home, user_hooks);
      out.insert(out.end(), holds.begin(), holds.end());
    }
    if (a == a.parent_path()) break;
  }
  return out;
}

namespace {

fs::path user_config_dir(const fs::path& home) {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) return fs::path(x).lexically_normal();
  return home / ".config";
}

// The user's and the system's git configuration files, with every file they include.
std::vector<ConfigFile> user_git_configs(const fs::path& home) {
  std::vector<ConfigFile> files;
  for (const fs::path& file : {home / ".gitconfig", user_config_dir(home) / "git" / "config", fs::path("/etc/gitconfig")})
    gather_config(file, home, 1, files);
  return files;
}

constexpr std::size_t kMaxGlobFiles = 64;

// One word a shell start-up file sources (`source WORD`, `. WORD`, at the start of a command),
// as the rule can read it: a plain path (relative ones from the home, where a login shell
// starts), the plain folder before a glob, or a word it cannot read (a variable, a command's
// output). A variable a `for` of the same file sets to globs or paths stands for those.
struct SourcedWord {
  std::string text;
  bool glob = false;        // text: the folder in front of the glob
  bool unreadable = false;
};

// `$HOME` and `${HOME}` in front of a path, as `~`; quotes taken away.
std::string plain_word(std::string_view w) {
  std::string out;
  for (const char c : w)
    if (c != '"' && c != '\'') out += c;
  for (const char* h : {"$HOME", "${HOME}"})
    if (out == h || out.starts_with(std::string(h) + "/")) out = "~" + out.substr(std::string_view(h).size());
  return out;
}

// The word as the rule reads it (`vars`: the names a `for` of the file sets, with their words).
void read_sourced_word(const std::string& word, const std::unordered_map<std::string, std::vector<std::string>>& vars,
                       std::vector<SourcedWord>& out, bool in_for = false) {
  std::string w = plain_word(word);
  if (w.empty()) return;
  if (!in_for && w.front() == '$') {
    std::string name = w.substr(1);
    if (name.size() >= 2 && name.front() == '{' && name.back() == '}') name = name.substr(1, name.size() - 2);
    if (auto it = vars.find(name); it != vars.end()) {
      for (const auto& v : it->second) read_sourced_word(v, vars, out, true);
      return;
    }
  }
  if (w.find_first_of("$`") != std::string::npos || w.front() == '<') {
    out.push_back({w, false, true});
    return;
  }
  const std::size_t glob = w.find_first_of("*?[");
  if (glob == std::string::npos) {
    out.push_back({w, false, false});
    return;
  }
  const std::size_t slash = w.rfind('/', glob);
  out.push_back({slash == std::string::npos ? std::string() : w.substr(0, slash), true, false});
}

// The words of a shell line, quotes kept, cut at white space outside quotes.
std::vector<std::string> shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  bool any = false;
  for (const char c : text) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      cur += c;
      quote = c;
      any = true;
    } else if (c == ' ' || c == '\t') {
      if (any || !cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::vector<SourcedWord> sourced_words(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  std::string line;
  std::size_t read = 0;
  while (std::getline(in, line) && (read += line.size()) < (1u << 20)) lines.push_back(line);
  // Commands of a line: cut at `;`, `&&`, `||`, `|`, `{`, `}`, `(`, `)` (quotes not looked at:
  // a cut too many only makes another command to look at).
  auto commands = [](std::string_view l) {
    std::vector<std::vector<std::string>> out;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= l.size(); ++i) {
      if (i < l.size() && std::string_view(";&|{}()").find(l[i]) == std::string_view::npos) continue;
      std::vector<std::string> words = shell_words(l.substr(from, i - from));
      // Reserved words in front of a command.
      static constexpr std::string_view kLeading[] = {"do", "then", "else", "elif", "if", "while", "until", "!", "time"};
      while (!words.empty() && among(words.front(), kLeading)) words.erase(words.begin());
      if (!words.empty()) out.push_back(std::move(words));
      from = i + 1;
    }
    return out;
  };
  std::unordered_map<std::string, std::vector<std::string>> vars;
  std::vector<std::vector<std::string>> all;
  for (const auto& l : lines) {
    const std::string_view t = core::trim(l);
    if (t.empty() || t.front() == '#') continue;
    std::string_view code = t;
    if (const std::size_t hash = code.find(" #"); hash != std::string_view::npos) code = code.substr(0, hash);
    for (auto& words : commands(code)) {
      if (words.size() >= 3 && words[0] == "for" && words[2] == "in") {
        auto& v = vars[words[1]];
        v.insert(v.end(), words.begin() + 3, words.end());
      }
      all.push_back(std::move(words));
    }
  }
  std::vector<SourcedWord> out;
  for (const auto& words : all)
    if (words.size() >= 2 && (words[0] == "source" || words[0] == ".")) read_sourced_word(words[1], vars, out);
  return out;
}

}  // namespace

std::vector<fs::path> user_later_code(const fs::path& home_in) {
  const fs::path home = home_in.lexically_normal();
  std::vector<fs::path> out;
  push_both(out, home / ".gitconfig");
  push_both(out, user_config_dir(home) / "git");
  for (const auto& f : user_git_configs(home)) {
    push_both(out, f.path);
    for (const auto& v : f.hooks_paths)
      if (fs::path(v).is_absolute() || v.starts_with("~")) push_both(out, expand_home(v, home, home));
    // The template a `git init` or `git clone` anywhere copies its hooks from.
    for (const auto& v : f.template_dirs) push_both(out, expand_home(v, home, home));
  }
  if (const char* t = std::getenv("GIT_TEMPLATE_DIR"); t && *t) push_both(out, expand_home(t, home, home));
  // Where the home's own entries (and those of ~/.ssh) link to: the user's configuration kept
  // elsewhere (a dotfiles repository), file or folder. (Those at any depth below ~/.config and
  // ~/.local: user_places.hpp.)
  for (const fs::path& dir : {home, home / ".ssh"}) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code lec;
      if (it->is_symlink(lec)) push_both(out, it->path());
    }
  }
  // The shell start-up files, and what they source (at a few depths).
  std::vector<std::pair<fs::path, int>> shells;
  for (const std::string_view name : kShellStartupNames) shells.emplace_back(home / name, 0);
  while (!shells.empty()) {
    auto [file, depth] = shells.back();
    shells.pop_back();
    push_both(out, file);
    if (depth >= kMaxSourceDepth) continue;
    for (const SourcedWord& w : sourced_words(file)) {
      if (w.unreadable) {
        // What it sources cannot be told from the text: the whole folder that holds the file
        // (where it really lies; never the home or a folder above it).
        for (const fs::path& folder : {file.parent_path().lexically_normal(), real_place_of(file).parent_path()})
          if (!within(home, folder)) push_both(out, folder);
      } else if (w.glob) {
        const fs::path folder = expand_home(w.text, home, home);
        if (within(home, folder)) continue;
        push_both(out, folder);
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end && n < kMaxGlobFiles; it.increment(ec), ++n)
          shells.emplace_back(it->path(), depth + 1);
      } else {
        shells.emplace_back(expand_home(w.text, home, home), depth + 1);
      }
    }
  }
  return out;
}

std::vector<std::string> user_relative_hooks_paths(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& f : user_git_configs(home.lexically_normal()))
    for (const auto& v : f.hooks_paths)
      if (!fs::path(v).is_absolute() && !v.starts_with("~") && std::find(out.begin(), out.end(), v) == out.end())
        out.push_back(v);
  return out;
}

namespace {

// The holds of one sandbox's writable roots as they are gathered: every mount by its path, once
// (asked for both ways, a path is held read-only), and the init's watches.
class LaterCodeHolder {
 public:
  LaterCodeHolder(const std::vector<fs::path>& roots, fs::path home)
      : roots_(roots), home_(std::move(home)), user_hooks_(user_relative_hooks_paths(home_)) {}

  // Only inside the writable roots: a folder bound onto itself elsewhere would become writable.
  void mount(const fs::path& p, bool ro) {
    if (!within_roots(p) || is_root(p)) return;
    fs::path normal = is_plain(p.native()) ? p : p.lexically_normal();
    auto [it, fresh] = read_only_.emplace(normal.native(), ro);
    if (fresh) order_.push_back(std::move(normal));
    else it->second = it->second || ro;
  }

  // A repository the walk found: its work tree's top and the folders above it in the root bound
  // onto themselves, its git directory bound, the git names in it read-only where they are and
  // watched for where they are not, and what its configuration names held.
  void hold_repository(const GitDir& d) {
    if (d.kind == GitDir::Kind::WorkTree || d.kind == GitDir::Kind::Bare) {
      chain_to(d.top / ".git");  // the work tree's top and every folder above it in the root
    }
    if (d.git_file) {
      mount(d.git_dir, true);
      for (const auto& v : user_hooks_) hold_named(d.top / v);
      return;
    }
    mount(d.git_dir, false);
    NameWatch w{d.git_dir, {}};
    for (const std::string_view name : kGitCodeNames) {
      const fs::path p = d.git_dir / name;
      bool exists = false;
      const struct stat st = lstat_of(p, exists);
      if (exists && !S_ISLNK(st.st_mode)) {
        mount(p, true);
        continue;
      }
      // Absent (or a link, which a mount would not hold): it must not appear.
      w.names.emplace_back(name);
      if (exists) hold_named(real_place_of(p));
    }
    if (!w.names.empty()) git_watches_.push_back(std::move(w));
    const fs::path top = d.kind == GitDir::Kind::Bare ? fs::path() : d.top;
    for (const auto& p : git_config_holds(d.git_dir, top, home_, user_hooks_)) {
      hold_named(p);
      if (is_link(p)) hold_named(real_place_of(p));
    }
  }

  // A project file the walk found, read-only with the folders on its way.
  void hold_project_file(const fs::path& f) {
    chain_to(f);
    mount(f, true);
  }

  // The shell start-up files that stand in a root's own folder (not links: a mount would not hold one).
  void hold_root_startup_files(const fs::path& root) {
    for (const std::string_view name : kShellStartupNames) {
      bool exists = false;
      const struct stat st = lstat_of(root / name, exists);
      if (exists && !S_ISLNK(st.st_mode)) mount(root / name, true);
    }
  }

  // A path the rule names in a root: held read-only with the folders on its way where it exists
  // (not a link: its target is named too), else watched for in the nearest folder that exists.
  void hold_named(fs::path p) {
    p = p.lexically_normal();
    if (!p.is_absolute() || !within_roots(p) || is_root(p)) return;
    bool exists = false;
    const struct stat st = lstat_of(p, exists);
    if (exists) {
      if (S_ISLNK(st.st_mode)) return;
      chain_to(p);
      mount(p, true);
      return;
    }
    fs::path missing = p;
    while (!missing.parent_path().empty() && !is_dir_not_link(missing.parent_path()) && within_roots(missing.parent_path()))
      missing = missing.parent_path();
    if (!is_dir_not_link(missing.parent_path()) || !within_roots(missing.parent_path())) return;
    chain_to(missing);
    watch_for(missing.parent_path(), missing.filename().string());
  }

  // Names that must not be made new in `dir` (a work tree's top, a root): those there already
  // are held as they are.
  void watch_new(const fs::path& dir, std::span<const std::string_view> names) {
    if (!is_dir_not_link(dir) || !within_roots(dir)) return;
    for (const std::string_view name : names) {
      bool exists = false;
      (void)lstat_of(dir / name, exists);
      if (!exists) watch_for(dir, std::string(name));
    }
  }

  // The holds: the git directories' watches before the others, and the mounts with a folder
  // before everything inside it (bubblewrap mounts in the order given, and a mount hides what was
  // mounted below it before).
  LaterCodeHolds take() {
    LaterCodeHolds g;
    g.watches = std::move(git_watches_);
    for (auto& w : named_watches_) g.watches.push_back(std::move(w));
    // (All are normal and absolute: the separators count the names.)
    std::vector<std::pair<std::ptrdiff_t, std::size_t>> by_depth;
    for (std::size_t i = 0; i < order_.size(); ++i) by_depth.emplace_back(std::count(order_[i].native().begin(), order_[i].native().end(), '/'), i);
    std::stable_sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [depth, i] : by_depth) {
      const fs::path& p = order_[i];
      const bool ro = read_only_[p.native()];
      g.mounts.push_back({p, ro});
      if (ro) g.read_only.push_back(p);
    }
    return g;
  }

 private:
  bool within_roots(const fs::path& p) const { return file_manager::path_within_roots(p, roots_); }
  bool is_root(const fs::path& p) const {
    return std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& r) { return file_manager::paths_equal(r, p); });
  }

  // The folders from below the root down to `p`'s own, each bound onto itself: a folder on the
  // way renamed would take the hold with it and leave its old name free to be made again.
  void chain_to(const fs::path& p) {
    std::vector<fs::path> chain;
    for (fs::path a = p.parent_path(); !a.empty() && a != a.parent_path() && within_roots(a) && !is_root(a); a = a.parent_path())
      chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) mount(*it, false);
  }

  // One watch per folder, however many names are watched for there.
  void watch_for(const fs::path& dir, std::string name) {
    auto it = std::find_if(named_watches_.begin(), named_watches_.end(), [&](const NameWatch& w) { return w.dir == dir; });
    if (it == named_watches_.end()) it = named_watches_.insert(named_watches_.end(), NameWatch{dir, {}});
    if (std::find(it->names.begin(), it->names.end(), name) == it->names.end()) it->names.push_back(std::move(name));
  }

  const std::vector<fs::path>& roots_;
  const fs::path home_;
  const std::vector<std::string> user_hooks_;
  // By the path's normal form: a path asked for both ways is held read-only.
  std::unordered_map<std::string, bool> read_only_;
  std::vector<fs::path> order_;
  std::vector<NameWatch> git_watches_;    // the git names absent from a git directory
  std::vector<NameWatch> named_watches_;  // the rule's other paths not there yet
};

}  // namespace

LaterCodeHolds hold_later_code(const RepositoryScan& scan, const std::vector<fs::path>& roots,
                               const std::vector<fs::path>& user) {
  LaterCodeHolder h(roots, core::home_dir().lexically_normal());
  for (const fs::path& c : scan.containers) h.mount(c, false);
  for (const GitDir& d : scan.git_dirs) h.hold_repository(d);
  for (const auto& f : scan.project_files) h.hold_project_file(f);
  for (const auto& root : roots) h.hold_root_startup_files(root);
  for (const auto& u : user) h.hold_named(u);
  // Project files and start-up files made new: in every work tree's top and in every root (the
  // session's own folder among them), as the git names are in a git directory.
  for (const GitDir& d : scan.git_dirs)
    if (d.kind == GitDir::Kind::WorkTree) h.watch_new(d.top, kProjectCodeNames);
  for (const auto& root : roots) {
    h.watch_new(root, kProjectCodeNames);
    h.watch_new(root, kShellStartupNames);
  }
  return h.take();
}

}  // namespace sandbox
