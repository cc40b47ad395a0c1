/*
 * Looks up web assets in the compiled-in table, decompresses them, and works out the policy and
 * type they are served with. A request goes through serve_asset, which tries the exact key and
 * then the fallbacks before decoding the entry it found. page_policy is a separate step that needs
 * the key of the entry that answered, not the requested path, since the digests belong to that
 * page. Nothing is cached: each request decompresses its entry again.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "app/context.hpp"
#include "core/log.hpp"

namespace app {

namespace {

// A binary search, so the table must be sorted by key in plain byte order or existing entries will
// be missed. The result points into the table.
const EmbeddedAsset* find(const EmbeddedAssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  return it != table.assets.end() && it->key == key ? &*it : nullptr;
}

// The decoder takes out_size as the room available and sets it to the bytes written. Too small a
// raw_size makes decoding fail and too large a one is caught by the comparison, so a body never
// comes back cut or padded.
std::optional<std::string> decode(const EmbeddedAsset& a) {
  std::string out(a.raw_size, '\0');
  size_t out_size = out.size();
  auto r = BrotliDecoderDecompress(a.size, a.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != a.raw_size) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> asset_get(const EmbeddedAssetTable& table, std::string_view key) {
  const EmbeddedAsset* a = find(table, key);
  if (!a) return std::nullopt;
  return decode(*a);
}

// The returned views point into the table's data, which must outlive them. The page's own digests
// come last.
std::vector<std::string_view> csp_hashes(const EmbeddedAssetTable& table, std::string_view page) {
  std::vector<std::string_view> out(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& p : table.page_hashes)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

// For the sandbox page app_policy and the shared script digests are ignored; only that page's
// inline digests are used. Each is followed by a space, so the fixed text starting with blob:
// joins correctly even when there are none.
std::string page_policy(const EmbeddedAssetTable& table, std::string_view key, std::string_view app_policy) {
  if (key != kPythonSandboxPage) return csp_with_script_hashes(app_policy, csp_hashes(table, key));
  std::string scripts;
  for (const auto& p : table.page_hashes) {
    if (p.page != key) continue;
    for (auto h : p.hashes) {
      scripts += h;
      scripts += ' ';
    }
  }
  return "default-src 'none'; script-src " + scripts +
         "blob: 'unsafe-eval' 'wasm-unsafe-eval'; worker-src blob:; connect-src 'none'; img-src 'none'; style-src 'none'; "
         "font-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'; "
         "sandbox allow-scripts";
}

// Uses the text after the last dot and compares it case-sensitively, so .PNG, like a key without a
// dot, gets the generic binary type.
std::string_view mime_for(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "md") return "text/markdown; charset=utf-8";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "ttf") return "font/ttf";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

// For /settings the keys tried are /settings, /settings.html, /settings/index.html and
// /index.html, and the first one present wins.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string key = path.empty() ? std::string("/index.html") : std::string(path);
  // Table keys start with a slash, so a path given without one is completed before the lookup.
  if (!key.starts_with('/')) key.insert(key.begin(), '/');

  const EmbeddedAsset* hit = find(table, key);
  if (!hit) {
    std::string html = key + ".html";
    std::string nested = key + "/index.html";
    if ((hit = find(table, html))) {
      core::log::debug("zelvik_work_lib::assets", "Asset `" + key + "` not found; fallback to " + key + ".html");
    } else if ((hit = find(table, nested))) {
      core::log::debug("zelvik_work_lib::assets", "Asset `" + key + "` not found; fallback to " + key + "/index.html");
    } else if ((hit = find(table, "/index.html"))) {
      core::log::debug("zelvik_work_lib::assets", "Asset `" + key + "` not found; fallback to index.html");
    }
  }
  if (!hit) return std::nullopt;
  // A stream that does not decode ends the request with nothing; no further fallback is tried.
  auto body = decode(*hit);
  if (!body) return std::nullopt;
  ServedAsset out;
  out.key = std::string(hit->key);
  out.body = std::move(*body);
  // The type follows the entry that answered, so /settings answered by /index.html is served as
  // HTML.
  out.mime = mime_for(hit->key);
  out.is_html = hit->key.ends_with(".html");
  return out;
}

}  // namespace app
