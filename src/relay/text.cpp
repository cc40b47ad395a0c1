#include "relay/text.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "net/url.hpp"

namespace relay {

namespace {

struct UrlTexts {
  const char* platform;
  const char* fallback;
  const char* bad_format;
  const char* http_other;
  const char* other_scheme;
};

const UrlTexts kUrlTexts[] = {
    {"feishu", kFeishuDefaultBaseUrl, "飞书开放域名格式无效", "飞书开放域名必须使用 https（仅 localhost 调试可使用 http）",
     "飞书开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
    {"dingtalk", kDingtalkDefaultBaseUrl, "钉钉开放域名格式无效", "钉钉开放域名必须使用 https（仅 localhost 调试可使用 http）",
     "钉钉开放域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
    {"wechat", kWechatDefaultBaseUrl, "微信 iLink 域名格式无效", "微信 iLink 域名必须使用 https（仅 localhost 调试可使用 http）",
     "微信 iLink 域名必须以 https:// 开头（仅 localhost 调试可使用 http://）"},
};

const UrlTexts& url_texts(std::string_view platform) {
  for (const auto& t : kUrlTexts)
    if (platform == t.platform) return t;
  return kUrlTexts[0];
}

core::Result<std::string> check_credential(const std::optional<std::string>& v, const char* blank, const char* too_long,
                                           std::size_t max) {
  const std::string_view t = v ? core::trim(*v) : std::string_view();
  if (t.empty()) return core::fail(blank);
  if (core::char_count(t) > max) return core::fail(fmt::format(fmt::runtime(too_long), max));
  return std::string(t);
}

}  // namespace

std::optional<std::string> normalize_platform_name(std::string_view text) {
  const std::string w = core::ascii_lower(core::trim(text));
  if (w == "feishu" || w == "dingtalk" || w == "wechat") return w;
  return std::nullopt;
}

std::string platform_name_or_unknown(const std::optional<std::string>& text) {
  if (text)
    if (auto w = normalize_platform_name(*text)) return *w;
  return "unknown";
}

std::string platform_key(std::string_view text) {
  const std::string w = core::ascii_lower(core::trim(text));
  if (w == "dingtalk" || w == "wechat") return w;
  return "feishu";
}

std::string platform_label(std::string_view key) {
  if (key == "dingtalk") return "钉钉";
  if (key == "wechat") return "微信";
  return "飞书";
}

std::string parse_relay_mode(const std::optional<std::string>& text) {
  if (text && core::ascii_lower(core::trim(*text)) == "chat") return "chat";
  return "agent";
}

std::string truncate_preview_text(std::string_view text, std::size_t max_chars) {
  return core::cut_chars(core::trim(text), max_chars, "...");
}

std::string prepare_reply_text(std::string_view reply) {
  const std::string_view t = core::trim(reply);
  if (t.empty()) return "(空回复)";
  return core::cut_chars(t, 3200, "…");
}

std::string message_preview_text(std::string_view text, std::string_view message_type) {
  if (message_type == "text") return std::string(text);
  return fmt::format("[{}] {}", message_type, text);
}

std::string now_rfc3339() {
  using namespace std::chrono;
  const auto t = core::clock().now();
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  std::string base = core::rfc3339_utc(core::TimePoint(duration_cast<system_clock::duration>(seconds(secs))), 0);
  base.pop_back();  // the "Z"
  if (frac != 0) {
    const std::string digits = fmt::format("{:09d}", frac);
    std::size_t keep = 9;
    if (frac % 1000000 == 0) keep = 3;
    else if (frac % 1000 == 0) keep = 6;
    base += "." + digits.substr(0, keep);
  }
  return base + "+00:00";
}

RelayCommand classify_relay_command(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t == "/new" || t.starts_with("/new ")) return RelayCommand::Reset;
  if (t == "/compress" || t.starts_with("/compress ")) return RelayCommand::Compress;
  return RelayCommand::None;
}

core::Result<std::string> validate_feishu_app_id(const std::optional<std::string>& v) {
  return check_credential(v, "请输入飞书 App ID", "App ID 过长，最多 {} 字符", 128);
}
core::Result<std::string> validate_feishu_app_secret(std::string_view v) {
  return check_credential(std::string(v), "请输入飞书 App Secret（首次接入必须填写）", "App Secret 过长，最多 {} 字符", 256);
}
core::Result<std::string> validate_dingtalk_app_key(const std::optional<std::string>& v) {
  return check_credential(v, "请输入钉钉 AppKey（Client ID）", "钉钉 AppKey（Client ID）过长，最多 {} 字符", 128);
}
core::Result<std::string> validate_dingtalk_app_secret(std::string_view v) {
  return check_credential(std::string(v), "请输入钉钉 AppSecret（Client Secret，首次接入必须填写）",
                          "钉钉 AppSecret（Client Secret）过长，最多 {} 字符", 256);
}

std::string default_base_url(std::string_view platform) { return url_texts(platform_key(platform)).fallback; }

core::Result<std::string> validate_base_url_for(std::string_view platform, const std::optional<std::string>& v) {
  const UrlTexts& t = url_texts(platform_key(platform));
  std::string text(v ? core::trim(*v) : std::string_view());
  if (text.empty()) text = t.fallback;
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto url = net::parse_url(text);
  if (!url) return core::fail(t.bad_format);
  // A base URL is stored and shown; credentials or tickets in it would leak with it.
  if (!url->username.empty() || !url->password.empty() || url->query) return core::fail(t.bad_format);
  if (url->scheme == "https") return text;
  if (url->scheme == "http") {
    const std::string host = core::ascii_lower(url->host);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return text;
    return core::fail(t.http_other);
  }
  return core::fail(t.other_scheme);
}

core::Result<std::string> validate_feishu_open_base_url(const std::optional<std::string>& v) {
  return validate_base_url_for("feishu", v);
}
core::Result<std::string> validate_dingtalk_open_base_url(const std::optional<std::string>& v) {
  return validate_base_url_for("dingtalk", v);
}
core::Result<std::string> validate_wechat_ilink_base_url(const std::optional<std::string>& v) {
  return validate_base_url_for("wechat", v);
}

core::Result<std::string> check_role_id(std::string_view raw) {
  const std::string_view id = core::trim(raw);
  if (id.empty()) return core::fail("character_id 不能为空");
  if (id.size() > 128) return core::fail("character_id 过长，最多 128 字节");
  if (id == kLegacyKey || !core::is_plain_component(id) || !core::is_valid_utf8(id))
    return core::fail("character_id 无效");
  return std::string(id);
}

// A scan, not a regular expression: std::regex recurses per character and overflows the stack on
// a long message.
std::string redact_urls(std::string_view in) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) { return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-'; };
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  std::string out;
  out.reserve(in.size());
  std::size_t last = 0;  // copied up to here
  std::size_t from = 0;  // next "://" looked for from here
  for (;;) {
    const std::size_t p = in.find("://", from);
    if (p == std::string_view::npos) break;
    std::size_t s = p;
    while (s > last && scheme_char(in[s - 1])) --s;
    while (s < p && !alpha(in[s])) ++s;
    if (s == p) {
      from = p + 1;
      continue;
    }
    out.append(in.substr(last, p + 3 - last));
    std::size_t i = p + 3;
    std::size_t u = i;
    while (u < in.size() && !space(in[u]) && in[u] != '/' && in[u] != '?' && in[u] != '#' && in[u] != '@') ++u;
    if (u < in.size() && in[u] == '@') {
      out += "***@";
      i = u + 1;
    }
    std::size_t h = i;
    while (h < in.size() && !space(in[h]) && in[h] != '?' && in[h] != '#') ++h;
    out.append(in.substr(i, h - i));
    if (h < in.size() && in[h] == '?')  // the query (tickets) is dropped
      while (h < in.size() && !space(in[h]) && in[h] != '#') ++h;
    last = from = h;
  }
  out.append(in.substr(last));
  return out;
}

}  // namespace relay
