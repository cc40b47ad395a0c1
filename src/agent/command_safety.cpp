// Command safety: the shell reading of a line, the rules by command word, and allow-list matching.

#include "agent/command_safety.hpp"

#include <algorithm>
#include <array>

#include "core/strings.hpp"

namespace agent {

namespace {

// Nested scripts are followed while the depth is below this; deeper ones cannot be judged.
constexpr std::uint8_t kMaxNestedDepth = 2;
// Wrappers and prefixes peeled off one segment before its command word is found.
constexpr int kMaxPrefixSteps = 32;

// ---- white space (the Unicode White_Space characters, as UTF-8 bytes) ---------------------------

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
  if (rest.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(rest[1]), b2 = static_cast<unsigned char>(rest[2]);
  if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
  if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
  if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  return 0;
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// ---- the shell reading of a line --------------------------------------------------------------

struct Word {
  std::string text;      // quotes and backslashes removed, ASCII lower-cased
  bool quoted = false;   // some part of it was quoted or escaped
  bool expands = false;  // it holds an unquoted `$`, glob character or brace
};

struct Segment {
  std::vector<Word> words;
  std::vector<std::string> redirect_targets;  // lower-cased
};

struct ShellReading {
  std::vector<Segment> segments;
  bool substitution = false;          // $(…), backticks, <(…) or >(…) somewhere
  std::vector<std::string> hidden;    // the command lines inside those substitutions
};

class ShellLexer {
 public:
  explicit ShellLexer(std::string_view line) : s_(line) {}

  ShellReading read() {
    while (i_ < s_.size()) step();
    end_word();
    end_segment();
    return std::move(out_);
  }

 private:
  void step() {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
      end_word();
      ++i_;
      return;
    }
    if (c == '\n' || c == ';' || c == '(' || c == ')') {
      end_word();
      end_segment();
      ++i_;
      return;
    }
    if (c == '|') {
      end_word();
      end_segment();
      i_ += (i_ + 1 < s_.size() && (s_[i_ + 1] == '|' || s_[i_ + 1] == '&')) ? 2 : 1;
      return;
    }
    if (c == '&') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '>') {  // &> and &>> redirect both streams
        end_word();
        i_ += 2;
        if (i_ < s_.size() && s_[i_] == '>') ++i_;
        expect_target_ = true;
        return;
      }
      end_word();
      end_segment();
      i_ += (i_ + 1 < s_.size() && s_[i_ + 1] == '&') ? 2 : 1;
      return;
    }
    if (c == '<' || c == '>') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '(') {  // process substitution
        out_.substitution = true;
        has_word_ = true;
        i_ += 2;
        out_.hidden.emplace_back(take_parenthesised());
        return;
      }
      redirection();
      return;
    }
    if (c == '#' && !has_word_) {  // a comment runs to the end of the line
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      return;
    }
    if (c == '\\') {
      if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {  // line continuation
        i_ += 2;
        return;
      }
      word_.quoted = true;
      has_word_ = true;
      if (i_ + 1 < s_.size()) word_.text += s_[i_ + 1];
      i_ += 2;
      return;
    }
    if (c == '\'') {
      word_.quoted = true;
      has_word_ = true;
      const std::size_t end = s_.find('\'', i_ + 1);
      const std::size_t stop = end == std::string_view::npos ? s_.size() : end;
      word_.text.append(s_.substr(i_ + 1, stop - i_ - 1));
      i_ = stop == s_.size() ? stop : stop + 1;
      return;
    }
    if (c == '"') {
      word_.quoted = true;
      has_word_ = true;
      double_quoted();
      return;
    }
    if (c == '`') {
      backticks();
      return;
    }
    if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      out_.substitution = true;
      has_word_ = true;
      word_.expands = true;
      i_ += 2;
      out_.hidden.emplace_back(take_parenthesised());
      return;
    }
    if (c == '$' || c == '*' || c == '?' || c == '[' || c == '{') word_.expands = true;
    word_.text += c;
    has_word_ = true;
    ++i_;
  }

  void double_quoted() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          word_.text += n;
          i_ += 2;
          continue;
        }
        if (n == '\n') {
          i_ += 2;
          continue;
        }
      }
      if (c == '`') {
        backticks();
        continue;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
        out_.substitution = true;
        word_.expands = true;
        i_ += 2;
        out_.hidden.emplace_back(take_parenthesised());
        continue;
      }
      if (c == '$') word_.expands = true;
      word_.text += c;
      ++i_;
    }
    if (i_ < s_.size()) ++i_;  // the closing quote
  }

  void backticks() {
    out_.substitution = true;
    has_word_ = true;
    word_.expands = true;
    std::string inner;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        inner += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      inner += s_[i_++];
    }
    if (i_ < s_.size()) ++i_;
    out_.hidden.push_back(std::move(inner));
  }

  // The text up to the parenthesis that closes one already opened (quotes respected), which is
  // skipped; the rest of the line when none closes it.
  std::string take_parenthesised() {
    const std::size_t start = i_;
    int depth = 1;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == '\'') {
        const std::size_t end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
        continue;
      }
      if (c == '"') {
        ++i_;
        while (i_ < s_.size() && s_[i_] != '"') i_ += (s_[i_] == '\\') ? 2 : 1;
        ++i_;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) {
        std::string inner(s_.substr(start, i_ - start));
        ++i_;
        return inner;
      }
      ++i_;
    }
    i_ = std::min(i_, s_.size());
    return std::string(s_.substr(start));
  }

  void redirection() {
    // Digits written right before the operator name a descriptor, not a word.
    if (has_word_ && !word_.quoted && !word_.text.empty() &&
        std::all_of(word_.text.begin(), word_.text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      word_ = Word{};
      has_word_ = false;
    } else {
      end_word();
    }
    ++i_;
    while (i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>' || s_[i_] == '|' || s_[i_] == '-')) ++i_;
    if (i_ < s_.size() && s_[i_] == '&') ++i_;  // >&2, <&0: the target is a descriptor
    expect_target_ = true;
  }

  void end_word() {
    if (!has_word_) return;
    ascii_lower_in_place(word_.text);
    // The test command and brace groups are words of their own, not patterns.
    if (word_.text == "[" || word_.text == "[[" || word_.text == "{" || word_.text == "}") word_.expands = false;
    if (expect_target_) {
      seg_.redirect_targets.push_back(std::move(word_.text));
      expect_target_ = false;
    } else {
      seg_.words.push_back(std::move(word_));
    }
    word_ = Word{};
    has_word_ = false;
  }

  void end_segment() {
    expect_target_ = false;
    if (!seg_.words.empty() || !seg_.redirect_targets.empty()) out_.segments.push_back(std::move(seg_));
    seg_ = Segment{};
  }

  std::string_view s_;
  std::size_t i_ = 0;
  Word word_;
  bool has_word_ = false;
  bool expect_target_ = false;
  Segment seg_;
  ShellReading out_;
};

// ---- rules by command word --------------------------------------------------------------------

using Words = std::vector<std::string>;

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
  return one_of(w, {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "case",
                    "esac", "function", "coproc", "[[", "]]"});
}

