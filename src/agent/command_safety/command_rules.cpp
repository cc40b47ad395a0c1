// Command safety's judge: each line read both ways (command_lexer.cpp), its exhausting shapes
// (command_exhaust.cpp), then each simple command by the rule of its command word, one row per
// word, wrappers peeled and nested scripts judged as lines of their own.

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "agent/command_safety/command_exhaust.hpp"
#include "agent/command_safety/command_lexer.hpp"
#include "agent/command_safety/command_safety.hpp"
#include "core/strings.hpp"

namespace agent {

namespace {

using command_text::Reading;
using command_text::Segment;
using command_text::Word;

// Nested scripts are followed while the depth is below this; deeper ones cannot be judged.
constexpr std::uint8_t kMaxNestedDepth = 2;
// Wrappers and prefixes peeled off one segment before its command word is found.
constexpr int kMaxPrefixSteps = 32;

// ---- rules by command word --------------------------------------------------------------------

using Words = std::span<const Word>;

bool one_of(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

std::string_view basename_of(std::string_view w) {
  const std::size_t slash = w.find_last_of('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool is_assignment(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    const char c = w[k];
    const bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (k > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool is_reserved_prefix(std::string_view w) {
  switch (w.size()) {
    case 1: return w == "!" || w == "{" || w == "}";
    case 2: return w == "if" || w == "fi" || w == "do" || w == "[[" || w == "]]";
    case 4: return w == "then" || w == "else" || w == "elif" || w == "done" || w == "case" || w == "esac";
    case 5: return w == "while" || w == "until";
    case 6: return w == "coproc";
    case 8: return w == "function";
    default: return false;
  }
}

// Normalises a removal or change target and tells whether it is the root, the home folder (of
// anyone: `~user`) or a top-level system folder (or everything inside one of them, written with a
// trailing "*"). A relative target climbs when its ".." leave the folder it starts from.
bool is_protected_target(std::string_view raw) {
  if (raw.empty()) return false;
  std::string_view rest = raw;
  bool absolute = false, relative = false;
  if (rest.front() == '/') {
    absolute = true;
  } else {
    std::string_view head;
    if (rest.front() == '~') {
      head = rest.substr(0, rest.find('/'));
    } else {
      for (std::string_view h : {"$home", "${home}"}) {
        if (rest == h || (rest.starts_with(h) && rest[h.size()] == '/')) {
          head = h;
          break;
        }
      }
    }
    relative = head.empty();
    rest.remove_prefix(head.size());
  }
  std::string_view parts[4];
  std::size_t count = 0, depth = 0;  // depth counts past the four kept
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    const std::string_view part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (depth > 0) --depth;
      else if (count > 0) --count;
      else if (!absolute) return true;  // above the home folder, or above the working folder
      continue;                         // ".." at the root stays at the root
    }
    if (count < 4 && depth == 0) parts[count++] = part;
    else ++depth;
  }
  if (relative) return false;  // below the working folder
  if (depth == 0 && count > 0 && parts[count - 1] == "*") --count;  // everything inside
  if (depth > 0) return false;
  if (!absolute) return count == 0;  // the home folder itself, or everything in it
  if (count == 0) return true;       // "/" or "/*"
  if (count != 1) return false;
  return one_of(parts[0], {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "media", "mnt",
                           "opt", "proc", "root", "run", "sbin", "srv", "sys", "usr", "var"});
}

// The alternatives of the first brace list in a word ("a{b,c}d" gives "abd" and "acd"); the word
// itself when it holds none.
std::vector<std::string> brace_alternatives(std::string_view w) {
  const std::size_t open = w.find('{');
  if (open == std::string_view::npos) return {std::string(w)};
  int depth = 0;
  std::vector<std::size_t> commas;
  std::size_t close = std::string_view::npos;
  for (std::size_t k = open; k < w.size() && close == std::string_view::npos; ++k) {
    if (w[k] == '{') ++depth;
    else if (w[k] == '}' && --depth == 0) close = k;
    else if (w[k] == ',' && depth == 1) commas.push_back(k);
  }
  if (close == std::string_view::npos || commas.empty()) return {std::string(w)};
  std::vector<std::string> out;
  std::size_t from = open + 1;
  commas.push_back(close);
  for (std::size_t c : commas) {
    out.push_back(std::string(w.substr(0, open)) + std::string(w.substr(from, c - from)) + std::string(w.substr(close + 1)));
    from = c + 1;
  }
  return out;
}

// The worst place a removal or change target can reach. A parameter can hold anything; a glob
// reaches every entry of the folder before it; braces reach each of their alternatives; a
// relative path climbs with "..", or is anywhere once the line has moved to another folder.
bool target_reaches_protected(const Word& w, bool moved, int budget = 16) {
  const std::string_view t = w.text;
  if (t.empty()) return false;
  if (w.expands && t.find('$') != std::string_view::npos) return true;
  if (w.expands && t.find('{') != std::string_view::npos && budget > 0) {
    const auto alternatives = brace_alternatives(t);
    if (alternatives.size() > 1) {
      for (const auto& a : alternatives)
        if (target_reaches_protected(Word{a, true}, moved, budget - 1)) return true;
      return false;
    }
  }
  if (w.expands) {
    const std::size_t glob = t.find_first_of("*?[");
    if (glob != std::string_view::npos) {
      const std::size_t slash = t.rfind('/', glob);
      const std::string folder = slash == std::string_view::npos ? std::string() : std::string(t.substr(0, slash));
      if (slash != std::string_view::npos && is_protected_target(folder.empty() ? "/*" : folder + "/*")) return true;
      if (slash == std::string_view::npos && t.front() == '~') return true;
    }
  }
  if (is_protected_target(t)) return true;
  const bool rooted = t.front() == '/' || t.front() == '~' || t.starts_with("$home") || t.starts_with("${home}");
  return moved && !rooted;
}

bool is_block_device_target(std::string_view t) {
  if (!t.starts_with("/dev/")) return false;
  const std::string_view dev = t.substr(5);
  if (one_of(dev, {"null", "zero", "full", "random", "urandom", "tty", "stdin", "stdout", "stderr", "ptmx", "console"}))
    return false;
  return !(dev.starts_with("fd/") || dev.starts_with("pts/") || dev.starts_with("shm/"));
}

struct OptionShape {
  std::string_view short_with_arg;                        // letters whose option takes a value
  std::initializer_list<std::string_view> long_with_arg;  // "--user": the next word, unless "=value"
};

// Skips the option words of a wrapper from words[i]; stops at "--" (skipped) or the first word
// that is not an option.
std::size_t skip_options(Words w, std::size_t i, const OptionShape& shape) {
  while (i < w.size()) {
    const std::string_view a = w[i].text;
    if (a == "--") return i + 1;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.starts_with("--")) {
      const bool with_value = a.find('=') == std::string_view::npos && one_of(a, shape.long_with_arg);
      i += with_value ? 2 : 1;
      continue;
    }
    // A cluster such as "-nu": an option that takes a value takes the rest, or the next word.
    bool takes_next = false;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (shape.short_with_arg.find(a[k]) != std::string_view::npos) {
        takes_next = k + 1 == a.size();
        break;
      }
    }
    i += takes_next ? 2 : 1;
  }
  return i;
}

CommandVerdict stricter(CommandVerdict a, CommandVerdict b) { return a > b ? a : b; }

constexpr CommandVerdict H = CommandVerdict::Harmless, N = CommandVerdict::NeedsApproval, D = CommandVerdict::Dangerous;

class Judge {
 public:
  explicit Judge(std::uint8_t depth, bool moved = false) : depth_(depth), moved_(moved) {}

