/*
 * Fetches web pages for the agent's tools, refusing targets that are not public, turns the answers
 * into UTF-8 text and runs a local browser for a single page. build_web_http_client reads the
 * proxy setting and so settles where the guard sits: on the connected peer without a proxy, or in
 * WebClient::send before each hop with one. Both ways ask peer_allowed. Settings and the network
 * environment are read afresh at each call, so a change applies to the next client or lookup.
 */
#include "agent/web/web_access.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "agent/net_env.hpp"
#include "core/child_process.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "net/address_guard.hpp"
#include "net/url.hpp"
#include "settings/config.hpp"

namespace fs = std::filesystem;

namespace agent {

namespace {

bool web_loopback_port_allowed(int port) { return net_env()->web_loopback_ports.contains(port); }

bool is_loopback(std::string_view address) {
  in_addr v4{};
  const std::string text(address);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return address == "::1";
}

// The guard's answer for one connection: public addresses, and the loopback ports a test named.
bool peer_allowed(const std::string& address, int port) {
  if (net::is_public_address(address)) return true;
  return is_loopback(address) && web_loopback_port_allowed(port);
}

// With a proxy the proxy connects, so each hop's host is resolved here and checked instead.
// A name that does not resolve here is left to the proxy (it may see names this machine cannot).
core::Status check_proxied_target(const net::Url& url) {
  std::string host = url.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const int port = url.port ? *url.port : (url.scheme == "https" ? 443 : 80);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    // One refused address fails the whole name, since the proxy may pick any address the name has.
    if (!peer_allowed(text, port)) return core::fail(std::string("目标地址不允许访问: ") + text);
  }
  return {};
}

// The Location of a redirect against the address that answered.
std::optional<std::string> resolve_location(const net::Url& base, std::string_view location) {
  location = core::trim(location);
  if (location.empty()) return std::nullopt;
  if (auto abs = net::parse_url(location)) return abs->serialize();
  std::string origin = base.scheme + "://" + base.host;
  if (base.port) origin += ":" + std::to_string(*base.port);
  std::string joined;
  // This test must come before the one for a single slash, which //host/x would match too and so
  // end up as a path on the old host.
  if (location.starts_with("//")) {
    joined = base.scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    joined = origin + std::string(location);
  } else if (location.starts_with("?")) {
    joined = origin + base.path + std::string(location);
  } else {
    // Replaces the last segment of the path: with /dir/relative as base the last slash is at 4, so
    // /dir/ is kept and final?x=1 gives /dir/final?x=1.
    const std::size_t slash = base.path.rfind('/');
    joined = origin + base.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + std::string(location);
  }
  auto u = net::parse_url(joined);
  if (!u) return std::nullopt;
  return u->serialize();
}

std::string proxy_address(std::string_view configured) {
  std::string url(core::trim(configured));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = core::ascii_lower(url.substr(0, scheme_end));
  if (scheme.starts_with("socks")) {
    // A SOCKS proxy without a port uses the SOCKS port.
    std::string_view rest = std::string_view(url).substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    // User info is cut off first, because the colon in user:pw would otherwise pass for a port.
    const std::size_t at = rest.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? rest : rest.substr(at + 1);
    // An IPv6 literal is full of colons, so after an opening bracket only a colon right behind the
    // closing one marks a port.
    const bool has_port = hostport.starts_with("[") ? hostport.find("]:") != std::string_view::npos
                                                     : hostport.find(':') != std::string_view::npos;
    if (!has_port && !hostport.empty()) {
      const std::size_t insert_at = scheme_end + 3 + (at == std::string_view::npos ? 0 : at + 1) + hostport.size();
      url.insert(insert_at, ":1080");
    }
  }
  return url;
}

}  // namespace