// Normalises a removal or change target and tells whether it is the root, the home folder or
// a top-level system folder (or everything inside one of them, written with a trailing "*").
bool is_protected_target(std::string_view raw) {
  if (raw.empty()) return false;
  std::vector<std::string_view> parts;
  std::string_view head;  // "", "~", "$home", "${home}"
  std::string_view rest = raw;
  bool absolute = false;
  if (rest.front() == '/') {
    absolute = true;
  } else {
    for (std::string_view h : {"~", "$home", "${home}"}) {
      if (rest == h || (rest.starts_with(h) && rest[h.size()] == '/')) {
        head = h;
        rest.remove_prefix(h.size());
        break;
      }
    }
    if (head.empty()) return false;  // relative: below the working folder
  }
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string_view::npos) next = rest.size();
    std::string_view part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        if (!absolute) return true;  // above the home folder
        continue;                    // ".." at the root stays at the root
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (!parts.empty() && parts.back() == "*") parts.pop_back();  // everything inside
  if (!absolute) return parts.empty();  // the home folder itself, or everything in it
  if (parts.empty()) return true;       // "/" or "/*"
  if (parts.size() != 1) return false;
  return one_of(parts[0], {"bin", "boot", "dev", "etc", "home", "lib", "lib32", "lib64", "libx32", "media", "mnt",
                           "opt", "proc", "root", "run", "sbin", "srv", "sys", "usr", "var"});
}

bool is_block_device_target(std::string_view t) {
  if (!t.starts_with("/dev/")) return false;
  const std::string_view dev = t.substr(5);
  if (one_of(dev, {"null", "zero", "full", "random", "urandom", "tty", "stdin", "stdout", "stderr", "ptmx", "console"}))
    return false;
  return !(dev.starts_with("fd/") || dev.starts_with("pts/") || dev.starts_with("shm/"));
}