  CommandVerdict line(std::string_view text);

  // What the rules of the command words use.
  CommandVerdict nested(std::string_view script) const {
    if (depth_ >= kMaxNestedDepth) return CommandVerdict::NeedsApproval;
    return Judge(static_cast<std::uint8_t>(depth_ + 1), moved_).line(script);
  }
  CommandVerdict nested_words(Words w, std::size_t from) const {
    if (from >= w.size()) return CommandVerdict::Harmless;
    std::string script;
    for (std::size_t k = from; k < w.size(); ++k) {
      if (k > from) script += ' ';
      script += w[k].text;
    }
    return nested(script);
  }
  CommandVerdict command(Words w, bool unseen_targets);
  bool risky(const Word& w) const { return target_reaches_protected(w, moved_); }
  bool moved() const { return moved_; }
  void move_away() { moved_ = true; }

 private:
  CommandVerdict reading(const Reading& r);

  std::uint8_t depth_;
  // An earlier command of the line went to a folder that is not below the working folder, so a
  // relative path may name anything.
  bool moved_ = false;
};

// ---- the rules of the command words: one row per word -------------------------------------------

// What a rule decides: the verdict, or (for a wrapper) the word where the command it runs starts,
// which is then judged in its place.
struct RuleStep {
  bool decided = false;
  CommandVerdict verdict = H;
  std::size_t next = 0;
  bool unseen_targets = false;  // the wrapped command's targets come from elsewhere (xargs)
};
RuleStep decide(CommandVerdict v) { return {true, v, 0, false}; }
RuleStep wraps(std::size_t next, bool unseen_targets = false) { return {false, H, next, unseen_targets}; }
RuleStep decide_if(bool dangerous) { return decide(dangerous ? D : H); }
RuleStep ask_if(bool unseen) { return decide(unseen ? N : H); }

// One command as its rule sees it.
struct RuleInput {
  Judge& judge;
  Words w;
  std::string_view base;  // the command word's basename, lower-cased
  std::size_t args;       // the first word after it
  bool unseen_targets;
  template <class Pred>
  bool any_arg(Pred pred) const {
    for (std::size_t k = args; k < w.size(); ++k)
      if (pred(w[k].text)) return true;
    return false;
  }
};
using RuleFn = RuleStep (*)(const RuleInput&);

// -- wrappers: the command they run is judged in their place

RuleStep rule_sudo(const RuleInput& in) {
  const Words w = in.w;
  if (in.args >= w.size()) return decide(H);  // alone it runs nothing
  const std::size_t next = skip_options(w, in.args, {"ughpcrtdCUDRT", {"--user", "--group", "--host", "--prompt",
                                                                      "--close-from", "--role", "--type", "--chdir",
                                                                      "--chroot", "--other-user", "--command-timeout"}});
  // -s and -i run the rest through a shell.
  bool via_shell = false;
  for (std::size_t k = in.args; k < next; ++k) {
    const std::string_view a = w[k].text;
    via_shell = via_shell || a == "--shell" || a == "--login" ||
                (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("si") != std::string_view::npos);
  }
  if (via_shell && next < w.size()) return decide(in.judge.nested_words(w, next));
  return wraps(next);
}

RuleStep rule_env(const RuleInput& in) {
  const Words w = in.w;
  std::size_t k = in.args;
  while (k < w.size()) {
    const std::string_view a = w[k].text;
    if (a == "-s" || a == "--split-string") return decide(k + 1 < w.size() ? in.judge.nested(w[k + 1].text) : H);
    if (a.starts_with("--split-string=")) return decide(in.judge.nested(a.substr(15)));
    if (a.size() > 2 && a.starts_with("-s")) return decide(in.judge.nested(a.substr(2)));
    if (a == "-u" || a == "--unset" || a == "-c" || a == "--chdir") {
      k += 2;
      continue;
    }
    if (a == "--") {
      ++k;
      break;
    }
    if ((a.size() > 1 && a[0] == '-') || a == "-" || is_assignment(a)) {
      ++k;
      continue;
    }
    break;
  }
  return wraps(k);
}

RuleStep rule_plain_wrapper(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"", {}})); }
RuleStep rule_exec(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"a", {}})); }
RuleStep rule_time(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"fo", {"--format", "--output"}})); }
RuleStep rule_nice(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"n", {"--adjustment"}})); }
RuleStep rule_ionice(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}}));
}
RuleStep rule_stdbuf(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"ioe", {"--input", "--output", "--error"}}));
}
RuleStep rule_timeout(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"sk", {"--signal", "--kill-after"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the duration
}
RuleStep rule_chroot(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"", {"--userspec", "--groups"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the new root
}
RuleStep rule_xargs(const RuleInput& in) {
  const Words w = in.w;
  // `-P 0` runs as many at once as it can: a flood of processes.
  for (std::size_t k = in.args; k < w.size() && w[k].text.starts_with("-"); ++k) {
    const std::string_view a = w[k].text;
    const bool next_zero = k + 1 < w.size() && w[k + 1].text == "0";
    if (a == "-p0" || a == "--max-procs=0" || ((a == "-p" || a == "--max-procs") && next_zero)) return decide(D);
  }
  return wraps(skip_options(w, in.args, {"adeEiIlLnPs", {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines",
                                                        "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}}),
               true);
}
RuleStep rule_eval(const RuleInput& in) { return decide(in.judge.nested_words(in.w, in.args)); }
RuleStep rule_trap(const RuleInput& in) {
  // The handler runs later, as a script of its own.
  const Words w = in.w;
  std::size_t k = in.args;
  while (k < w.size() && (w[k].text == "-p" || w[k].text == "-l")) ++k;
  if (k < w.size() && w[k].text == "--") ++k;
  return decide(k < w.size() ? in.judge.nested(w[k].text) : H);
}
RuleStep rule_source(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || a == "/dev/stdin" || a.starts_with("/dev/fd/") || a.starts_with("/proc/");
  }));
}
// `-c line` hands a script to a shell; nothing when it is not given.
std::optional<CommandVerdict> dash_c_script(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a == "-c" || a == "--command" || a == "--session-command")
      return k + 1 < in.w.size() ? in.judge.nested(in.w[k + 1].text) : H;
    if (a.starts_with("--command=")) return in.judge.nested(a.substr(10));
  }
  return std::nullopt;
}
RuleStep rule_su(const RuleInput& in) {
  // Without -c: an interactive shell on no terminal.
  return decide(dash_c_script(in).value_or(H));
}
RuleStep rule_runuser(const RuleInput& in) {
  if (auto v = dash_c_script(in)) return decide(*v);
  return wraps(skip_options(in.w, in.args, {"ugG", {"--user", "--group", "--supp-group"}}));
}
RuleStep rule_flock(const RuleInput& in) {
  if (auto v = dash_c_script(in)) return decide(*v);
  const std::size_t i = skip_options(in.w, in.args, {"wE", {"--timeout", "--wait", "--conflict-exit-code"}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the lock file
}
RuleStep rule_pkexec(const RuleInput& in) { return wraps(skip_options(in.w, in.args, {"", {"--user"}})); }
RuleStep rule_chrt(const RuleInput& in) {
  std::size_t i = skip_options(in.w, in.args, {"TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"}});
  if (i < in.w.size() && in.w[i].text.find_first_not_of("0123456789") == std::string_view::npos) ++i;  // the priority
  return wraps(i);
}
RuleStep rule_taskset(const RuleInput& in) {
  const std::size_t i = skip_options(in.w, in.args, {"", {}});
  return wraps(i < in.w.size() ? i + 1 : i);  // the mask or CPU list
}
RuleStep rule_unshare(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"SGRw", {"--setuid", "--setgid", "--root", "--wd"}}));
}
RuleStep rule_watch(const RuleInput& in) {
  // Its command runs through `sh -c`.
  return decide(in.judge.nested_words(in.w, skip_options(in.w, in.args, {"nqd", {"--interval", "--differences"}})));
}
RuleStep rule_strace(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"abeEIoOpPsSuX", {"--output", "--user", "--env", "--string-limit"}}));
}
RuleStep rule_systemd_run(const RuleInput& in) {
  return wraps(skip_options(in.w, in.args, {"uEpHMsS", {"--unit", "--property", "--setenv", "--host", "--machine", "--slice",
                                                         "--uid", "--gid", "--nice", "--working-directory", "--description"}}));
}
RuleStep rule_busybox(const RuleInput& in) { return wraps(in.args); }  // the applet is judged as the command it names
RuleStep rule_cd(const RuleInput& in) {
  const Words w = in.w;
  const std::size_t a = in.args;
  if (a >= w.size() || w[a].text == "-" || w[a].text.starts_with("/") || w[a].text.starts_with("~") || w[a].expands ||
      is_protected_target(w[a].text))
    in.judge.move_away();
  return decide(H);
}

