/*
 * Tests signatures, version order, manifest rules and the page's commands with keys made at run
 * time and a local HTTP server. TestKey writes the key and signature texts itself, so the
 * updater's parsers are held against a separately built form. The server handlers capture local
 * variables by reference, so a test changes the next answer by assigning to one. The command tests
 * fix the clock and move it by hand, which takes them across the three-hour interval without
 * waiting.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>

#include "core/strings.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace updater {
namespace {

// A minisign key pair made for the test, with files in the forms the updater reads.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Every TestKey has this same id, so a test with the wrong key passes the id comparison and
  // reaches the signature check itself.
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  TestKey() {
    // The library must be initialised before the key pair is drawn.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string pubkey_base64() const {
    // 2 + 8 + 32 = 42 bytes, the size parse_public_key insists on. The comment line shows the id
    // with its bytes reversed, as a little-endian number; the parser reads only the line's prefix.
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return core::base64_encode("untrusted comment: minisign public key: 0807060504030201\n" + core::base64_encode(raw) + "\n");
  }
  std::string sign_raw(std::string_view m) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }
  // Base64 of a signature file; prehashed ("ED") or legacy ("Ed").
  std::string signature_base64(std::string_view data, bool prehashed = true,
                               std::string trusted = "timestamp:1700000000\tfile:zelvik") const {
    std::string sig;
    if (prehashed) {
      // The digest must have the same length as in verify_signature, or the two sides would sign
      // and check different messages.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      sig = sign_raw(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      sig = sign_raw(data);
    }
    // Covers the raw signature and the comment text without "trusted comment: ", the same bytes
    // that verify_signature puts together.
    std::string global = sign_raw(sig + trusted);
    // Four lines: the second decodes to 2 + 8 + 64 = 74 bytes, the fourth to 64. The id sits
    // outside what sig covers.
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       core::base64_encode((prehashed ? "ED" : "Ed") + id + sig) + "\ntrusted comment: " + trusted +
                       "\n" + core::base64_encode(global) + "\n";
    return core::base64_encode(file);
  }
};

TEST(Signature, AcceptsOnlyWhatTheKeySigned) {
  TestKey k;
  auto key = parse_public_key(k.pubkey_base64());
  ASSERT_TRUE(key) << key.error().message;
  const std::string package = "package bytes \x00\x01 end";
  EXPECT_TRUE(verify_signature(*key, package, k.signature_base64(package)));
  // The legacy form signs the data directly, so this takes the other branch of verify_signature.
  EXPECT_TRUE(verify_signature(*key, package, k.signature_base64(package, false)));

  EXPECT_FALSE(verify_signature(*key, package + "x", k.signature_base64(package)));
  TestKey other;
  auto other_key = parse_public_key(other.pubkey_base64());
  ASSERT_TRUE(other_key);
  auto wrong = verify_signature(*other_key, package, k.signature_base64(package));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "更新包签名校验失败");  // same key id, other key

  // A trusted comment changed after signing.
  auto text = core::base64_decode(k.signature_base64(package));
  ASSERT_TRUE(text);
  std::string forged = *text;
  // Both texts are 11 bytes long, and the first signature stays valid for the package, so only the
  // check of the trusted comment can refuse this.
  forged.replace(forged.find("file:zelvik"), 11, "file:evil!!");
  EXPECT_FALSE(verify_signature(*key, package, core::base64_encode(forged)));
  EXPECT_FALSE(verify_signature(*key, package, "not base64!"));
}

TEST(Signature, ReadsTheConfiguredKeyForm) {
  // The shipped key: a comment line naming the id, then the 42-byte key.
  auto key = parse_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDczMkZFNTQ1OEE4MTFFQTAKUldTZ0hvR0tSZVV2YzF3dVoxV3R2aXE3"
      "WFo1YzNRcjhxdHhNWEZ6dFhWRlpoRVdNMTJCekRuUk0K");
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->key_id[0], 0xA0);  // ids are stored little-endian: 732FE5458A811EA0
  // One line instead of two fails the line count, before any key bytes are looked at.
  EXPECT_FALSE(parse_public_key(core::base64_encode("just one line\n")));
}

TEST(Versions, CompareAsNumbers) {
  EXPECT_EQ(newer_than("0.1.44", "0.1.43"), true);
  EXPECT_EQ(newer_than("0.1.43", "0.1.43"), false);
  // Compared as text, "0.2.0" would come after "0.10.0"; as numbers, 2 is less than 10.
  EXPECT_EQ(newer_than("0.2.0", "0.10.0"), false);
  EXPECT_EQ(newer_than("v1.0.0", "0.9.9"), true);
  // An unreadable version gives no answer at all, which differs from false, the answer for "not
  // newer".
  EXPECT_EQ(newer_than("1.0", "0.9.9"), std::nullopt);
  EXPECT_EQ(newer_than("1.0.0-beta", "0.9.9"), std::nullopt);
}

TEST(Check, AsksTheEndpointsInOrderAndVerifiesTheDownload) {
  TestKey k;
  auto key = parse_public_key(k.pubkey_base64());
  ASSERT_TRUE(key);
  const std::string package = "the new program";
  std::string manifest;
  // The manifest is captured by reference and filled in later, because its text needs the server's
  // own address.
  zv_testing::TestServer server([&](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("GET /version/mac.json")) return zv_testing::http_reply(404, "no");
    if (request.starts_with("GET /version/linux.json")) return zv_testing::http_reply(200, manifest);
    if (request.starts_with("GET /pkg")) return zv_testing::http_reply(200, package);
    return zv_testing::http_reply(404, "");
  });
  // The first address answers 404, so a release can come back only if check() goes on to the
  // second.
  const std::vector<std::string> endpoints = {server.url("/version/mac.json"), server.url("/version/linux.json")};

  manifest = R"({"version":"v0.1.44","notes":"n","pub_date":"2026-01-01","platforms":{")" + platform_key() +
             R"(":{"url":")" + server.url("/pkg") + R"(","signature":")" + k.signature_base64(package) + R"("}}})";
  auto found = check(endpoints, "0.1.43");
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  // The manifest says "v0.1.44"; the leading 'v' is gone from the parsed release.
  EXPECT_EQ((*found)->version, "0.1.44");
  auto got = download(**found, *key);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, package);

  Release tampered = **found;
  // This signature is well formed and made with the right key, but for other bytes, so the refusal
  // comes from the comparison with the package.
  tampered.signature = k.signature_base64("another program");
  EXPECT_FALSE(download(tampered, *key));

  auto same = check(endpoints, "0.1.44");
  ASSERT_TRUE(same);
  // An equal version is a successful check with an empty result, unlike the failure below.
  EXPECT_FALSE(same->has_value());

  // An object without a version does not parse as a manifest, so neither endpoint counts and
  // check() reports an error.
  manifest = "{}";
  auto none = check(endpoints, "0.1.43");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Could not fetch a valid release JSON from the remote");
}

TEST(Commands, CheckThenDownloadAsThePageCalls) {
  TestKey k;
  const std::string package = "the new program";
  std::string version = "0.1.44";
  zv_testing::TestServer server([&](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("GET /version.json"))
      return zv_testing::http_reply(
          200, R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-01-01","platforms":{")" + platform_key() +
                   R"(":{"url":")" + server.url("/pkg") + R"(","signature":")" + k.signature_base64(package) + R"("}}})");
    if (request.starts_with("GET /pkg")) return zv_testing::http_reply(200, package);
    return zv_testing::http_reply(404, "");
  });
  const UpdateSource source{{server.url("/version.json")}, k.pubkey_base64(), "0.1.43"};
  zv_testing::TempHome home;
  auto clock = home.fix_clock("2026-12-01T08:00:00Z");
  const char* no_release = "没有可下载的更新，请先检查更新";
  const char* no_installer = "此版本暂不支持自动安装更新，请从官网下载新版本";
  UpdateCommands updates;

  // Nothing has been checked yet, so no release is stored and the call fails before any request.
  EXPECT_EQ(updates.run("download", source).error().message, no_release);
  auto found = updates.run("check", source);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->dump(),
            R"({"available":true,"currentVersion":"0.1.43","version":"0.1.44","date":"2026-01-01","body":"n"})");
  auto downloaded = updates.run("download", source);
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  EXPECT_TRUE(downloaded->is_null());
  // This message, and not a download error, shows that the package was fetched and verified first.
  EXPECT_EQ(updates.run("download_and_install", source).error().message, no_installer);
  EXPECT_EQ(updates.run("install", source).error().message, no_installer);

  // A check that finds nothing newer (the next one, 3 hours on) forgets the release found before.
  version = "0.1.43";
  // Three hours is past the 179-minute mark, so the next check asks the server again, and its
  // empty result replaces the stored release.
  clock->advance(kCheckEvery);
  auto none = updates.run("check", source);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->is_null());
  EXPECT_EQ(updates.run("download", source).error().message, no_release);
}

// The page checks at its start and every 3 hours; pages loaded in between (a reload, another tab)
// are answered from the last check, and a check that reads no manifest is an answer too, not a
// failed call.
TEST(Commands, OneCheckStandsForThreeHoursAndAFailedOneIsAnAnswer) {
  // Both are atomic so that the handler can use them from another thread while the test reads or
  // sets them.
  std::atomic<int> asked = 0;
  std::atomic<bool> up = false;
  zv_testing::TestServer server([&](const std::string& request) -> std::optional<std::string> {
    if (!request.starts_with("GET /version.json")) return zv_testing::http_reply(404, "");
    // Counted before the 503 answer, so a failed check shows up in the number too.
    ++asked;
    if (!up) return zv_testing::http_reply(503, "down");
    // parse_manifest asks only that the signature is not empty, so "x" is enough in a test that
    // downloads nothing.
    return zv_testing::http_reply(200, R"({"version":"0.1.44","platforms":{")" + platform_key() +
                                           R"(":{"url":"https://example.com/p","signature":"x"}}})");
  });
  const UpdateSource source{{server.url("/version.json")}, "", "0.1.43"};
  zv_testing::TempHome home;
  auto clock = home.fix_clock("2026-12-01T08:00:00Z");
  UpdateCommands updates;

  auto failed = updates.run("check", source);
  ASSERT_TRUE(failed) << failed.error().message;
  EXPECT_EQ(failed->dump(), R"({"available":false,"error":"Could not fetch a valid release JSON from the remote"})");
  EXPECT_EQ(asked, 1);
  // The feed is back, but a page loaded again within the 3 hours gets the same answer unasked.
  up = true;
  // 180 minutes less one minute and one second is 178:59, just short of the 179-minute limit, so
  // the stored answer still serves.
  clock->advance(kCheckEvery - kCheckSlack - std::chrono::seconds(1));
  EXPECT_EQ(updates.run("check", source)->dump(), failed->dump());
  EXPECT_EQ(asked, 1);
  // The page's own timer, 3 hours after the check it started a moment before this one began.
  clock->advance(std::chrono::seconds(1));
  // One second more makes exactly 179:00. The limit is inclusive, so this call asks the server,
  // and the interval starts anew from here.
  auto found = updates.run("check", source);
  ASSERT_TRUE(found);
  ASSERT_NE(found->find("version"), nullptr);
  EXPECT_EQ(found->find("version")->as_string(), "0.1.44");
  EXPECT_EQ(asked, 2);
  // One hour after the second check, its answer is repeated and the count stays at 2.
  clock->advance(std::chrono::hours(1));
  EXPECT_EQ(updates.run("check", source)->dump(), found->dump());
  EXPECT_EQ(asked, 2);
}

TEST(Manifest, PackagesMustComeOverHttps) {
  std::string m = R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://example.com/p","signature":"x"}}})";
  EXPECT_FALSE(parse_manifest(m, "linux-x86_64"));
  // A loopback address is refused as well unless the caller passes the flag, which is off by
  // default.
  m = R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:9/p","signature":"x"}}})";
  EXPECT_FALSE(parse_manifest(m, "linux-x86_64"));
  EXPECT_TRUE(parse_manifest(m, "linux-x86_64", true));
  // The flag is set and the address acceptable, so what fails here is the missing entry for this
  // platform.
  EXPECT_FALSE(parse_manifest(m, "linux-aarch64", true));
}

}  // namespace
}  // namespace updater
