#pragma once
// The web page, compiled into the program: a sorted table of brotli streams with the CSP
// digests of its scripts. The table itself is generated from the web build at build time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct EmbeddedAsset {
  std::string_view key;        // path in the page's URL space, starting with '/'
  const unsigned char* data;   // one complete brotli stream
  std::size_t size;            // compressed bytes
  std::size_t raw_size;        // bytes once decompressed
};

struct PageHashes {
  std::string_view page;                        // e.g. "/index.html"
  std::span<const std::string_view> hashes;     // digests of the page's inline scripts
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;         // sorted by key
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" per script, by key ignoring case
  std::span<const PageHashes> page_hashes;
};

const EmbeddedAssetTable& embedded_assets();

// Exact-key lookup and decompression; nothing when the key is not in the table.
std::optional<std::string> asset_get(const EmbeddedAssetTable& table, std::string_view key);
// Digests to add to script-src when serving that page: every script digest plus the page's own.
std::vector<std::string_view> csp_hashes(const EmbeddedAssetTable& table, std::string_view page);
// The page that runs Python for the agent's tools, inside an opaque-origin frame.
inline constexpr std::string_view kPythonSandboxPage = "/python/frame.html";

// The Content-Security-Policy of an HTML page: app_policy with every script digest, except for the
// Python sandbox page, which gets its own policy: only its inline script and blob: workers, the
// runtime's scripts and WebAssembly, no network at all, an opaque origin (sandbox), framed only by the page.
std::string page_policy(const EmbeddedAssetTable& table, std::string_view key, std::string_view app_policy);

// MIME type by extension.
std::string_view mime_for(std::string_view key);

struct ServedAsset {
  std::string key;   // the entry that answered (after fallbacks)
  std::string body;
  std::string_view mime;
  bool is_html = false;
};

// Answers a request path with the page's fallback rules: trailing '/' cut, "" → index.html, then
// <path>, <path>.html, <path>/index.html, /index.html. Nothing only when even /index.html is missing.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path);

}  // namespace app