// -- interpreters given their program on the line

RuleStep rule_python(const RuleInput& in) {
  // Inline code, or a program read from standard input, cannot be judged from the line.
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-c" || a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.back() == 'c');
  }));
}
RuleStep rule_perl(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("eE") != std::string_view::npos);
  }));
}
RuleStep rule_node(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return one_of(a, {"-e", "-p", "-pe", "--eval", "--print", "-"}) || a.starts_with("--eval=") || a.starts_with("--print=");
  }));
}
RuleStep rule_ruby_lua(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) {
    return a == "-" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('e') != std::string_view::npos);
  }));
}
RuleStep rule_php(const RuleInput& in) {
  return ask_if(in.any_arg([](std::string_view a) { return a == "-r" || a == "--run" || a == "-"; }));
}
RuleStep rule_awk(const RuleInput& in) {
  // awk runs other programs through system(), pipes and getline from a command.
  return ask_if(in.any_arg([](std::string_view a) {
    return a.find("system") != std::string_view::npos || a.find('|') != std::string_view::npos ||
           a.find("getline") != std::string_view::npos;
  }));
}

// -- nested shells

RuleStep rule_shell(const RuleInput& in) {
  const Words w = in.w;
  auto script_after = [&](std::size_t c) {
    // `sh -c -- line`: the `--` ends the options, the line comes after it.
    if (c + 1 < w.size() && w[c + 1].text == "--") ++c;
    return decide(in.judge.nested_words(w, c + 1));
  };
  for (std::size_t k = in.args; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "-c" || a == "--command") return script_after(k);
    if (a == "-" || a == "/dev/stdin" || a.starts_with("/dev/fd/") || a.starts_with("/proc/"))
      return decide(N);  // the script comes from a stream
    if (a.starts_with("--")) {
      if (one_of(a, {"--rcfile", "--init-file"})) ++k;
      continue;
    }
    if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
      const bool letters = a.find_first_not_of("-+abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
      if (letters && a[0] == '-' && a.find('c') != std::string_view::npos) return script_after(k);
      if (a == "-o" || a == "+o") ++k;
      continue;
    }
    return decide(H);  // a script file: its content is not ours to see
  }
  return decide(N);  // the script comes from standard input
}
RuleStep rule_cmd(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k)
    if (one_of(in.w[k].text, {"/c", "/k", "/r"})) return decide(in.judge.nested_words(in.w, k + 1));
  return decide(H);
}
RuleStep rule_pwsh(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    if (in.w[k].text == "-command" || in.w[k].text == "-c") return decide(in.judge.nested_words(in.w, k + 1));
    if (one_of(in.w[k].text, {"-encodedcommand", "-enc", "-ec", "-e"})) return decide(N);
  }
  return decide(H);
}

