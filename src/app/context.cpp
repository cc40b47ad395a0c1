/*
 * Builds the application context: the window declaration, content policies, updater settings,
 * package data and a generated icon. The two base policies are lists of directives joined into
 * text, and the two csp_with_ functions later add sources to such text without parsing all of it.
 * build_app_context assembles everything once from constants, while current_page_policy consults
 * the settings each time it is called.
 */
#include "app/context.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "settings/config.hpp"

namespace app {

namespace {

// The name is only a view, so it must refer to text that outlives the list, such as a literal; the
// sources own their text.
struct Directive {
  std::string_view name;
  std::vector<std::string> sources;
};

// Puts separators between directives only, so the last one has no semicolon. The functions that
// insert sources rely on this and treat the end of the text as the end of a directive.
std::string join_policy(const std::vector<Directive>& ds) {
  std::string out;
  for (const auto& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string s(std::string_view v) { return std::string(v); }

// The page's own command channels: the desktop bridge's scheme and the loopback server.
const char* const kIpcScheme = "zelvik:";
const char* const kIpcHttp = "http://127.0.0.1";
const char* const kIpcHttps = "https://127.0.0.1";

// The closing directives that both policies share, kept in one place so that the restrictions on
// framing, plugins, base address and forms cannot drift apart.
std::vector<Directive> tail_directives() {
  return {{"object-src", {"'none'"}}, {"base-uri", {"'none'"}}, {"frame-ancestors", {"'none'"}},
          {"form-action", {"'self'"}}};
}

// 32 × 32 RGBA cat badge: an orange disc with two ears and dark eyes on a transparent ground.
constexpr std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The disc is centred on column 16, row 18 with radius 12, so it reaches from row 6 to row
      // 30 and leaves room above for the ears.
      const int dx = x - 16, dy = y - 18;
      const bool disc = dx * dx + dy * dy <= 12 * 12;
      // Integer division makes the slanted edges: row 3 covers columns 9 to 13 and row 12 covers 5
      // to 10. The right ear mirrors this, with 18 to 22 and 21 to 26.
      const bool left_ear = y >= 3 && y <= 12 && x >= 5 && x <= 13 && (x - 5) >= (12 - y) / 2 && (13 - x) >= (y - 3) / 3;
      const bool right_ear = y >= 3 && y <= 12 && x >= 18 && x <= 26 && (26 - x) >= (12 - y) / 2 && (x - 18) >= (y - 3) / 3;
      const bool eye = (y >= 16 && y <= 19) && ((x >= 10 && x <= 12) || (x >= 20 && x <= 22));
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      if (disc || left_ear || right_ear) {
        // Green falls by one per row, giving a slight vertical shade. With y at most 31 the value
        // stays well above zero.
        r = 0xF2, g = static_cast<std::uint8_t>(0x9A - y), b = 0x3C, a = 0xFF;
      }
      // Runs after the body colour so that the eyes overwrite it.
      if (eye && disc) r = 0x2B, g = 0x22, b = 0x1E, a = 0xFF;
      // Rows are stored top to bottom with four bytes per pixel; the last pixel starts at (31 * 32
      // + 31) * 4 = 4092 and fills the array to its end.
      const int i = (y * 32 + x) * 4;
      px[static_cast<std::size_t>(i)] = r;
      px[static_cast<std::size_t>(i + 1)] = g;
      px[static_cast<std::size_t>(i + 2)] = b;
      px[static_cast<std::size_t>(i + 3)] = a;
    }
  }
  return px;
}

// Computed at compile time and kept for the whole run, so default_window_icon can hand out a view
// of it.
constexpr auto kIcon = make_icon();

// Base64 of the two-line minisign public key that verifies update packages.
const char* const kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDczMkZFNTQ1OEE4MTFFQTAKUldTZ0hvR0tSZVV2YzF3dVoxV3R2aXE3"
    "WFo1YzNRcjhxdHhNWEZ6dFhWRlpoRVdNMTJCekRuUk0K";

// Ends the process with status 101, for a built-in constant that does not parse, where no caller
// could recover.
[[noreturn]] void broken_constant(const char* what) {
  std::fprintf(stderr, "building the application context failed: invalid %s\n", what);
  std::exit(101);
}

}  // namespace

// script-src has no 'unsafe-inline', so an inline script runs only once its digest has been added
// by csp_with_script_hashes.
std::string production_csp() {
  std::vector<Directive> ds = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"connect-src",
       {"'self'", kIpcScheme, kIpcHttp, kIpcHttps, s(kCdnOrigin), s(kPackageOrigin), s(kDownloadOrigin)}},
      {"img-src", {"'self'", "asset:", "data:", "blob:"}},
      // The speech preview plays audio that it assembled itself, from a blob.
      {"media-src", {"'self'", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'", "data:"}},
  };
  for (auto& d : tail_directives()) ds.push_back(std::move(d));
  return join_policy(ds);
}

