#pragma once
// The application context: everything fixed at build time that the shell needs to create the
// application (identity, the main window, the content security policies, the updater settings,
// the default icon, the embedded page). Built once at start-up and read-only afterwards.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "core/json.hpp"

namespace app {

struct SemVer {
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowDecl {
  std::string label;
  std::string url;
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool center = false;
  // Small frameless windows (the cats'): fixed size, no frame, see-through where the screen has a
  // compositor, above the others and out of the task bar and pager.
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool keep_above = false;
  bool skip_taskbar = false;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDecl> windows;
  std::string csp_production;
  std::string csp_development;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  core::Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
  PackageInfo package;
  std::span<const std::uint8_t> default_icon_rgba;  // 32 × 32 RGBA, rows from the top
  const EmbeddedAssetTable* assets = nullptr;
};

inline constexpr std::string_view kProductName = "泽维克工作台";
inline constexpr std::string_view kVersion = "0.1.43";
inline constexpr std::string_view kIdentifier = "work.zelvik";

// Origins named by the policies.
inline constexpr std::string_view kCdnOrigin = "https://cdn.jsdelivr.net";
inline constexpr std::string_view kPackageOrigin = "https://files.pythonhosted.org";
inline constexpr std::string_view kDownloadOrigin = "https://download.zelvik.work";
inline constexpr std::string_view kDevServerHttp = "http://127.0.0.1:1420";
inline constexpr std::string_view kDevServerWs = "ws://127.0.0.1:1420";

std::string production_csp();
std::string development_csp();
// The policy with the digests appended to its script-src directive.
std::string csp_with_script_hashes(std::string_view policy, const std::vector<std::string_view>& hashes);

// The policy with the origin of the Python package index (an address as the settings store it)
// added to its connect-src, unless the index is off, not an http(s) address, or already named.
std::string csp_with_package_index(std::string_view policy, std::string_view index_url);
// The policy for a page served now: with the package index of the current settings.
std::string current_page_policy(std::string_view policy);

// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part).
bool parse_semver(std::string_view text, SemVer& out);

std::span<const std::uint8_t> default_window_icon();

// Builds the context around the embedded page. Fails only on a broken constant, which is fatal.
AppContext build_app_context(const EmbeddedAssetTable& assets);

}  // namespace app