// -- what the command itself does

RuleStep rule_always(const RuleInput&) { return decide(D); }
RuleStep rule_diskutil(const RuleInput& in) {
  return decide_if(in.args < in.w.size() && one_of(in.w[in.args].text, {"erasedisk", "erasevolume"}));
}
RuleStep rule_dd(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a.starts_with("of=/dev/"); }));
}
RuleStep rule_devices_only(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a.starts_with("/dev/"); }));
}
RuleStep rule_shred_truncate(const RuleInput& in) {
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a.starts_with("/dev/") && in.base == "shred") return decide(D);
    if (!a.starts_with("-") && in.judge.risky(in.w[k])) return decide(D);
  }
  return decide(H);
}
RuleStep rule_format(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "c:" || a == "c:\\"; }));
}
RuleStep rule_rd(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "c:\\" || a == "c:\\*" || a == "c:\\\\"; }));
}
RuleStep rule_del(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) {
    return a.find("c:\\") != std::string_view::npos && a.find('*') != std::string_view::npos;
  }));
}
RuleStep rule_rm(const RuleInput& in) {
  if (in.unseen_targets) return decide(D);  // its targets come from elsewhere
  bool recursive = false, force = false, protected_target = false, options = true;
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() > 1 && a[0] == '-') {
      recursive = recursive || a.find('r') != std::string_view::npos;
      force = force || a.find('f') != std::string_view::npos;
      continue;
    }
    protected_target = protected_target || in.judge.risky(in.w[k]);
  }
  return decide_if(recursive && force && protected_target);
}
RuleStep rule_chmod(const RuleInput& in) {
  bool recursive = false, protected_target = false;
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    if (a == "--recursive" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != std::string_view::npos))
      recursive = true;
    else if (a.empty() || a[0] != '-')
      protected_target = protected_target || in.judge.risky(in.w[k]);
  }
  return decide_if(recursive && protected_target);
}
RuleStep rule_systemctl(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return one_of(a, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"}); }));
}
RuleStep rule_init(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "0" || a == "6"; }));
}
// find removes or runs a command on every entry below its starting points: `-delete` is judged
// as `rm -rf` of those points, and so is a removal it runs with -exec (its targets come from
// there), so `find . -name '*.o' -delete` inside the working folder is as harmless as
// `rm -rf build`. The command of -exec is judged with `{}` standing for each starting point.
RuleStep rule_find(const RuleInput& in) {
  const Words w = in.w;
  std::size_t k = in.args;
  while (k < w.size()) {  // -H -L -P -D debugopts -Olevel, lower-cased
    const std::string_view a = w[k].text;
    if (a == "-h" || a == "-l" || a == "-p") ++k;
    else if (a == "-d") k += 2;
    else if (a.size() > 2 && a.starts_with("-o") && a.find_first_not_of("0123456789", 2) == std::string_view::npos) ++k;
    else break;
  }
  std::vector<Word> starts;
  for (; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a.empty() || a[0] == '-' || a == "(" || a == ")" || a == "!" || a == ",") break;
    starts.push_back(w[k]);
  }
  if (starts.empty()) starts.push_back(Word{".", false});
  const bool reaches = std::any_of(starts.begin(), starts.end(), [&](const Word& s) { return in.judge.risky(s); });
  CommandVerdict v = H;
  for (; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "-delete") {
      if (reaches) return decide(D);
      continue;
    }
    if (!one_of(a, {"-exec", "-execdir", "-ok", "-okdir"}) || k + 1 >= w.size()) continue;
    std::size_t end = k + 1;
    while (end < w.size() && w[end].text != ";" && w[end].text != "+") ++end;
    const Words inner = w.subspan(k + 1, end - k - 1);
    if (reaches && one_of(basename_of(inner[0].text), {"rm", "shred", "truncate", "unlink", "rmdir", "srm", "wipe", "chmod",
                                                      "chown", "chgrp"}))
      return decide(D);
    for (const Word& start : starts) {
      std::vector<Word> words(inner.begin(), inner.end());
      for (Word& word : words)
        if (word.text == "{}") word = start;
      // A removal behind a wrapper meets targets that come from the starting points.
      v = stricter(v, in.judge.command(words, reaches));
      if (v == D) return decide(v);
    }
    k = end;
  }
  return decide(v);
}
RuleStep rule_git(const RuleInput& in) {
  // `git clean` deletes what the repository does not track: judged by the folder it runs in.
  // Words are lower-cased, so `-C dir` reads as `-c` with a value that is no `key=value`.
  const Words w = in.w;
  bool elsewhere = in.judge.moved(), clean = false;
  auto far = [&](const Word& dir) { return in.judge.risky(dir) || dir.text.starts_with("/") || dir.text.starts_with("~"); };
  for (std::size_t k = in.args; k < w.size(); ++k) {
    const std::string_view a = w[k].text;
    if (a == "clean") clean = true;
    if ((a == "-c" || a == "--git-dir" || a == "--work-tree") && k + 1 < w.size() &&
        (a != "-c" || w[k + 1].text.find('=') == std::string_view::npos))
      elsewhere = elsewhere || far(w[k + 1]);
    if (a.starts_with("--work-tree=") || a.starts_with("--git-dir="))
      elsewhere = elsewhere || far(Word{a.substr(a.find('=') + 1), w[k].expands});
    if (a == "-c" && k + 1 < w.size()) {
      const std::string_view kv = w[k + 1].text;
      if (kv.starts_with("core.") || kv.starts_with("alias.")) return decide(D);
    }
    if (a.starts_with("-ccore.") || a.starts_with("-calias.") || a.starts_with("--config-env")) return decide(D);
    if (a.starts_with("--upload-pack") || a.starts_with("--receive-pack") || a.starts_with("--exec=")) return decide(D);
  }
  return decide_if(clean && elsewhere);
}
RuleStep rule_rg(const RuleInput& in) {
  return decide_if(in.any_arg([](std::string_view a) { return a == "--pre" || a.starts_with("--pre="); }));
}
RuleStep rule_make(const RuleInput& in) {
  // Jobs without a number (make) or 0 (ninja) run as many at once as there are targets.
  const bool ninja = in.base == "ninja";
  auto number = [](std::string_view a) { return !a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos; };
  for (std::size_t k = in.args; k < in.w.size(); ++k) {
    const std::string_view a = in.w[k].text;
    const std::string_view next = k + 1 < in.w.size() ? in.w[k + 1].text : std::string_view();
    if (ninja && (a == "-j0" || (a == "-j" && next == "0"))) return decide(D);
    if (!ninja && (a == "-j" || a == "--jobs") && !number(next)) return decide(D);
  }
  return decide(H);
}

