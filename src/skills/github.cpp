#include "skills/github.hpp"

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "settings/proxy.hpp"
#include "skills/env.hpp"
#include "skills/plugins.hpp"

namespace skills {

ZV_RECORD(GithubSkillInfo,
          req("skill_name", &Self::skill_name),
          req("display_name", &Self::display_name),
          req("description", &Self::description),
          req("author", &Self::author),
          req("version", &Self::version),
          req("category", &Self::category),
          req("tags", &Self::tags),
          req("skill_content", &Self::skill_content),
          req("url", &Self::url))

namespace {

constexpr std::string_view kWebHost = "github.com";
constexpr std::size_t kMaxSkillBytes = 1024 * 1024;

// GitHub's own rule for owner and repository names: [A-Za-z0-9._-]+, and not "." or "..".
bool is_repo_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string clean_value(std::string_view v) { return std::string(core::strip_char(core::strip_char(core::trim(v), '"'), '\'')); }

// author, version and tags of an LF-only front matter.
void read_metadata(std::string_view text, GithubSkillInfo& info) {
  if (!text.starts_with("---\n")) return;
  const std::string_view rest = text.substr(4);
  const auto end = rest.find("\n---\n");
  if (end == std::string_view::npos) return;
  for (std::string_view line : core::split(rest.substr(0, end), "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::trim(line);
    auto keyed_value = [&]() -> std::string {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      return clean_value(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    };
    if (line.starts_with("author:") || line.starts_with("\"author\":")) {
      if (std::string v = keyed_value(); !v.empty()) info.author = v;
    } else if (line.starts_with("version:") || line.starts_with("\"version\":")) {
      if (std::string v = keyed_value(); !v.empty()) info.version = v;
    } else if (line.starts_with("tags:")) {
      std::string_view list = core::trim(line.substr(5));
      while (list.starts_with('[')) list.remove_prefix(1);
      while (list.ends_with(']')) list.remove_suffix(1);
      for (std::string_view piece : core::split(list, ",")) {
        std::string tag = clean_value(piece);
        if (!tag.empty()) info.tags.push_back(std::move(tag));
      }
    }
  }
}

}  // namespace

core::Result<GithubSkillInfo> fetch_github_skill(std::string_view url) {
  std::string_view link = core::trim(url);
  while (link.ends_with('/')) link.remove_suffix(1);
  const std::string https = fmt::format("https://{}/", kWebHost);
  const std::string http = fmt::format("http://{}/", kWebHost);
  std::string_view path;
  if (link.starts_with(https)) path = link.substr(https.size());
  else if (link.starts_with(http)) path = link.substr(http.size());
  else return core::fail(fmt::format("不是有效的 GitHub 链接，格式应为 https://{}/owner/repo", kWebHost));
  // The names become path segments of the raw host's address: nothing in the link may step out
  // of the repository's path or bring a query, a fragment or an escape of its own.
  if (path.find("..") != std::string_view::npos || path.find_first_of("?#%") != std::string_view::npos)
    return core::fail("GitHub 链接格式无效：链接中不能含有 “..”、“?”、“#” 或 “%”");
  const auto pieces = core::split(path, "/");
  if (pieces.size() < 2 || pieces[0].empty() || pieces[1].empty())
    return core::fail("GitHub 链接格式无效，缺少 owner 或 repo");
  const std::string& owner = pieces[0];
  const std::string& repo = pieces[1];
  if (!is_repo_name(owner) || !is_repo_name(repo))
    return core::fail("GitHub 链接格式无效：owner 和 repo 只能由字母、数字、“.”、“_”、“-”组成");

  // The fetch has no proxy scope of its own; it goes the way the relay's traffic goes.
  auto builder = settings::apply_proxy_settings(
      net::HttpClientBuilder().connect_timeout(std::chrono::seconds(30)).timeout(std::chrono::seconds(120)),
      settings::ProxyScope::remote_relay);
  if (!builder) return core::with_context(builder.error(), "创建网络客户端失败: {}");
  auto client = builder->build();
  if (!client) return core::with_context(client.error(), "创建网络客户端失败: {}");

  const std::string base = skills_env()->github_raw_base;
  std::optional<std::string> text;
  // A branch that could not be asked at all says nothing about the repository: when no answer
  // came, the network is named, not the repository.
  std::optional<std::string> network_error;
  bool answered = false;
  for (const char* branch : {"main", "master"}) {
    net::HttpRequest req;
    req.url = fmt::format("{}/{}/{}/{}/SKILL.md", base, net::percent_encode_component(owner),
                          net::percent_encode_component(repo), branch);
    req.max_body = kMaxSkillBytes;
    // Redirects are never followed (the client does not), so the file comes from the raw host
    // or not at all.
    auto resp = client->send(req);
    if (!resp && resp.error().is_too_large()) return core::fail("SKILL.md 文件过大（上限 1 MiB）");
    if (!resp) {
      network_error = resp.error().message;
      continue;
    }
    answered = true;
    if (resp->status < 200 || resp->status > 299) continue;
    // The body is read as UTF-8 text; anything else is a read failure.
    if (!core::is_valid_utf8(resp->body)) return core::fail("读取 SKILL.md 失败: stream did not contain valid UTF-8");
    text = std::move(resp->body);
    break;
  }
  if (!text && !answered && network_error)
    return core::fail(fmt::format("网络请求失败，无法连接 GitHub，请检查网络或代理设置: {}", *network_error));
  if (!text) return core::fail("无法从 GitHub 仓库获取 SKILL.md，请确认仓库存在且包含 SKILL.md 文件");
  if (core::is_blank(*text)) return core::fail("SKILL.md 文件内容为空");

  const SkillFrontMatter fm = parse_skill_front_matter(*text);
  GithubSkillInfo info;
  info.skill_name = fm.name ? *fm.name : repo;
  info.display_name = info.skill_name;
  info.description = fm.description ? *fm.description : fmt::format("从 GitHub 导入: {}/{}", owner, repo);
  info.author = owner;
  info.version = "1.0.0";
  info.category = "导入";
  read_metadata(*text, info);
  info.skill_content = strip_skill_front_matter(*text);
  info.url = fmt::format("https://{}/{}/{}", kWebHost, owner, repo);
  return info;
}

core::Result<GithubSkillInfo> fetch_github_skill_cmd(std::string_view url) {
  auto info = fetch_github_skill(url);
  if (!info) return core::with_context(info.error(), "获取 GitHub Skill 失败: {}");
  return info;
}

}  // namespace skills
