#include "sandbox/notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "sandbox/git_dirs.hpp"
#include "sandbox/later_names.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReadOnly = "Read-only file system";
// A rename or removal of a mount point (a read-only bind, a folder bound onto itself).
constexpr std::string_view kBusy = "Device or resource busy";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line of `text` around position `at`.
std::string_view line_at(std::string_view text, std::size_t at) {
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
  const std::size_t end = text.find('\n', at);
  return text.substr(from, (end == std::string_view::npos ? text.size() : end) - from);
}

}  // namespace

SandboxReport parse_sandbox_report(std::string_view text) {
  SandboxReport r;
  for (const auto& line : core::split(std::string(text), "\n")) {
    const std::size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string_view key = std::string_view(line).substr(0, sp);
    const std::string value = line.substr(sp + 1);
    if (key == "socket") r.refused_sockets = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "git") r.made_names.push_back({fs::path(value), std::nullopt});
    else if (key == "moved" && !r.made_names.empty() && !r.made_names.back().moved_to) r.made_names.back().moved_to = fs::path(value);
    else if (key == "disk") r.disk = fs::path(value);
    else if (key == "full" && value == "/tmp") r.tmp_full = true;
    else if (key == "full" && value == "/dev/shm") r.shm_full = true;
    else if (key == "ended") r.background_ended = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "failed" && !r.failed) r.failed = value;
  }
  return r;
}

namespace {

// The path named on the line of `output` that holds `message` (see read_only_path_in).
std::optional<std::string> path_before(std::string_view output, std::string_view message) {
  const std::size_t at = output.find(message);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view line = line_at(output, at);
  const std::size_t in_line = at - static_cast<std::size_t>(line.data() - output.data());
  // A quoted name anywhere in the line: '…', ‘…’ or "…".
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"'", "'"}, {"\u2018", "\u2019"}, {"\"", "\""}}) {
    const std::size_t a = line.find(open);
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(close, a + open.size());
    if (b == std::string_view::npos || b == a + open.size()) continue;
    return std::string(line.substr(a + open.size(), b - a - open.size()));
  }
  // "…: NAME: <message>": the word before the message.
  if (in_line >= 2 && line.substr(in_line - 2, 2) == ": ") {
    const std::string_view before = line.substr(0, in_line - 2);
    const std::size_t start = before.find_last_of(" \t");
    const std::string_view name = start == std::string_view::npos ? before : before.substr(start + 1);
    if (!name.empty() && name.back() != ':') return std::string(name);
  }
  return std::nullopt;
}