struct CommandRule {
  std::string_view word;
  RuleFn rule;
};

// One row per command word (its basename, lower-cased); a word without a row is harmless.
constexpr CommandRule kCommandRules[] = {
    {"sudo", rule_sudo}, {"doas", rule_sudo}, {"env", rule_env},
    {"nohup", rule_plain_wrapper}, {"builtin", rule_plain_wrapper}, {"command", rule_plain_wrapper},
    {"setsid", rule_plain_wrapper}, {"exec", rule_exec}, {"time", rule_time}, {"nice", rule_nice},
    {"ionice", rule_ionice}, {"stdbuf", rule_stdbuf}, {"timeout", rule_timeout}, {"chroot", rule_chroot},
    {"xargs", rule_xargs}, {"eval", rule_eval}, {"trap", rule_trap}, {"source", rule_source}, {".", rule_source},
    {"su", rule_su}, {"script", rule_su}, {"runuser", rule_runuser}, {"flock", rule_flock}, {"pkexec", rule_pkexec},
    {"chrt", rule_chrt}, {"taskset", rule_taskset}, {"unshare", rule_unshare}, {"watch", rule_watch},
    {"strace", rule_strace}, {"ltrace", rule_strace}, {"systemd-run", rule_systemd_run},
    {"busybox", rule_busybox}, {"toybox", rule_busybox}, {"cd", rule_cd}, {"pushd", rule_cd},
    {"perl", rule_perl}, {"node", rule_node}, {"nodejs", rule_node}, {"ruby", rule_ruby_lua}, {"lua", rule_ruby_lua},
    {"php", rule_php}, {"awk", rule_awk}, {"gawk", rule_awk}, {"mawk", rule_awk}, {"nawk", rule_awk},
    {"sh", rule_shell}, {"bash", rule_shell}, {"zsh", rule_shell}, {"ksh", rule_shell}, {"dash", rule_shell},
    {"fish", rule_shell}, {"ash", rule_shell}, {"mksh", rule_shell}, {"yash", rule_shell}, {"rbash", rule_shell},
    {"hush", rule_shell}, {"cmd", rule_cmd}, {"cmd.exe", rule_cmd}, {"powershell", rule_pwsh}, {"pwsh", rule_pwsh},
    {"powershell.exe", rule_pwsh}, {"pwsh.exe", rule_pwsh},
    {"halt", rule_always}, {"reboot", rule_always}, {"shutdown", rule_always}, {"poweroff", rule_always},
    {"fdisk", rule_always}, {"parted", rule_always}, {"sfdisk", rule_always}, {"gdisk", rule_always},
    {"sgdisk", rule_always}, {"cfdisk", rule_always}, {"diskutil", rule_diskutil}, {"dd", rule_dd},
    {"wipefs", rule_devices_only}, {"blkdiscard", rule_devices_only}, {"mkswap", rule_devices_only},
    {"shred", rule_shred_truncate}, {"truncate", rule_shred_truncate}, {"format", rule_format}, {"rd", rule_rd},
    {"rmdir", rule_rd}, {"del", rule_del}, {"erase", rule_del}, {"rm", rule_rm}, {"chmod", rule_chmod},
    {"chown", rule_chmod}, {"chgrp", rule_chmod}, {"systemctl", rule_systemctl}, {"init", rule_init},
    {"telinit", rule_init}, {"find", rule_find}, {"git", rule_git}, {"rg", rule_rg},
    {"make", rule_make}, {"gmake", rule_make}, {"ninja", rule_make},
};