struct OptionSpec {
  std::initializer_list<std::string_view> short_with_arg;  // "-u": the next word is its value
  std::initializer_list<std::string_view> long_with_arg;   // "--user": the next word, unless "=value"
};

// Skips the option words of a wrapper from words[i]; stops at "--" (skipped) or the first word
// that is not an option.
std::size_t skip_options(const Words& w, std::size_t i, const OptionSpec& spec) {
  while (i < w.size()) {
    const std::string& a = w[i];
    if (a == "--") return i + 1;
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.starts_with("--")) {
      const bool with_value = a.find('=') == std::string::npos && one_of(a, spec.long_with_arg);
      i += with_value ? 2 : 1;
      continue;
    }
    // A cluster such as "-nu": an option that takes a value takes the rest, or the next word.
    bool takes_next = false;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const std::string flag = std::string("-") + a[k];
      if (one_of(flag, spec.short_with_arg)) {
        takes_next = k + 1 == a.size();
        break;
      }
    }
    i += takes_next ? 2 : 1;
  }
  return i;
}

struct SegmentContext {
  bool unseen_targets = false;  // arguments come from elsewhere (xargs)
};

class Judge {
 public:
  explicit Judge(std::uint8_t depth) : depth_(depth) {}

  CommandVerdict line(std::string_view text);

 private:
  CommandVerdict nested(std::string_view script) {
    if (depth_ >= kMaxNestedDepth) return CommandVerdict::NeedsApproval;
    return Judge(static_cast<std::uint8_t>(depth_ + 1)).line(script);
  }
  CommandVerdict nested_words(const Words& w, std::size_t from) {
    if (from >= w.size()) return CommandVerdict::Harmless;
    std::string script;
    for (std::size_t k = from; k < w.size(); ++k) {
      if (k > from) script += ' ';
      script += w[k];
    }
    return nested(script);
  }
  CommandVerdict segment(const Words& w, const std::vector<bool>& expands, const std::vector<std::string>& redirects);
  CommandVerdict command(const Words& w, std::size_t i, const std::vector<bool>& expands, SegmentContext ctx);

  std::uint8_t depth_;
};

CommandVerdict stricter(CommandVerdict a, CommandVerdict b) { return a > b ? a : b; }

CommandVerdict Judge::segment(const Words& w, const std::vector<bool>& expands, const std::vector<std::string>& redirects) {
  for (const auto& t : redirects)
    if (is_block_device_target(t)) return CommandVerdict::Dangerous;
  if (w.empty()) return CommandVerdict::Harmless;
  return command(w, 0, expands, {});
}