bool may_offer_to_reader_service(std::string_view address) {
  auto url = net::parse_url(core::trim(address));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  // User info would hand the credentials to the outside service along with the address.
  if (!url->username.empty() || !url->password.empty()) return false;
  std::string host = url->host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (net::is_public_address(host)) return true;
    // Tests stand a local server in for the outside world.
    const int port = url->port ? *url->port : (url->scheme == "https" ? 443 : 80);
    return is_loopback(host) && web_loopback_port_allowed(port);
  }
  if (host.find('.') == std::string::npos) return false;  // a name of the local network
  // Each suffix starts with its dot, so whole labels are compared: nas.lan is held back, while
  // host.milan is not.
  for (std::string_view local : {".localhost", ".local", ".internal", ".intranet", ".lan", ".home", ".corp",
                                 ".localdomain", ".home.arpa", ".arpa", ".test", ".invalid", ".onion", ".private"})
    if (std::string_view(host).ends_with(local)) return false;
  return true;
}

core::Result<WebClient> build_web_http_client() {
  net::HttpClientBuilder builder;
  // Proxy variables of the process environment are ignored; only the program's settings can name a
  // proxy.
  builder.timeout(std::chrono::seconds(30)).env_proxy(false);
  const settings::ZelvikConfig cfg = settings::load_global_config();
  const auto& proxy = cfg.general.network_proxy;
  if (proxy.enabled && !core::is_blank(proxy.proxy_url)) {
    if (auto p = net::make_proxy(proxy_address(proxy.proxy_url), "")) builder.proxy(*p);
  }
  net::HttpOptions options = builder.options();
  // With a proxy the connected peer is the proxy itself, which may well be on loopback, and this
  // filter would refuse it. WebClient::send checks the targets then, going by the same
  // options().proxy.
  if (!options.proxy) options.peer_filter = peer_allowed;
  // The client built here serves only to report an error. The one returned is made from the copied
  // options, as those carry the peer filter.
  auto built = builder.build();
  if (!built) return core::with_context(built.error(), "创建 HTTP 客户端失败: {}");
  return WebClient(net::HttpClient(std::move(options)));
}

// Sends one request per pass of the loop and rewrites it for the next hop. Authorization is
// dropped at each redirect, even one to the same host.
core::Result<net::HttpResponse> WebClient::send(net::HttpRequest request) const {
  request.max_body = kWebBodyLimit;
  bool has_agent = false;
  for (const auto& [k, v] : request.headers)
    if (core::ascii_iequals(k, "User-Agent")) has_agent = true;
  if (!has_agent) request.headers.emplace_back("User-Agent", std::string(kDesktopUserAgent));
  for (int hop = 0;; ++hop) {
    auto url = net::parse_url(request.url);
    if (!url || (url->scheme != "http" && url->scheme != "https"))
      return core::fail(fmt::format("不支持的网址: {}", request.url));
    if (client_.options().proxy) {
      ZV_CHECK(check_proxied_target(*url));
    }
    auto response = client_.send(request);
    if (!response) return response;
    const int s = response->status;
    const std::string* location = response->header("Location");
    // A redirect status without a Location, or another 3xx such as 304, goes back to the caller as
    // an ordinary answer.
    if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) return response;
    // hop counts the redirects already followed: at hop 10 the eleventh request has been answered,
    // and one more redirect is an error.
    if (hop >= kWebMaxRedirects) return core::fail("重定向次数过多");
    auto next = resolve_location(*url, *location);
    if (!next) return core::fail(fmt::format("重定向地址无效: {}", *location));
    request.url = *next;
    // A 303 turns any method into GET, 301 and 302 only a POST; 307 and 308 repeat method and
    // body. The headers that describe the body must go with it.
    if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const auto& h) {
        return core::ascii_iequals(h.first, "Content-Type") || core::ascii_iequals(h.first, "Content-Length");
      });
    }
    // Credentials never follow a redirect to another address.
    std::erase_if(request.headers, [](const auto& h) { return core::ascii_iequals(h.first, "Authorization"); });
  }
}

