/*
 * Examines one plugin folder and collects finding texts. The id is turned into a folder first,
 * then SKILL.md, the folder's own entries and scripts/ are looked at in that order, so the result
 * keeps it too. File types come from lstat, which describes a symbolic link itself and not its
 * target. Findings are returned as a successful result; an error return drops those already
 * collected.
 */
#include "skills/security.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "character/text.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "skills/plugins.hpp"

namespace skills {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLargeSkillBytes = 50000;

struct Pattern {
  std::string_view text;
  std::string_view issue;
};

// These are searched for in lowercased text, so an entry containing an upper-case letter would
// never match. The space in "sudo " is part of the pattern: a file ending in "sudo" gives no
// finding.
constexpr Pattern kSkillPatterns[] = {
    {"rm -rf", "检测到危险的文件删除命令 (rm -rf)"},
    {"sudo ", "检测到提权命令 (sudo)"},
    {"chmod 777", "检测到不安全的权限设置 (chmod 777)"},
    {"/etc/passwd", "检测到敏感系统文件访问 (/etc/passwd)"},
    {"/etc/shadow", "检测到敏感系统文件访问 (/etc/shadow)"},
    {"api_key", "检测到可能的 API Key 引用"},
    {"secret_key", "检测到可能的密钥引用"},
    {"private_key", "检测到可能的私钥引用"},
    {"ssh-rsa", "检测到 SSH 密钥"},
    {"base64 -d", "检测到 Base64 解码操作（可能隐藏恶意内容）"},
};

// "rm -rf /" also matches any absolute path, such as "rm -rf /tmp/x", but not "rm -rf build".
constexpr std::string_view kScriptPatterns[] = {"rm -rf /", "mkfs", "dd if=/dev/zero"};

struct Entry {
  std::string name;
  mode_t mode;
};

// One entry that cannot be examined fails the whole listing instead of being left out.
core::Result<std::vector<Entry>> list_entries(const fs::path& dir) {
  ZV_TRY(names, core::list_dir_names(dir));
  std::vector<Entry> out;
  for (auto& name : *names) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0) return core::fail(core::errno_text(errno));
    out.push_back({std::move(name), st.st_mode});
  }
  return out;
}

}  // namespace

core::Result<std::vector<std::string>> scan_skill_package(std::string_view raw_id) {
  const std::string id(core::trim(raw_id));
  auto dir = plugin_dir(id);
  struct stat st {};
  // The empty optional is tested first, because the later operands dereference it.
  if (!dir || ::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return core::fail(fmt::format("插件不存在: {}", id));

  std::vector<std::string> issues;
  const fs::path skill = *dir / "SKILL.md";
  struct stat skill_st {};
  if (::lstat(skill.c_str(), &skill_st) != 0) {
    issues.emplace_back("缺少 SKILL.md 文件");
  } else if (!S_ISLNK(skill_st.st_mode)) {  // a linked SKILL.md is reported below and not read
    auto bytes = core::read_store_file(skill);
    if (!bytes) return std::unexpected(core::underlying(bytes.error()));
    const std::string text = *bytes ? std::move(**bytes) : std::string();
    if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
    const std::string lower = core::unicode_lower(text);
    for (const auto& p : kSkillPatterns)
      if (lower.find(p.text) != std::string::npos) issues.emplace_back(p.issue);
    // The limit itself passes: 50000 bytes give no finding, 50001 do. The original bytes are
    // counted, not the lowercased copy.
    if (text.size() > kLargeSkillBytes)
      issues.push_back(fmt::format("技能文件异常大 ({} 字节)，可能包含嵌入的恶意载荷", text.size()));
  }

  ZV_TRY(top, list_entries(*dir));
  for (const auto& e : *top)
    if (S_ISLNK(e.mode)) issues.push_back(fmt::format("检测到符号链接: {}（可能用于目录遍历攻击）", e.name));

  const fs::path scripts = *dir / "scripts";
  struct stat scripts_st {};
  if (::lstat(scripts.c_str(), &scripts_st) == 0 && S_ISDIR(scripts_st.st_mode)) {
    ZV_TRY(entries, list_entries(scripts));
    for (const auto& e : *entries) {
      if (S_ISLNK(e.mode)) {
        issues.push_back(fmt::format("脚本目录中发现符号链接: {}", e.name));
        continue;
      }
      if (!S_ISREG(e.mode)) continue;
      auto bytes = core::read_store_file(scripts / e.name);
      std::string text;
      if (bytes && *bytes && core::is_valid_utf8(**bytes)) text = core::unicode_lower(**bytes);
      for (std::string_view p : kScriptPatterns) {
        if (text.find(p) != std::string::npos) {
          issues.push_back(fmt::format("脚本 {} 包含高危系统操作命令", e.name));
          // One finding per script is enough, even when several patterns match.
          break;
        }
      }
    }
  }
  return issues;
}

}  // namespace skills