// Judges the command that starts at words[i]: prefixes and wrappers are peeled off, nested
// scripts judged as lines of their own, then the rule of the command word applies. `expands`
// tells, per word, whether the shell would make it by expansion (empty: never).
CommandVerdict Judge::command(const Words& w, std::size_t i, const std::vector<bool>& expands, SegmentContext ctx) {
  const CommandVerdict v = CommandVerdict::Harmless;
  for (int step = 0; step < kMaxPrefixSteps && i < w.size(); ++step) {
    const std::string& cw = w[i];
    if (is_reserved_prefix(cw) || is_assignment(cw)) {
      ++i;
      continue;
    }
    // A command word made by expansion or globbing cannot be judged from the text.
    if (i < expands.size() && expands[i]) return CommandVerdict::NeedsApproval;
    const std::string_view base = basename_of(cw);
    const std::size_t args = i + 1;
    auto any_arg = [&](auto pred) {
      for (std::size_t k = args; k < w.size(); ++k)
        if (pred(std::string_view(w[k]))) return true;
      return false;
    };

    // Wrappers: the command they run is judged in their place.
    if (base == "sudo" || base == "doas") {
      if (args >= w.size()) return v;  // alone it runs nothing
      const std::size_t next = skip_options(w, args, {{"-u", "-g", "-h", "-p", "-c", "-r", "-t", "-d", "-C", "-U", "-D", "-R", "-T"},
                                                      {"--user", "--group", "--host", "--prompt", "--close-from", "--role",
                                                       "--type", "--chdir", "--chroot", "--other-user", "--command-timeout"}});
      // -s and -i run the rest through a shell.
      bool via_shell = false;
      for (std::size_t k = args; k < next; ++k) {
        const std::string_view a = w[k];
        via_shell = via_shell || a == "--shell" || a == "--login" ||
                    (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find_first_of("si") != std::string_view::npos);
      }
      if (via_shell && next < w.size()) return nested_words(w, next);
      i = next;
      continue;
    }
    if (base == "env") {
      std::size_t k = args;
      while (k < w.size()) {
        const std::string& a = w[k];
        if (a == "-s" || a == "--split-string") return k + 1 < w.size() ? nested(w[k + 1]) : v;
        if (a.starts_with("--split-string=")) return nested(std::string_view(a).substr(15));
        if (a.size() > 2 && a.starts_with("-s")) return nested(std::string_view(a).substr(2));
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
      while (k < w.size() && is_assignment(w[k])) ++k;
      i = k;
      continue;
    }
    if (base == "nohup" || base == "builtin") {
      i = skip_options(w, args, {{}, {}});
      continue;
    }
    if (base == "exec") {
      i = skip_options(w, args, {{"-a"}, {}});
      continue;
    }
    if (base == "command") {
      i = skip_options(w, args, {{}, {}});
      continue;
    }
    if (base == "time") {
      i = skip_options(w, args, {{"-f", "-o"}, {"--format", "--output"}});
      continue;
    }
    if (base == "nice") {
      i = skip_options(w, args, {{"-n"}, {"--adjustment"}});
      continue;
    }
    if (base == "setsid") {
      i = skip_options(w, args, {{}, {}});
      continue;
    }
    if (base == "ionice") {
      i = skip_options(w, args, {{"-c", "-n", "-p", "-P", "-u"}, {"--class", "--classdata", "--pid", "--pgid", "--uid"}});
      continue;
    }
    if (base == "stdbuf") {
      i = skip_options(w, args, {{"-i", "-o", "-e"}, {"--input", "--output", "--error"}});
      continue;
    }
    if (base == "timeout") {
      i = skip_options(w, args, {{"-s", "-k"}, {"--signal", "--kill-after"}});
      if (i < w.size()) ++i;  // the duration
      continue;
    }
    if (base == "chroot") {
      i = skip_options(w, args, {{}, {"--userspec", "--groups"}});
      if (i < w.size()) ++i;  // the new root
      continue;
    }
    if (base == "xargs") {
      i = skip_options(w, args, {{"-a", "-d", "-e", "-E", "-i", "-I", "-l", "-L", "-n", "-P", "-s"},
                                 {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args",
                                  "--max-procs", "--max-chars", "--process-slot-var"}});
      ctx.unseen_targets = true;
      continue;
    }
    if (base == "eval") return nested_words(w, args);

    // Nested shells.
    if (one_of(base, {"sh", "bash", "zsh", "ksh", "dash", "fish", "ash", "mksh", "yash", "rbash", "busybox"})) {
      std::size_t k = args;
      if (base == "busybox") {
        if (k >= w.size() || !one_of(w[k], {"sh", "ash", "hush"})) return v;
        ++k;
      }
      bool operand = false;
      for (; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (a == "-c" || a == "--command") return nested_words(w, k + 1);
        if (a.starts_with("--")) {
          if (one_of(a, {"--rcfile", "--init-file"})) ++k;
          continue;
        }
        if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
          const bool letters = a.find_first_not_of("-+abcdefghijklmnopqrstuvwxyz") == std::string::npos;
          if (letters && a[0] == '-' && a.find('c') != std::string::npos) return nested_words(w, k + 1);
          if (a == "-o" || a == "+o" || a == "-O" || a == "+O") ++k;
          continue;
        }
        operand = true;  // a script file: its content is not ours to see
        break;
      }
      return operand ? v : CommandVerdict::NeedsApproval;  // reads its script from standard input
    }
    if (base == "cmd" || base == "cmd.exe") {
      for (std::size_t k = args; k < w.size(); ++k)
        if (one_of(w[k], {"/c", "/k", "/r"})) return nested_words(w, k + 1);
      return v;
    }
    if (one_of(base, {"powershell", "pwsh", "powershell.exe", "pwsh.exe"})) {
      for (std::size_t k = args; k < w.size(); ++k) {
        if (w[k] == "-command" || w[k] == "-c") return nested_words(w, k + 1);
        if (one_of(w[k], {"-encodedcommand", "-enc", "-ec", "-e"})) return CommandVerdict::NeedsApproval;
      }
      return v;
    }

    // The rules by command word.
    if (one_of(base, {"halt", "reboot", "shutdown", "poweroff"})) return CommandVerdict::Dangerous;
    if (base.starts_with("mkfs")) return CommandVerdict::Dangerous;
    if (one_of(base, {"fdisk", "parted", "sfdisk", "gdisk", "sgdisk", "cfdisk"})) return CommandVerdict::Dangerous;
    if (base == "diskutil") {
      if (args < w.size() && one_of(w[args], {"erasedisk", "erasevolume"})) return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "dd") {
      if (any_arg([](std::string_view a) { return a.starts_with("of=/dev/"); })) return CommandVerdict::Dangerous;
      return v;
    }
    if (one_of(base, {"wipefs", "blkdiscard", "mkswap", "shred"})) {
      if (any_arg([](std::string_view a) { return a.starts_with("/dev/"); })) return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "format") {
      if (any_arg([](std::string_view a) { return a == "c:" || a == "c:\\"; })) return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "rd" || base == "rmdir") {
      if (any_arg([](std::string_view a) { return a == "c:\\" || a == "c:\\*" || a == "c:\\\\"; }))
        return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "del" || base == "erase") {
      if (any_arg([](std::string_view a) {
            return a.find("c:\\") != std::string_view::npos && a.find('*') != std::string_view::npos;
          }))
        return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "rm") {
      if (ctx.unseen_targets) return CommandVerdict::Dangerous;
      bool recursive = false, force = false, protected_target = false, options = true;
      for (std::size_t k = args; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (options && a == "--") {
          options = false;
          continue;
        }
        if (options && a.size() > 1 && a[0] == '-') {
          recursive = recursive || a.find('r') != std::string::npos;
          force = force || a.find('f') != std::string::npos;
          continue;
        }
        protected_target = protected_target || is_protected_target(a);
      }
      return recursive && force && protected_target ? CommandVerdict::Dangerous : v;
    }
    if (one_of(base, {"chmod", "chown", "chgrp"})) {
      bool recursive = false, protected_target = false;
      for (std::size_t k = args; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (a == "--recursive" || (a.size() > 1 && a[0] == '-' && a[1] != '-' && a.find('r') != std::string::npos))
          recursive = true;
        else if (a.empty() || a[0] != '-')
          protected_target = protected_target || is_protected_target(a);
      }
      return recursive && protected_target ? CommandVerdict::Dangerous : v;
    }
    if (base == "systemctl") {
      if (any_arg([](std::string_view a) { return one_of(a, {"poweroff", "reboot", "halt", "kexec", "soft-reboot"}); }))
        return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "init" || base == "telinit") {
      if (any_arg([](std::string_view a) { return a == "0" || a == "6"; })) return CommandVerdict::Dangerous;
      return v;
    }
    if (base == "find") {
      for (std::size_t k = args; k < w.size(); ++k) {
        const std::string& a = w[k];
        if (a == "-delete") return CommandVerdict::Dangerous;
        if (one_of(a, {"-exec", "-execdir", "-ok", "-okdir"}) && k + 1 < w.size()) {
          if (basename_of(w[k + 1]) == "rm") return CommandVerdict::Dangerous;
          Words sub;
          for (std::size_t j = k + 1; j < w.size() && w[j] != ";" && w[j] != "+"; ++j) sub.push_back(w[j]);
          if (const CommandVerdict sv = command(sub, 0, {}, {}); sv != CommandVerdict::Harmless) return sv;
        }
      }
      return v;
    }
    if (base == "git") {
      for (std::size_t k = args; k < w.size(); ++k) {
        const std::string_view a = w[k];
        if (a == "-c" && k + 1 < w.size()) {
          const std::string_view kv = w[k + 1];
          if (kv.starts_with("core.") || kv.starts_with("alias.")) return CommandVerdict::Dangerous;
        }
        if (a.starts_with("-ccore.") || a.starts_with("-calias.") || a.starts_with("--config-env"))
          return CommandVerdict::Dangerous;
        if (a.starts_with("--upload-pack") || a.starts_with("--receive-pack") || a.starts_with("--exec="))
          return CommandVerdict::Dangerous;
      }
      return v;
    }
    if (base == "rg") {
      if (any_arg([](std::string_view a) { return a == "--pre" || a.starts_with("--pre="); }))
        return CommandVerdict::Dangerous;
      return v;
    }
    return v;
  }
  return v;
}