std::string response_text(const net::HttpResponse& response) {
  std::string charset;
  if (const std::string* ct = response.header("Content-Type")) {
    const std::string lower = core::ascii_lower(*ct);
    if (std::size_t at = lower.find("charset="); at != std::string::npos) {
      // Skips the 8 characters of charset= and then cuts at the next separator: text/html;
      // charset=gbk; x=1 gives gbk.
      charset = lower.substr(at + 8);
      charset = charset.substr(0, charset.find_first_of("; \t"));
      if (charset.size() >= 2 && (charset.front() == '"' || charset.front() == '\'')) charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return core::lossy_utf8(response.body);
  UErrorCode err = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || !conv) return core::lossy_utf8(response.body);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> from(conv, ucnv_close);
  err = U_ZERO_ERROR;
  UConverter* utf8 = ucnv_open("UTF-8", &err);
  if (U_FAILURE(err) || !utf8) return core::lossy_utf8(response.body);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> to(utf8, ucnv_close);
  // Three bytes of UTF-8 for each input byte, plus a small reserve. Should that be too little, ICU
  // reports an overflow and the raw body is read as UTF-8 instead.
  std::string out(response.body.size() * 3 + 16, '\0');
  err = U_ZERO_ERROR;
  char* target = out.data();
  const char* source = response.body.data();
  // Null pivot pointers make ICU use a buffer of its own, which it permits only when the whole
  // input comes in one call, hence the true for flush.
  ucnv_convertEx(to.get(), from.get(), &target, out.data() + out.size(), &source,
                 response.body.data() + response.body.size(), nullptr, nullptr, nullptr, nullptr, true, true, &err);
  if (U_FAILURE(err)) return core::lossy_utf8(response.body);
  out.resize(static_cast<std::size_t>(target - out.data()));
  return core::lossy_utf8(out);
}

SearchApiKeys read_search_api_keys() {
  const settings::ZelvikConfig cfg = settings::load_global_config();
  auto pick = [](const std::string& k) -> std::optional<std::string> {
    const std::string_view t = core::trim(k);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  return {pick(cfg.general.tavily_api_key), pick(cfg.general.jina_api_key)};
}

std::optional<fs::path> find_local_browser() {
  std::vector<fs::path> candidates = {
      "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable", "/usr/bin/google-chrome",
      "/usr/bin/google-chrome-stable", "/usr/bin/brave-browser", "/usr/bin/chromium", "/usr/bin/chromium-browser",
  };
  // A list from the network environment replaces the built-in one entirely, so an empty one means
  // no browser.
  if (const auto env = net_env(); env->browsers) candidates = *env->browsers;
  for (const auto& p : candidates)
    if (::access(p.c_str(), X_OK) == 0) return p;
  return std::nullopt;
}

HeadlessRunOutcome run_headless_browser(const fs::path& browser, const std::vector<std::string>& args,
                                        std::chrono::seconds limit) {
  HeadlessRunOutcome out;
  std::string templ = (fs::temp_directory_path() / "zelvik-browser-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in templ, so profile can only be taken from it
  // afterwards.
  if (!::mkdtemp(templ.data())) {
    out.error = core::errno_text(errno);
    return out;
  }
  const fs::path profile = templ;
  core::PreparedProcess process;
  process.program = browser.string();
  const bool root = ::geteuid() == 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-sandbox" && !root) continue;  // the browser's sandbox stays on unless we are root
    // The profile switch goes in front of the last argument, so that one stays last: --dump-dom
    // and an address become --dump-dom, --user-data-dir=..., address.
    if (i + 1 == args.size()) core::push_command_arg(process, "--user-data-dir=" + profile.string());
    core::push_command_arg(process, args[i]);
  }
  if (args.empty()) core::push_command_arg(process, "--user-data-dir=" + profile.string());
  const core::CaptureLimits page_limits{kWebBodyLimit, kWebBodyLimit, 0};
  auto run = core::run_process_captured(process, limit, nullptr, page_limits, core::kStderrLimits);
  std::error_code ec;
  // Done before the outcome is looked at, so that timeouts and failing exits are cleaned up after
  // too; ec keeps a failed removal from throwing.
  fs::remove_all(profile, ec);
  if (!run) {
    if (run.error().is_command_timed_out()) out.kind = HeadlessRunOutcome::Kind::TimedOut;
    out.error = run.error().message;
    return out;
  }
  if (run->exit_code != 0) {
    out.kind = HeadlessRunOutcome::Kind::ExitCode;
    out.code = run->exit_code;
    return out;
  }
  out.kind = HeadlessRunOutcome::Kind::Output;
  out.output = core::lossy_utf8(run->stdout_stream.head);
  return out;
}

}  // namespace agent
