// grep_files over ripgrep (GNU grep when rg cannot be started) and glob_files with its matcher.

#include "agent/search_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <type_traits>

#include "agent/fs_read_tools.hpp"
#include "agent/local_grep.hpp"
#include "agent/tree_walk.hpp"
#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/checked_dirs.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

namespace fs = std::filesystem;

namespace {

fs::path default_search_root(const core::Json& args, const ToolExecutionContext& ctx) {
  if (const core::Json* p = args.is_object() ? args.find("path") : nullptr; p && p->is_string())
    return resolve_user_path(p->as_string(), ctx.working_dir);
  if (ctx.working_dir) return *ctx.working_dir;
  if (const fs::path home = core::home_dir(); !home.empty()) return home;
  return ".";
}

bool flag_arg(const core::Json& args, std::string_view key) {
  const core::Json* v = args.is_object() ? args.find(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// The lines of captured output; a stream cut by the capture limit loses its partial last line.
std::vector<std::string_view> output_lines(const core::CapturedStream& s) {
  std::string_view text = s.head;
  if (!s.whole) {
    const auto nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  return split_text_lines(text);
}

// The result lines of a search. With `hidden` folders (protected roots inside the searched
// one) the program was asked to end each path with a NUL, so paths are read exactly and the
// lines under those folders are dropped; the lines are then written as without the NUL.
std::vector<std::string> result_lines(const core::CapturedStream& s, bool include_content, const std::vector<fs::path>& hidden) {
  std::vector<std::string> out;
  if (hidden.empty()) {
    for (auto l : output_lines(s)) out.emplace_back(l);
    return out;
  }
  std::string_view text = s.head;
  if (!s.whole) text = text.substr(0, text.rfind(include_content ? '\n' : '\0') + 1);
  auto shown = [&](std::string_view path) { return !file_manager::path_within_roots(fs::path(std::string(path)), hidden); };
  if (include_content) {
    for (auto line : split_text_lines(text)) {
      const auto nul = line.find('\0');
      if (nul == std::string_view::npos) continue;
      if (shown(line.substr(0, nul))) out.push_back(std::string(line.substr(0, nul)) + ":" + std::string(line.substr(nul + 1)));
    }
  } else {
    for (const auto& path : core::split(text, std::string_view("\0", 1)))
      if (!path.empty() && shown(path)) out.push_back(path);
  }
  return out;
}

// Enough for 500 result lines many times over, and a bound on memory whatever the tree holds.
constexpr core::CaptureLimits kSearchStdout{32u << 20, 32u << 20, 0};
constexpr std::chrono::seconds kSearchLimit{15};

// The checked root of a search opened without following a link: the folder itself, or for a
// file an O_PATH descriptor of it opened relative to its checked folder.
core::Result<file_manager::DirFd> open_search_root(const fs::path& canon) {
  struct stat st{};
  if (::lstat(canon.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return file_manager::open_checked_dir(canon, false);
  ZV_TRY(parent, file_manager::open_checked_dir(canon.parent_path(), false));
  const int fd = ::openat(parent->get(), canon.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::fail(core::errno_text(errno));
  file_manager::DirFd file(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail(fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", core::path_display_string(canon)));
  return file;
}

// The search program run as a caller of the tool would run it, or, where bubblewrap can start,
// inside a sandbox holding only the checked root (bound from `root`, its descriptor) at its own
// path: the program walks the tree by name, and a folder swapped for a link while it does then
// leads nowhere outside the root.
struct SearchRun {
  const fs::path& canon;
  const file_manager::DirFd* root;  // none: the sandbox cannot start here
  const std::vector<fs::path>& hidden;

  core::Result<core::ProcessOutput> operator()(std::string_view name, const std::vector<std::string>& args,
                                         const CancelFlag& cancel) const {
    const auto program = core::find_program_in_path(name);
    if (!program)
      return core::fail(fmt::format("启动命令失败: {}", core::errno_text(ENOENT)), core::ErrorKind::command_start_failed);
    core::PreparedProcess p;
    if (root) {
      p.program = sandbox::command_sandbox_program();
      std::vector<fs::path> masked;
      for (const auto& h : hidden)
        if (struct stat st{}; ::lstat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) masked.push_back(h);
      p.args = sandbox::search_sandbox_args(*program, canon, masked);
      p.args.push_back(program->string());
      p.contained = true;
      p.passed_fd = root->get();
    } else {
      p.program = program->string();
    }
    p.args.insert(p.args.end(), args.begin(), args.end());
    ZV_TRY(out, core::run_process_captured(p, kSearchLimit, [&] { return is_cancelled(cancel); }, kSearchStdout));
    // bubblewrap's own failure (exit 1, like "no match") must not read as an empty result.
    if (root && out->exit_code != 0 && out->stderr_stream.head.starts_with("bwrap: "))
      return core::fail(fmt::format("搜索沙箱无法启动: {}", core::trim(out->stderr_stream.head)));
    return out;
  }
};

// Whether every line rg wrote to its error stream names a file it could not read
// ("PATH: Permission denied (os error 13)"): nothing else went wrong.
bool only_unreadable_files(std::string_view err) {
  if (err.empty()) return false;
  for (std::string_view line : split_text_lines(err)) {
    if (line.empty()) continue;
    const std::size_t at = line.rfind(" (os error ");
    if (at == std::string_view::npos || !line.ends_with(')') || line.find(": ") == std::string_view::npos) return false;
    const std::string_view code = line.substr(at + 11, line.size() - at - 12);
    if (code.empty() || code.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return true;
}

// What a grep_files call asks, read from its arguments.
struct GrepQuery {
  std::string pattern;
  std::optional<std::string> glob;
  bool include_content = false;
  bool case_insensitive = false;
  std::size_t max_results = 100;
};

GrepQuery read_grep_query(const core::Json& args, std::string pattern) {
  GrepQuery q;
  q.pattern = std::move(pattern);
  if (const core::Json* g = args.is_object() ? args.find("glob") : nullptr; g && g->is_string()) q.glob = g->as_string();
  q.include_content = flag_arg(args, "include_content");
  q.case_insensitive = flag_arg(args, "case_insensitive");
  if (const core::Json* m = args.is_object() ? args.find("max_results") : nullptr; m && m->type() == core::Json::Type::UInt)
    q.max_results = static_cast<std::size_t>(std::min<std::uint64_t>(m->as_uint(), 500));
  return q;
}

// The root a search may read, checked as given and judged again as resolved (a link swapped in
// after the first check would resolve elsewhere): the canonical root and whether it is a folder,
// or the failure's text.
struct SearchRoot {
  fs::path canon;
  bool is_dir = false;
};

std::expected<SearchRoot, std::string> checked_search_root(const fs::path& root, const ToolExecutionContext& ctx) {
  const auto allowed = [&](const fs::path& p) -> core::Status {
    ZV_TRY(real, file_manager::canonicalize_path_or_ancestor(p));
    return decide_tool_path_access(*real, ctx, file_manager::RuntimeRootAccess::Read);
  };
  if (auto access = allowed(root); !access) return std::unexpected(access.error().message);
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(fmt::format("搜索路径不存在: {}", core::path_display_string(root)));
  auto canon = file_manager::canonicalize_path_or_ancestor(root);
  if (!canon) return std::unexpected(canon.error().message);
  if (auto access = decide_tool_path_access(*canon, ctx, file_manager::RuntimeRootAccess::Read); !access)
    return std::unexpected(access.error().message);
  return SearchRoot{std::move(*canon), S_ISDIR(st.st_mode)};
}

// Protected folders below the root: searched by the program but never shown.
std::vector<fs::path> hidden_below(const fs::path& canon) {
  std::vector<fs::path> guarded = file_manager::builtin_protected_roots();
  if (auto roots = file_manager::load_effective_file_roots())
    guarded.insert(guarded.end(), roots->protected_roots.begin(), roots->protected_roots.end());
  std::vector<fs::path> hidden;
  for (const auto& p : guarded)
    if (file_manager::path_within_roots(p, {canon})) hidden.push_back(p);
  return hidden;
}

std::string no_match_text(const GrepQuery& q) { return fmt::format("未找到匹配 \"{}\" 的内容", q.pattern); }

// The answer from rg's lines (or the search in the program's): the first max_results, then the count.
ToolResult rg_answer(const GrepQuery& q, const std::vector<std::string>& lines) {
  if (lines.empty()) return tool_text_result(no_match_text(q));
  const std::size_t n = lines.size();
  const std::size_t shown = std::min(q.max_results, n);
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    out += lines[i];
    out += '\n';
  }
  out += q.max_results < n ? fmt::format("\n[结果已截断，共 {} 条匹配，显示前 {} 条]", n, q.max_results)
                           : fmt::format("\n共 {} 条匹配", n);
  return tool_text_result(std::move(out));
}

// rg's own answer given by this program (local_grep.hpp says when it can), without a process and
// its sandbox; none where it cannot.
std::optional<ToolResult> answer_in_program(const GrepQuery& q, const fs::path& canon, const std::vector<fs::path>& hidden,
                                            const ToolExecutionContext& ctx) {
  LocalGrepRequest request;
  request.pattern = q.pattern;
  request.glob = q.glob;
  request.include_content = q.include_content;
  request.case_insensitive = q.case_insensitive;
  request.root = canon;
  request.closed = hidden;
  request.cancel = ctx.cancel_flag;
  request.limit = kSearchLimit;
  request.output_max = kSearchStdout.whole_max;
  auto local = local_grep(request);
  if (!local) return tool_result_failure(fmt::format("grep 执行失败: {}", local.error().message));
  if (!*local) return std::nullopt;
  std::vector<std::string> lines;
  for (auto l : split_text_lines((*local)->text)) lines.emplace_back(l);
  return rg_answer(q, lines);
}

std::vector<std::string> rg_args(const GrepQuery& q, const fs::path& canon, bool hidden) {
  std::vector<std::string> rg = {"--no-heading", "--color=never"};
  if (q.include_content) {
    rg.insert(rg.end(), {"--line-number", "--max-count=5", "--max-columns=200", "--max-columns-preview"});
  } else {
    rg.push_back("--files-with-matches");
  }
  if (q.case_insensitive) rg.push_back("-i");
  if (hidden) rg.push_back("--null");
  if (q.glob) rg.insert(rg.end(), {"--glob", *q.glob});
  rg.insert(rg.end(), {"--max-filesize=1M", "--", q.pattern, canon.string()});
  return rg;
}

// rg ends with 2 as well when it only could not read some files (it searched the others): their
// matches stand, and without any it found nothing, as the search in the program gives it. Any
// other error of rg's (a pattern it refuses) is the answer.
ToolResult answer_of_rg(const GrepQuery& q, const core::ProcessOutput& ran, const std::vector<fs::path>& hidden) {
  if (ran.exit_code == 2 && !(ran.stdout_stream.total_bytes > 0 || only_unreadable_files(ran.stderr_stream.head))) {
    const std::string& err = ran.stderr_stream.head;
    return tool_result_failure(err.empty() ? "grep 执行出错" : std::string(core::utf8_cut(err, 500)));
  }
  if (ran.exit_code != 0 && ran.stdout_stream.total_bytes == 0) return tool_text_result(no_match_text(q));
  return rg_answer(q, result_lines(ran.stdout_stream, q.include_content, hidden));
}

// Where rg is not installed: GNU grep, recursive without following links met on the way.
std::vector<std::string> fallback_grep_args(const GrepQuery& q, const fs::path& canon, bool hidden) {
  std::vector<std::string> grep = {"-r", "-I", "-E", q.include_content ? "-n" : "-l"};
  if (q.case_insensitive) grep.push_back("-i");
  if (hidden) grep.push_back("-Z");
  if (q.glob) grep.push_back("--include=" + *q.glob);
  grep.insert(grep.end(), {"--", q.pattern, canon.string()});
  return grep;
}

// grep's answer keeps its own form: the lines joined, the cut's note only when cut.
ToolResult answer_of_fallback(const GrepQuery& q, const core::ProcessOutput& ran, const std::vector<fs::path>& hidden) {
  const auto lines = result_lines(ran.stdout_stream, q.include_content, hidden);
  if (lines.empty()) return tool_text_result(no_match_text(q));
  const std::size_t n = lines.size();
  std::vector<std::string> shown(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(q.max_results, n)));
  std::string out = core::join(shown, "\n");
  if (q.max_results < n) out += fmt::format("\n\n[结果已截断，共 {} 条匹配，显示前 {} 条]", n, q.max_results);
  return tool_text_result(std::move(out));
}

}  // namespace

ToolResult grep_files_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto pattern = required_string_arg(args, "pattern");
  if (!pattern) return pattern.error();
  auto root = checked_search_root(default_search_root(args, ctx), ctx);
  if (!root) return tool_result_failure(std::move(root.error()));
  const fs::path& canon = root->canon;
  const GrepQuery q = read_grep_query(args, std::move(*pattern));
  const std::vector<fs::path> hidden = hidden_below(canon);

  // Only where rg would run: without it the fallback stays the one the user has.
  if (root->is_dir && core::find_program_in_path("rg")) {
    if (auto answer = answer_in_program(q, canon, hidden, ctx)) return std::move(*answer);
  }

  // Opened now, just after the check: the search reads what this descriptor holds.
  auto opened = open_search_root(canon);
  if (!opened) return tool_result_failure(fmt::format("grep 执行失败: {}", opened.error().message));
  const SearchRun run{canon, sandbox::command_sandbox_available() ? &*opened : nullptr, hidden};

  auto ran = run("rg", rg_args(q, canon, !hidden.empty()), ctx.cancel_flag);
  if (ran) return answer_of_rg(q, *ran, hidden);
  if (!ran.error().is_command_start_failed())
    return tool_result_failure(fmt::format("grep 执行失败: {}", ran.error().message));

  auto fallback = run("grep", fallback_grep_args(q, canon, !hidden.empty()), ctx.cancel_flag);
  if (!fallback) return tool_result_failure(fmt::format("搜索失败（rg 和 grep/findstr 均不可用）: {}", fallback.error().message));
  return answer_of_fallback(q, *fallback, hidden);
}

// ---- glob ------------------------------------------------------------------------------------

namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xDC00 + b);  // a lone surrogate: never equal to a real character
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool token_matches(const GlobPattern::Token& t, char32_t c) {
  switch (t.kind) {
    case GlobPattern::Token::Char: return t.c == c;
    case GlobPattern::Token::Any: return true;
    case GlobPattern::Token::Class: {
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) in = true;
      return in != t.negated;
    }
    case GlobPattern::Token::Star: break;
  }
  return false;
}

// Classic wildcard matching with one backtrack point: linear in practice, never exponential.
// `name` holds code points: the decoded name, or an ASCII name's bytes as they are.
template <class Text>
bool tokens_match(const std::vector<GlobPattern::Token>& tokens, const Text& name) {
  std::size_t t = 0, n = 0, star = std::string::npos, star_n = 0;
  while (n < name.size()) {
    const auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<typename Text::value_type>>(name[n]));
    if (t < tokens.size() && tokens[t].kind == GlobPattern::Token::Star) {
      star = t++;
      star_n = n;
    } else if (t < tokens.size() && token_matches(tokens[t], c)) {
      ++t;
      ++n;
    } else if (star != std::string::npos) {
      t = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobPattern::Token::Star) ++t;
  return t == tokens.size();
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

GlobPattern::Token make_token(GlobPattern::Token::Kind kind, char32_t c = 0) {
  GlobPattern::Token t;
  t.kind = kind;
  t.c = c;
  return t;
}

core::Error syntax_error(std::size_t pos, std::string_view msg) {
  return core::Error(fmt::format("Pattern syntax error near position {}: {}", pos, msg), core::ErrorKind::syntax);
}

}  // namespace

core::Result<GlobPattern> GlobPattern::parse(std::string_view pattern) {
  GlobPattern g;
  g.absolute_ = pattern.starts_with('/');
  // Split into components, remembering where each starts (in characters) for error positions.
  struct Piece {
    std::string text;
    std::size_t pos;
  };
  std::vector<Piece> pieces;
  {
    std::size_t start = 0, chars = 0, piece_chars = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
      if (i == pattern.size() || pattern[i] == '/') {
        if (i > start) pieces.push_back({std::string(pattern.substr(start, i - start)), piece_chars});
        start = i + 1;
        if (i < pattern.size()) ++chars;
        piece_chars = chars;
        continue;
      }
      if ((static_cast<unsigned char>(pattern[i]) & 0xC0) != 0x80) ++chars;
    }
  }
  auto has_wildcard = [](const std::string& s) { return s.find_first_of("*?[") != std::string::npos; };
  std::size_t first_wild = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (has_wildcard(pieces[i].text)) {
      first_wild = i;
      break;
    }
  // Without a wildcard the last name is still matched, against its folder.
  if (first_wild == pieces.size() && !pieces.empty()) first_wild = pieces.size() - 1;
  std::vector<std::string> prefix_parts;
  for (std::size_t i = 0; i < first_wild; ++i) prefix_parts.push_back(pieces[i].text);
  g.prefix_ = (g.absolute_ ? "/" : "") + core::join(prefix_parts, "/");
  if (g.prefix_.empty()) g.prefix_ = ".";

  for (std::size_t i = first_wild; i < pieces.size(); ++i) {
    const std::string& text = pieces[i].text;
    if (text == ".") continue;
    if (text == "..")
      return std::unexpected(core::Error("Glob 模式不能在通配符之后使用 ..，请改为指定搜索目录 path", core::ErrorKind::dotdot));
    Component c;
    c.text = text;
    if (text == "**") {
      c.recursive = true;
      c.literal = false;
      g.comps_.push_back(std::move(c));
      continue;
    }
    const std::u32string cps = decode(text);
    for (std::size_t k = 0; k < cps.size(); ++k) {
      const std::size_t pos = pieces[i].pos + k;
      const char32_t ch = cps[k];
      if (ch == '*') {
        if (k + 1 < cps.size() && cps[k + 1] == '*') {
          if (k + 2 < cps.size() && cps[k + 2] == '*') return std::unexpected(syntax_error(pos + 2, "wildcards are either regular `*` or recursive `**`"));
          return std::unexpected(syntax_error(pos, "recursive wildcards must form a single path component"));
        }
        c.tokens.push_back(make_token(Token::Star));
        c.literal = false;
      } else if (ch == '?') {
        c.tokens.push_back(make_token(Token::Any));
        c.literal = false;
      } else if (ch == '[') {
        Token t = make_token(Token::Class);
        std::size_t j = k + 1;
        if (j < cps.size() && cps[j] == '!') {
          t.negated = true;
          ++j;
        }
        // A "]" right after the opening is a member, not the end.
        const std::size_t first = j;
        bool closed = false;
        while (j < cps.size()) {
          if (cps[j] == ']' && j > first) {
            closed = true;
            break;
          }
          if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
            if (cps[j + 2] < cps[j]) return std::unexpected(syntax_error(pos, "invalid range pattern"));
            t.ranges.emplace_back(cps[j], cps[j + 2]);
            j += 3;
          } else {
            t.ranges.emplace_back(cps[j], cps[j]);
            ++j;
          }
        }
        if (!closed) return std::unexpected(syntax_error(pos, "invalid range pattern"));
        c.tokens.push_back(std::move(t));
        c.literal = false;
        k = j;
      } else if (ch == ']') {
        return std::unexpected(syntax_error(pos, "invalid range pattern"));
      } else {
        c.tokens.push_back(make_token(Token::Char, ch));
      }
    }
    g.comps_.push_back(std::move(c));
  }
  return g;
}

bool GlobPattern::component_matches(std::size_t i, std::string_view name) const {
  const Component& c = comps_[i];
  if (c.literal) return name == c.text;
  // Most names are ASCII: their bytes are their code points, with nothing to decode.
  if (is_ascii(name)) return tokens_match(c.tokens, name);
  return tokens_match(c.tokens, decode(name));
}

namespace {

// What every task of one glob walk shares.
struct GlobWalkShared {
  const GlobPattern& g;
  fs::path start;
  std::string prefix;             // the literal prefix as written, without trailing "/"
  std::vector<std::string> closed;  // protected folders below the start, as paths below it
  const std::function<bool(const fs::path&)>& keep_link;

  bool is_closed(std::string_view rel) const {
    for (const auto& c : closed)
      if (rel.starts_with(c) && (rel.size() == c.size() || rel[c.size()] == '/')) return true;
    return false;
  }
};

using GlobWalk = OrderedWalk<GlobMatch>;
using SharedDir = std::shared_ptr<const core::UniqueFd>;

// Matches component i in one folder: the start (opened from its checked path), or `name` in
// the folder `parent`, opened relative to it without following a link, so a folder swapped for a
// link during the walk is never entered and nothing outside the start is read.
class GlobTask final : public GlobWalk::Task {
 public:
  GlobTask(const GlobWalkShared& w, SharedDir parent, std::string name, std::string rel, std::size_t i)
      : w_(w), parent_(std::move(parent)), name_(std::move(name)), rel_(std::move(rel)), i_(i) {}

  void run(GlobWalk::Out& out) override {
    int fd = -1;
    if (parent_) {
      fd = ::openat(parent_->get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else if (auto root = file_manager::open_checked_dir(w_.start, false)) {
      fd = ::dup(root->get());  // the checked descriptor, owned here from now on
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    parent_.reset();
    if (fd < 0) return;  // unreadable folders, and folders swapped for a link, are skipped
    const SharedDir dir = std::make_shared<const core::UniqueFd>(fd);
    if (!w_.g.is_recursive(i_) && w_.g.is_literal(i_)) {
      // A literal name needs no listing.
      const std::string& name = w_.g.text(i_);
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      if (i_ + 1 == w_.g.size()) emit(out, *dir, name, S_ISLNK(st.st_mode));
      else if (S_ISDIR(st.st_mode)) descend(out, dir, name, i_ + 1);
      return;
    }
    auto listing = Listing::read(fd);
    if (!listing) return;
    match(out, dir, i_, *listing);
  }

 private:
  void emit(GlobWalk::Out& out, const core::UniqueFd& dir, std::string_view name, bool link) {
    const std::string rel = join_rel(rel_, name);
    // Below the checked start by its own names, a match is allowed unless it is a protected
    // path; only a link is judged by where it leads.
    if (w_.is_closed(rel)) return;
    if (link && !w_.keep_link(w_.start / rel)) return;
    struct stat st{};
    std::chrono::system_clock::time_point t{};
    if (::fstatat(dir.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string shown = w_.prefix;
    if (shown != "/") shown += '/';
    shown += rel;
    out.result({std::move(shown), t});
  }

  void descend(GlobWalk::Out& out, const SharedDir& dir, std::string_view name, std::size_t i) {
    std::string below = join_rel(rel_, name);
    if (!w_.closed.empty() && w_.is_closed(below)) return;
    out.task(std::make_unique<GlobTask>(w_, dir, std::string(name), std::move(below), i));
  }

  // Matches component i against one listing. A "**" that is not last matches no folder first:
  // what follows it is matched against the same listing, which is read once.
  void match(GlobWalk::Out& out, const SharedDir& dir, std::size_t i, const Listing& listing) {
    const bool last = i + 1 == w_.g.size();
    if (w_.g.is_recursive(i)) {
      if (!last) match(out, dir, i + 1, listing);
      for (const auto& e : listing.entries()) {
        if (out.stopping()) return;
        if (last) emit(out, *dir, e.view(), e.type == DT_LNK);  // a trailing "**" lists everything below
        if (e.is_dir()) descend(out, dir, e.view(), i);
      }
      return;
    }
    for (const auto& e : listing.entries()) {
      if (out.stopping()) return;
      if (!w_.g.component_matches(i, e.view())) continue;
      if (last) emit(out, *dir, e.view(), e.type == DT_LNK);
      else if (e.is_dir()) descend(out, dir, e.view(), i + 1);
    }
  }

  const GlobWalkShared& w_;
  SharedDir parent_;
  std::string name_;
  std::string rel_;
  std::size_t i_;
};

constexpr std::size_t kGlobGather = 401;
constexpr std::size_t kGlobShown = 200;

}  // namespace

std::vector<GlobMatch> glob_walk(const GlobPattern& pattern, const fs::path& start, std::size_t limit,
                                 const std::function<bool(const fs::path&)>& keep_link, const CancelFlag& cancel,
                                 const std::vector<fs::path>& closed) {
  if (pattern.size() == 0 || limit == 0) return {};
  GlobWalkShared shared{pattern, start, pattern.literal_prefix(), {}, keep_link};
  while (shared.prefix.size() > 1 && shared.prefix.back() == '/') shared.prefix.pop_back();
  for (const auto& c : closed)
    if (file_manager::path_within_roots(c, {start})) shared.closed.push_back(c.lexically_relative(start).generic_string());
  std::vector<GlobMatch> out;
  GlobWalk walk(cancel);
  walk.run(std::make_unique<GlobTask>(shared, nullptr, std::string(), std::string(), 0), [&](GlobMatch& m) {
    out.push_back(std::move(m));
    return out.size() < limit;
  });
  return out;
}

ToolResult glob_files_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto pattern = required_string_arg(args, "pattern");
  if (!pattern) return pattern.error();
  const fs::path base = default_search_root(args, ctx);
  if (auto access = check_tool_path_access(base); !access) return tool_result_failure(access.error().message);
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) return tool_result_failure(fmt::format("目录不存在: {}", core::path_display_string(base)));
  std::string full;
  if (pattern->starts_with("/") || pattern->starts_with("./")) {
    full = *pattern;
  } else {
    std::string b = core::path_display_string(base);
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    full = b == "/" ? "/" + *pattern : b + "/" + *pattern;
  }
  auto parsed = GlobPattern::parse(full);
  if (!parsed) {
    if (parsed.error().is_dotdot()) return tool_result_failure(parsed.error().message);
    return tool_result_failure(fmt::format("Glob 模式解析失败: {}", parsed.error().message));
  }
  // Matching starts in the folder the literal prefix names: judged, and walked, canonically.
  auto start = file_manager::canonicalize_path_or_ancestor(fs::path(parsed->literal_prefix()));
  if (!start) return tool_result_failure(start.error().message);
  if (auto access = check_tool_path_access(*start); !access) return tool_result_failure(access.error().message);
  // A link is judged where it leads, as any path the tools are given.
  auto keep_link = [](const fs::path& p) {
    auto d = file_manager::check_path_access(p);
    return d && d->kind == file_manager::FileAccessDecision::Kind::Allowed;
  };
  // Protected folders below the start are not even read.
  std::vector<fs::path> closed = file_manager::builtin_protected_roots();
  if (auto roots = file_manager::load_effective_file_roots())
    closed.insert(closed.end(), roots->protected_roots.begin(), roots->protected_roots.end());
  std::erase_if(closed, [&](const fs::path& p) { return !file_manager::path_within_roots(p, {*start}); });
  auto matches = glob_walk(*parsed, *start, kGlobGather, keep_link, ctx.cancel_flag, closed);
  if (matches.empty()) return tool_text_result(fmt::format("未找到匹配 \"{}\" 的文件", *pattern));
  std::stable_sort(matches.begin(), matches.end(),
                   [](const GlobMatch& a, const GlobMatch& b) { return a.modified > b.modified; });
  std::string out;
  for (std::size_t i = 0; i < std::min(matches.size(), kGlobShown); ++i) {
    out += matches[i].path;
    out += '\n';
  }
  out += matches.size() > kGlobShown
             ? fmt::format("\n[结果已截断，共找到 {} 个文件，显示前 {} 个（按修改时间排序）]", matches.size(), kGlobShown)
             : fmt::format("\n共 {} 个文件", matches.size());
  return tool_text_result(std::move(out));
}

}  // namespace agent