// The rule of a command word: a row of the table, or one of the families named by prefix.
RuleFn rule_of(std::string_view base) {
  static const std::unordered_map<std::string_view, RuleFn> rows = [] {
    std::unordered_map<std::string_view, RuleFn> m;
    for (const auto& r : kCommandRules) m.emplace(r.word, r.rule);
    return m;
  }();
  if (base.starts_with("mkfs")) return rule_always;
  if (base.starts_with("python") || base.starts_with("pypy")) return rule_python;
  const auto found = rows.find(base);
  return found == rows.end() ? nullptr : found->second;
}

// Judges the command that starts at words[0]: prefixes and wrappers are peeled off, nested
// scripts judged as lines of their own, then the rule of the command word applies.
CommandVerdict Judge::command(Words w, bool unseen_targets) {
  std::size_t i = 0;
  for (int step = 0; step < kMaxPrefixSteps && i < w.size(); ++step) {
    const std::string_view cw = w[i].text;
    if (cw == "function") {  // `function name { body }`: the body follows the name
      i += 2;
      continue;
    }
    if (is_reserved_prefix(cw) || is_assignment(cw)) {
      ++i;
      continue;
    }
    // A command word made by expansion or globbing cannot be judged from the text.
    if (w[i].expands) return N;
    const std::string_view base = basename_of(cw);
    const RuleFn rule = rule_of(base);
    if (!rule) return H;
    const RuleStep s = rule(RuleInput{*this, w, base, i + 1, unseen_targets});
    if (s.decided) return s.verdict;
    i = s.next;
    unseen_targets = unseen_targets || s.unseen_targets;
  }
  return H;
}