// The lines of `output` that say the sandbox refused a change (read-only, or a mount point that
// cannot be moved), each ended by a line break.
std::string refusal_lines(std::string_view output) {
  std::string out;
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    if (contains(line, kReadOnly) || contains(line, kBusy)) out.append(line).push_back('\n');
    at = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> read_only_path_in(std::string_view output) { return path_before(output, kReadOnly); }

namespace {

// A path of the home outside the roots that a line of `output` says is missing or read-only
// ("cannot create ~/.ssh/config: Directory nonexistent", "No such file or directory").
std::optional<std::string> hidden_home_path(std::string_view output, const ReadOnlyContext& ctx) {
  if (!ctx.hidden_home) return std::nullopt;
  const std::string home = ctx.hidden_home->string() + "/";
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (!contains(line, "No such file or directory") && !contains(line, "Directory nonexistent") && !contains(line, kReadOnly)) continue;
    const std::size_t from = line.find(home);
    if (from == std::string_view::npos) continue;
    std::size_t to = line.find_first_of(" \t'\"\u2019:", from);
    std::string path(line.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    if (path.ends_with(':')) path.pop_back();
    // A root's, and the program's data (whose note is its own), are shown.
    if (file_manager::path_within(fs::path(path), core::data_dir()) ||
        std::any_of(ctx.roots.begin(), ctx.roots.end(), [&](const fs::path& r) { return file_manager::path_within(fs::path(path), r); }))
      continue;
    return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_only_note(std::string_view whole_output, const ReadOnlyContext& ctx) {
  const bool read_only = contains(whole_output, kReadOnly);
  const bool busy = contains(whole_output, kBusy);
  if (auto home = hidden_home_path(whole_output, ctx))
    return fmt::format("沙箱内只读：{} 在家目录中，未经确认的命令只看得到家目录中的授权目录与会话目录，其余部分在沙箱内是空的",
                       core::path_display_string(fs::path(*home)));
  if (!read_only && !busy) return std::nullopt;
  // Only the lines that carry a refusal say what the line tried to change: a held path printed
  // elsewhere (a listing, a file's contents) was not refused and is not named.
  const std::string refusals = refusal_lines(whole_output);
  const std::string_view output = refusals;
  // Programs name the file as they were given it: absolute, or relative to where the line started.
  auto named = [&](const fs::path& p) {
    if (contains(output, p.string())) return true;
    const fs::path rel = p.lexically_relative(ctx.start_dir);
    return !rel.empty() && !rel.string().starts_with("..") && contains(output, rel.string());
  };
  // Named as given, else by its own name (`git -C repo` says ".git/config").
  auto own_name = [](const fs::path& p) {
    const fs::path parent = p.parent_path().filename();
    return parent == ".git" ? (parent / p.filename()).string() : p.filename().string();
  };
  auto later_note = [](const fs::path& p) {
    return fmt::format("沙箱内只读：{} 会在沙箱外被执行（git 钩子与配置、.envrc、编辑器配置、shell 启动文件），"
                       "未经确认的命令不能修改它",
                       core::path_display_string(p));
  };
  auto fixed_note = [](const std::string& shown) {
    return fmt::format("沙箱内只读：{} 是 git 仓库或其所在的文件夹，未经确认的命令不能移走、替换或删除它", shown);
  };
  for (const auto& p : ctx.later_code)
    if (named(p)) return later_note(p);
  if (busy) {
    // The longest match first: a repository's .git before the work tree that holds it.
    const fs::path* fixed = nullptr;
    for (const auto& p : ctx.fixed)
      if (named(p) && (!fixed || p.native().size() > fixed->native().size())) fixed = &p;
    if (fixed) return fixed_note(core::path_display_string(*fixed));
    // Named from a folder the line moved to: as it was printed, when it is one of them by name.
    if (auto shown = path_before(output, kBusy)) {
      const std::string name = fs::path(*shown).filename().string();
      for (const auto& p : ctx.fixed)
        if (p.filename() == name) return fixed_note(*shown);
    }
  }
  // By its own name alone (`git -C repo` says ".git/config"); a work tree's `.git` file is not
  // told from the repository by that name.
  for (const auto& p : ctx.later_code)
    if (p.filename() != ".git" && contains(output, own_name(p))) return later_note(p);
  const std::string data = core::data_dir().string();
  if (read_only && contains(output, data))
    return fmt::format("沙箱内只读：程序数据目录 {} 不可写，未经确认的命令只能写入本会话的工作目录",
                       core::path_display_string(core::data_dir()));
  if (!read_only) return std::nullopt;
  if (auto path = read_only_path_in(output))
    return fmt::format("沙箱内只读：{}（未经确认的命令只能写入本会话的工作目录和授权目录）", *path);
  return "沙箱内只读：未经确认的命令只能写入本会话的工作目录和授权目录";
}

bool shows_refused_socket(std::string_view output) {
  const std::string lower = core::ascii_lower(output);
  for (const std::string_view sign : {"connect", "permission denied", "eacces", "errno 13", "socket"})
    if (contains(lower, sign)) return true;
  // strerror(EACCES) in the C library's Chinese and Japanese catalogues.
  return contains(output, "权限不够") || contains(output, "許可がありません");
}

std::string start_failure_note(std::string_view why) {
  return fmt::format("沙箱未能启动：{}，命令没有运行", core::lossy_utf8(std::string(why)));
}

std::optional<std::string> bubblewrap_failure(std::string_view error_output) {
  for (std::size_t at = 0; at < error_output.size();) {
    std::size_t end = error_output.find('\n', at);
    if (end == std::string_view::npos) end = error_output.size();
    const std::string_view line = error_output.substr(at, end - at);
    if (line.starts_with("bwrap: ")) return std::string(line);
    at = end + 1;
  }
  return std::nullopt;
}

std::string made_names_note(const std::vector<MadeName>& names) {
  // A name in a git directory, and .gitmodules, is read by git; a project file or a start-up file
  // is run or read by an editor, direnv or a shell; another watched name (an autostart folder in a
  // granted `~/.config`) is read by the session or a program.
  bool all_git = true, any_runs = false;
  std::string named, moved, stayed;
  const auto add = [](std::string& list, const fs::path& p) { list += (list.empty() ? "" : "、") + core::path_display_string(p); };
  for (const MadeName& m : names) {
    const std::string n = m.name.filename().string();
    const bool in_git = n == ".gitmodules" || looks_like_git_dir(m.name.parent_path()) ||
                        std::any_of(m.name.begin(), m.name.end(), [](const fs::path& c) { return c == ".git"; });
    const bool runs = is_project_code_name(n) || is_shell_startup_name(n);
    all_git = all_git && in_git;
    any_runs = any_runs || runs || in_git;
    add(named, m.name);
    if (m.moved_to) add(moved, *m.moved_to);
    else add(stayed, m.name);
  }
  const bool one = names.size() == 1;
  std::string note = fmt::format("沙箱内只读：{} 会在沙箱外被{}，未经确认的命令不能创建{}，沙箱已结束", named,
                                 all_git ? " git 读取" : any_runs ? "运行或读取" : "读取", one ? "它" : "它们");
  if (one && !moved.empty()) note += fmt::format("；它已被移到 {}", moved);
  if (!one && !moved.empty()) note += fmt::format("；{}已被移到 {}", stayed.empty() ? "它们" : "", moved);
  if (!one && !stayed.empty()) note += fmt::format("；未能移走：{}", stayed);
  return note;
}

std::string new_repositories_note(const std::vector<fs::path>& git_dirs) {
  std::string list;
  for (const auto& g : git_dirs) list += (list.empty() ? "" : "、") + core::path_display_string(g);
  return fmt::format("命令新建了 git 仓库：{}，其中的钩子和配置由该命令写入", list);
}

}  // namespace sandbox
