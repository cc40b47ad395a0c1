#pragma once
// The updater: asks the release manifests in their order, compares the version and checks an
// update package against the minisign public key before anything is done with it.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The configured key: Base64 of the two-line minisign public key file.
core::Result<PublicKey> parse_public_key(std::string_view pubkey_base64);

// Checks data against a signature given as Base64 of a minisign signature file (legacy "Ed" or
// pre-hashed "ED"), including the signature of its trusted comment.
core::Status verify_signature(const PublicKey& key, std::string_view data, std::string_view signature_base64);

struct Release {
  std::string version;  // without a leading 'v'
  std::string notes;
  std::string pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // Base64 minisign signature of the package
};

// "linux-x86_64" and so on: the manifest's key for this build.
std::string platform_key();

// Reads one release manifest (our own form):
//   {"version": "0.1.44", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// The package URL must be https (or loopback http when allow_loopback_http is set).
core::Result<Release> parse_manifest(std::string_view json, std::string_view platform, bool allow_loopback_http = false);

// a > b for MAJOR.MINOR.PATCH texts; nothing when either does not parse.
std::optional<bool> newer_than(std::string_view a, std::string_view b);

// Asks each endpoint in order; the first that answers with a valid manifest decides. A newer
// release comes back; the same or an older one gives nothing.
core::Result<std::optional<Release>> check(const std::vector<std::string>& endpoints, std::string_view current_version);

// Fetches the package and verifies it; the bytes come back only when the signature holds.
core::Result<std::string> download(const Release& release, const PublicKey& key);

// Where updates come from: the configured manifests and key, and this build's version.
struct UpdateSource {
  std::vector<std::string> endpoints;
  std::string pubkey_base64;
  std::string current_version;
};

// How often the manifests are asked: the page checks at its start and every 3 hours, and a check
// asked sooner (the page loaded again in a browser, a second tab) gets the last one's answer. A
// minute's slack keeps the page's own 3-hour timer, which started a moment before the check it
// follows, from landing on the remembered answer.
inline constexpr std::chrono::minutes kCheckEvery{3 * 60};
inline constexpr std::chrono::minutes kCheckSlack{1};

// The page's update commands ("check", "download", "download_and_install", "install"): a check
// remembers the release it found, a download fetches and verifies that one. The calls block on
// the network, so callers run them off the main thread; any thread may call (one check at a time,
// a second waits for the first's answer).
class UpdateCommands {
 public:
  // check: null when nothing newer is there, else {available, currentVersion, version, date, body};
  // {available: false, error} when no manifest could be read (offline, say): an expected answer,
  // which the page passes over in silence, not a failed call.
  // download: null once the package is verified. A verified package is not put in place: this
  // build has no installer, so installing fails with its message.
  core::Result<core::Json> run(std::string_view command, const UpdateSource& source);

 private:
  core::Json check_now(const UpdateSource& source);

  std::mutex check_mutex_;  // held through a check, so a second one waits for its answer
  std::optional<std::chrono::steady_clock::time_point> checked_at_;  // on core::clock(), when the last check began
  core::Json checked_;                                                 // its answer
  std::mutex mutex_;
  std::optional<Release> found_;  // of the last check
  bool verified_ = false;         // its package was downloaded and verified
};

}  // namespace updater