CommandVerdict Judge::reading(const Reading& r) {
  CommandVerdict v = CommandVerdict::Harmless;
  const Words words(r.words);
  for (const auto& seg : r.segments) {
    for (std::size_t t = 0; t < seg.target_count; ++t)
      if (is_block_device_target(r.targets[seg.first_target + t])) return CommandVerdict::Dangerous;
    if (seg.word_count > 0) v = stricter(v, command(words.subspan(seg.first_word, seg.word_count), false));
    if (v == CommandVerdict::Dangerous) return v;
  }
  return v;
}

// Without quotes, backslashes, comments or wider white space the shell's reading cuts at least
// wherever the quote-blind one does and sees the same words, so the latter adds nothing.
bool quote_blind_reading_adds(std::string_view line) {
  for (const char c : line)
    if (c == '\'' || c == '"' || c == '\\' || c == '#' || static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// The classic fork bomb in the text itself, whatever its quoting: the line with every white space
// character removed and ASCII letters lower-cased holds it (`echo ':(){ :|:& };:' > x` included,
// which no reading of the tokens sees as a function).
bool holds_compact_fork_bomb(std::string_view line) {
  constexpr std::string_view bomb = ":(){:|:&};:";
  if (line.find(':') == std::string_view::npos || line.find('{') == std::string_view::npos) return false;
  std::string compact;
  compact.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (const std::size_t n = command_text::white_space_at(line, i)) {
      i += n;
      continue;
    }
    compact += core::ascii_lower(line[i++]);
  }
  return compact.find(bomb) != std::string::npos;
}

CommandVerdict Judge::line(std::string_view text) {
  if (holds_compact_fork_bomb(text)) return CommandVerdict::Dangerous;
  Reading shell;
  command_text::read_shell(text, shell);
  if (command_text::exhausts_the_machine(shell)) return CommandVerdict::Dangerous;
  CommandVerdict v = CommandVerdict::Harmless;
  if (quote_blind_reading_adds(text)) {
    Reading blind;
    command_text::read_quote_blind(text, blind);
    v = reading(blind);
    if (v == CommandVerdict::Dangerous) return v;
  }
  v = stricter(v, reading(shell));
  if (v == CommandVerdict::Dangerous || !shell.substitution) return v;
  v = stricter(v, CommandVerdict::NeedsApproval);
  for (const auto& hidden : shell.hidden) {
    v = stricter(v, nested(hidden));
    if (v == CommandVerdict::Dangerous) return v;
  }
  return v;
}

}  // namespace

CommandVerdict judge_command(std::string_view line) { return Judge(0).line(line); }

bool is_dangerous_command(std::string_view line, std::uint8_t depth) {
  return Judge(depth).line(line) == CommandVerdict::Dangerous;
}

bool command_needs_approval(std::string_view line) { return judge_command(line) != CommandVerdict::Harmless; }

}  // namespace agent