// The quote-blind reading of a line (separators cut even inside quotes).
Words naive_words(std::string_view segment) { return split_command_words(segment); }

bool is_fork_bomb(std::string_view line) {
  std::string compact;
  compact.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = white_space_at(line, i)) {
      i += n;
      continue;
    }
    char c = line[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    compact += c;
  }
  return compact.find(":(){:|:&};:") != std::string::npos;
}

CommandVerdict Judge::line(std::string_view text) {
  if (is_fork_bomb(text)) return CommandVerdict::Dangerous;
  CommandVerdict v = CommandVerdict::Harmless;
  // Quote-blind: a separator inside quotes still cuts.
  for (const auto& seg : split_command_segments(text)) {
    v = stricter(v, segment(naive_words(seg), {}, {}));
    if (v == CommandVerdict::Dangerous) return v;
  }
  // As the shell reads it.
  ShellReading r = ShellLexer(text).read();
  for (const auto& seg : r.segments) {
    Words words;
    std::vector<bool> expands;
    words.reserve(seg.words.size());
    expands.reserve(seg.words.size());
    for (const auto& w : seg.words) {
      words.push_back(w.text);
      expands.push_back(w.expands);
    }
    v = stricter(v, segment(words, expands, seg.redirect_targets));
    if (v == CommandVerdict::Dangerous) return v;
  }
  if (r.substitution) {
    v = stricter(v, CommandVerdict::NeedsApproval);
    for (const auto& hidden : r.hidden) {
      v = stricter(v, nested(hidden));
      if (v == CommandVerdict::Dangerous) return v;
    }
  }
  return v;
}

