/*
 * Looks for a newer release in the manifests and hands out its package only after the signature
 * holds. check() fetches each endpoint and parse_manifest turns the answer into a Release;
 * download() fetches that release's package and passes it to verify_signature. UpdateCommands
 * joins the two across calls: a check stores the release it found, and a later download works from
 * that stored copy, so it fails until a check has found one.
 */
#include "updater/updater.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "net/http.hpp"

namespace updater {

namespace {

// The local static runs the initialisation once, even when several threads arrive together.
// sodium_init returns 1 if the library was already set up, so only a negative result is a failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a small text file, without their line breaks.
std::vector<std::string> lines_of(std::string_view text) {
  // Trailing empty lines are dropped so that callers can test an exact line count: "a\r\nb\n"
  // gives {"a", "b"}, with or without the last break.
  std::vector<std::string> out = core::split(text, "\n");
  for (auto& l : out)
    if (!l.empty() && l.back() == '\r') l.pop_back();
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Takes an optional 'v' and exactly three decimal numbers without leading zeros, so "1.0",
// "1.02.3" and "1.0.0-beta" fail. On failure out may already hold the earlier parts.
bool parse_triple(std::string_view text, std::array<std::uint64_t, 3>& out) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string> parts = core::split(text, ".");
  if (parts.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    // Digits only, and at most nine of them, means std::stoull below can neither throw nor
    // overflow.
    if (p.empty() || p.size() > 9 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (p.size() > 1 && p[0] == '0') return false;
    out[i] = std::stoull(p);
  }
  return true;
}

// A missing member, one of another type and a parent that is no object all read as empty text, so
// callers need to test only for that.
std::string string_member(const core::Json& obj, std::string_view key) {
  const core::Json* v = obj.is_object() ? obj.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

core::Result<PublicKey> parse_public_key(std::string_view pubkey_base64) {
  auto text = core::base64_decode(pubkey_base64);
  if (!text) return core::with_context(text.error(), "更新公钥无效: {}");
  auto lines = lines_of(*text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return core::fail("更新公钥无效: 格式错误");
  auto raw = core::base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte key, which gives
  // the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return core::fail("更新公钥无效: 不是 Ed25519 公钥");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

core::Status verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64) {
  if (!sodium_ready()) return core::fail("签名校验不可用");
  auto text = core::base64_decode(signature_base64);
  if (!text) return core::with_context(text.error(), "更新包签名无效: {}");
  auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return core::fail("更新包签名无效: 格式错误");
  auto sig = core::base64_decode(lines[1]);
  auto global = core::base64_decode(lines[3]);
  // The first signature is 2 + 8 + 64 = 74 bytes (mark, key id, signature); the second is a bare
  // 64-byte signature. The fixed offsets below rely on these sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return core::fail("更新包签名无效: 长度错误");
  const bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0) return core::fail("更新包签名无效: 未知的签名算法");
  // The id only tells which key was meant and gives a clearer message; the proof is the signature
  // check that follows.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return core::fail("更新包签名与更新公钥不匹配");

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int bad;
  if (prehashed) {
    // In the pre-hashed form the signed message is the 64-byte BLAKE2b digest of the data, so the
    // digest length must match the signer's.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key.data());
  }
  if (bad) return core::fail("更新包签名校验失败");

  // The trusted comment is signed together with the signature.
  std::string signed_comment(sig->data() + 10, 64);
  // The signed text is the 64 raw signature bytes followed by the comment without its prefix,
  // which ties the comment to this one signature.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()))
    return core::fail("更新包签名校验失败");
  return {};
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::optional<bool> newer_than(std::string_view a, std::string_view b) {
  std::array<std::uint64_t, 3> x{}, y{};
  if (!parse_triple(a, x) || !parse_triple(b, y)) return std::nullopt;
  // Arrays compare element by element, major number first: 0.2.0 is not newer than 0.10.0, because
  // 2 < 10.
  return x > y;
}

core::Result<Release> parse_manifest(std::string_view json, std::string_view platform, bool allow_loopback_http) {
  auto doc = core::parse_json(json);
  if (!doc || !doc->is_object()) return core::fail("更新清单无效");
  Release r;
  r.version = string_member(*doc, "version");
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  // The comparison serves only as a syntax check: it has a value, true or false, whenever the
  // version parses.
  if (!newer_than(r.version, "0.0.0").has_value()) return core::fail("更新清单无效: 版本号");
  r.notes = string_member(*doc, "notes");
  r.pub_date = string_member(*doc, "pub_date");
  const core::Json* platforms = doc->find("platforms");
  const core::Json* entry = platforms && platforms->is_object() ? platforms->find(platform) : nullptr;
  if (!entry) return core::fail("更新清单中没有本平台的安装包");
  r.url = string_member(*entry, "url");
  r.signature = string_member(*entry, "signature");
  if (!r.url.starts_with("https://") && !(allow_loopback_http && r.url.starts_with("http://127.0.0.1:")))
    return core::fail("更新清单无效: 下载地址");
  // Only presence is tested here; download() checks the signature itself once it has the bytes.
  if (r.signature.empty()) return core::fail("更新清单无效: 缺少签名");
  return r;
}

namespace {

core::Result<std::string> fetch(const std::string& url) {
  ZV_TRY(client, net::HttpClientBuilder().connect_timeout(std::chrono::seconds(10)).timeout(std::chrono::minutes(10)).build());
  net::HttpRequest req;
  req.url = url;
  ZV_TRY(res, client->send(req));
  // Any status but 200 counts as a failure, so an error page is not taken for a manifest or
  // package.
  if (res->status != 200) return core::fail("HTTP " + std::to_string(res->status));
  return std::move(res->body);
}

}  // namespace

core::Result<std::optional<Release>> check(const std::vector<std::string>& endpoints, std::string_view current_version) {
  for (const auto& endpoint : endpoints) {
    auto body = fetch(endpoint);
    if (!body) continue;
    // Packages come over https; only a loopback manifest (tests) may name a loopback package.
    auto release = parse_manifest(*body, platform_key(), endpoint.starts_with("http://127.0.0.1:"));
    if (!release) continue;
    // A current version that does not parse counts as nothing newer, not as an error. Either way
    // this endpoint has decided, and the later ones are not asked.
    if (newer_than(release->version, current_version).value_or(false)) return std::optional<Release>(*release);
    return std::optional<Release>();
  }
  return core::fail("Could not fetch a valid release JSON from the remote");
}

core::Result<std::string> download(const Release& release, const PublicKey& key) {
  auto body = fetch(release.url);
  if (!body) return core::with_context(body.error(), "下载更新失败: {}");
  ZV_CHECK(verify_signature(key, *body, release.signature));
  return body;
}

// run() calls this with check_mutex_ held. mutex_ is taken only after the network part, so a
// download reading found_ does not wait for it. A failed check returns before that, leaving an
// earlier found release available for download.
core::Json UpdateCommands::check_now(const UpdateSource& source) {
  auto r = check(source.endpoints, source.current_version);
  if (!r) {
    core::log::warn("zelvik_work_lib::updater", "检查更新失败", {{"error", r.error().message}});
    return core::Json::object({{"available", false}, {"error", r.error().message}});
  }
  std::lock_guard lock(mutex_);
  found_ = *r;
  verified_ = false;
  if (!*r) return core::Json(nullptr);
  const auto& rel = **r;
  return core::Json::object({{"available", true},
                             {"currentVersion", source.current_version},
                             {"version", rel.version},
                             {"date", rel.pub_date},
                             {"body", rel.notes}});
}

core::Result<core::Json> UpdateCommands::run(std::string_view command, const UpdateSource& source) {
  if (command == "check") {
    std::lock_guard lock(check_mutex_);
    const auto now = core::clock().steady();
    // The first call has no time stored and always asks. After that the stored answer serves until
    // 180 - 1 = 179 minutes have passed since the last check began, and a failed answer is kept
    // just as long.
    if (!checked_at_ || now - *checked_at_ >= kCheckEvery - kCheckSlack) {
      checked_at_ = now;
      checked_ = check_now(source);
    }
    return checked_;
  }
  if (command == "download" || command == "download_and_install") {
    std::optional<Release> rel;
    {
      // The release is copied under the lock and the download runs outside it, so a check
      // finishing meanwhile can replace found_ without disturbing this one.
      std::lock_guard lock(mutex_);
      rel = found_;
    }
    if (!rel) return core::fail("没有可下载的更新，请先检查更新");
    ZV_TRY(key, parse_public_key(source.pubkey_base64));
    ZV_TRY(bytes, download(*rel, *key));
    {
      std::lock_guard lock(mutex_);
      verified_ = true;
    }
    if (command == "download") return core::Json(nullptr);
  }
  // Reached by download_and_install after its package has verified, and directly by "install" or
  // any unknown command.
  return core::fail("此版本暂不支持自动安装更新，请从官网下载新版本");
}

}  // namespace updater