// Follows the production list but also admits the dev server, its websocket and 'unsafe-eval'. A
// source that the page needs in both modes has to be added to both functions.
std::string development_csp() {
  const std::string dev = s(kDevServerHttp), ws = s(kDevServerWs);
  std::vector<Directive> ds = {
      {"default-src", {"'self'", dev, ws}},
      {"script-src", {"'self'", dev, "'unsafe-eval'", "'wasm-unsafe-eval'"}},
      {"worker-src", {"'self'", "blob:", dev}},
      {"connect-src",
       {"'self'", kIpcScheme, kIpcHttp, kIpcHttps, dev, ws, s(kCdnOrigin), s(kPackageOrigin), s(kDownloadOrigin)}},
      {"img-src", {"'self'", "asset:", "data:", "blob:", dev}},
      {"media-src", {"'self'", "blob:", dev}},
      {"style-src", {"'self'", "'unsafe-inline'", dev}},
      {"font-src", {"'self'", "data:", dev}},
  };
  for (auto& d : tail_directives()) ds.push_back(std::move(d));
  return join_policy(ds);
}

// Inserts the digests at the end of script-src. The directive is found as plain text, so its first
// occurrence must be the directive itself. Without one, or without digests, the policy comes back
// unchanged.
std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes) {
  const std::string_view marker = "script-src";
  auto start = policy.find(marker);
  if (start == std::string_view::npos || hashes.empty()) return std::string(policy);
  auto end = policy.find(';', start);
  if (end == std::string_view::npos) end = policy.size();
  std::string out(policy.substr(0, end));
  for (auto h : hashes) {
    out += ' ';
    out += h;
  }
  out += policy.substr(end);
  return out;
}

// The address is normalized before use because its origin is pasted into the policy, where a space
// or semicolon would add sources or directives. A rejected or empty address leaves the policy as
// it is.
std::string csp_with_package_index(std::string_view policy, std::string_view index_url) {
  auto url = settings::normalize_python_package_index_url(index_url);
  if (!url || url->empty()) return std::string(policy);
  const std::size_t scheme_end = url->find("://") + 3;
  const std::string origin = url->substr(0, url->find('/', scheme_end));
  const std::string_view marker = "connect-src";
  auto start = policy.find(marker);
  if (start == std::string_view::npos) return std::string(policy);
  auto end = policy.find(';', start);
  if (end == std::string_view::npos) end = policy.size();
  std::string_view sources = policy.substr(start + marker.size(), end - start - marker.size());
  for (std::size_t at = 0; at < sources.size();) {
    while (at < sources.size() && sources[at] == ' ') ++at;
    std::size_t next = sources.find(' ', at);
    if (next == std::string_view::npos) next = sources.size();
    if (sources.substr(at, next - at) == origin) return std::string(policy);
    at = next;
  }
  std::string out(policy.substr(0, end));
  out += ' ';
  out += origin;
  out += policy.substr(end);
  return out;
}

// Asks the settings for the index address on each call and keeps no copy here.
std::string current_page_policy(std::string_view policy) {
  return csp_with_package_index(policy, settings::load_global_config().general.python_package_index_url);
}

// Accepts exactly three dot-separated numbers. The output is written only on success, so a failed
// call leaves the caller's value untouched.
bool parse_semver(std::string_view text, SemVer& out) {
  std::uint32_t parts[3] = {};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return false;  // no leading zeros
    auto r = std::from_chars(p, end, parts[i]);
    // A part too large for 32 bits, such as 4294967296, is refused here instead of wrapping round.
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  // Text left after the third number, such as -beta, makes the version invalid.
  if (p != end) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

std::span<const std::uint8_t> default_window_icon() { return kIcon; }

// The context keeps a pointer to the asset table, so the table must outlive it.
AppContext build_app_context(const EmbeddedAssetTable& assets) {
  AppContext c;
  c.product_name = s(kProductName);
  c.version = s(kVersion);
  c.identifier = s(kIdentifier);
  c.windows.push_back(WindowDecl{"main", "index.html", s(kProductName), 1200, 800, 900, 600, true});
  c.csp_production = production_csp();
  c.csp_development = development_csp();
  c.dev_url = s(kDevServerHttp) + "/";
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  core::Json updater = core::Json::object();
  core::Json endpoints = core::Json::array();
  // This build runs on Linux only: asking another system's manifest first would offer its package.
  endpoints.push(s(kDownloadOrigin) + "/version/linux.json");
  updater.set("endpoints", std::move(endpoints));
  updater.set("pubkey", kUpdaterPubkey);
  c.plugins = core::Json::object();
  c.plugins.set("updater", std::move(updater));
  c.package.name = s(kProductName);
  // Fills the numeric version from the same constant as the text version, so the two cannot
  // disagree.
  if (!parse_semver(kVersion, c.package.version)) broken_constant("version");
  c.package.authors = "zelvik";
  c.package.description = s(kProductName);
  c.package.package_name = "zelvik-work";
  c.default_icon_rgba = default_window_icon();
  c.assets = &assets;
  return c;
}

}  // namespace app