// Wildcard match over the whole text: `?` one byte-character, `*` any run (with backtracking to
// the last star).
bool wildcard_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      // A "?" takes one whole UTF-8 character.
      if (pattern[p] == '?' && pattern[p] != text[t]) {
        ++t;
        while (t < text.size() && (static_cast<unsigned char>(text[t]) & 0xC0) == 0x80) ++t;
      } else {
        ++t;
      }
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> split_command_segments(std::string_view line) {
  std::vector<std::string> out;
  std::string piece;
  auto flush = [&] {
    // Trim and fold inner white space runs into one space.
    std::string seg;
    bool pending_space = false;
    for (std::size_t i = 0; i < piece.size();) {
      if (std::size_t n = white_space_at(piece, i)) {
        pending_space = !seg.empty();
        i += n;
        continue;
      }
      if (pending_space) seg += ' ';
      pending_space = false;
      seg += piece[i++];
    }
    if (!seg.empty()) out.push_back(std::move(seg));
    piece.clear();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ';' || c == '\n' || c == '|') {
      flush();
      continue;
    }
    if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
      flush();
      ++i;
      continue;
    }
    piece += c;
  }
  flush();
  return out;
}

std::vector<std::string> split_command_words(std::string_view segment) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < segment.size()) {
    if (std::size_t n = white_space_at(segment, i)) {
      i += n;
      continue;
    }
    std::size_t j = i;
    while (j < segment.size() && white_space_at(segment, j) == 0) ++j;
    std::string_view w = segment.substr(i, j - i);
    i = j;
    while (!w.empty() && w.front() == '"') w.remove_prefix(1);
    while (!w.empty() && w.back() == '"') w.remove_suffix(1);
    while (!w.empty() && w.front() == '\'') w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'') w.remove_suffix(1);
    if (w.empty()) continue;
    std::string word(w);
    ascii_lower_in_place(word);
    out.push_back(std::move(word));
  }
  return out;
}

CommandVerdict judge_command(std::string_view line) { return Judge(0).line(line); }

bool is_dangerous_command(std::string_view line, std::uint8_t depth) {
  return Judge(depth).line(line) == CommandVerdict::Dangerous;
}

bool command_needs_approval(std::string_view line) { return judge_command(line) != CommandVerdict::Harmless; }

bool command_matches_pattern(std::string_view line, std::string_view pattern) {
  if (split_command_segments(line).size() != 1) return false;
  const ShellReading r = ShellLexer(line).read();
  if (r.segments.size() != 1 || r.substitution) return false;
  if (pattern.find_first_of("*?") != std::string_view::npos) return wildcard_match(line, pattern);
  if (!line.starts_with(pattern)) return false;
  if (line.size() == pattern.size()) return true;
  const std::string_view rest = line.substr(pattern.size());
  return white_space_at(rest, 0) > 0 || rest[0] == '&' || rest[0] == '|' || rest[0] == ';';
}

std::optional<std::string> find_matching_allowed_command(std::span<const std::string> patterns, std::size_t& cursor,
                                                         std::string_view line) {
  while (cursor < patterns.size()) {
    const std::string& p = patterns[cursor++];
    if (command_matches_pattern(line, p)) return p;
  }
  return std::nullopt;
}

}  // namespace agent
