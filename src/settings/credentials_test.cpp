/*
 * Exercises the credential texts and the key lookup through the public functions, from round trips
 * and altered payloads to lost keys and racing creators. The tests compare exact error messages,
 * so a reworded message in the code has to be changed here too. Texts of the legacy form are built
 * by a local helper, because the code under test can only read them.
 */
#include "settings/credentials.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <thread>

#include "core/strings.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/scoped_env.hpp"

namespace settings {
namespace {

class Credentials : public zv_testing::HomeTest {};

TEST_F(Credentials, RoundTripWithFreshNonces) {
  // Sealing the same text twice must give different results, as each call draws its own nonce.
  auto a = encrypt_secret_v2("sk-live-123");
  auto b = encrypt_secret_v2("sk-live-123");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("v2:"));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt_secret(*a), "sk-live-123");
  EXPECT_EQ(*decrypt_secret(*b), "sk-live-123");
  auto empty = encrypt_secret_v2("");
  ASSERT_TRUE(empty);
  // 12 nonce bytes and 16 tag bytes make 28, which Base64 turns into 40 characters; the prefix
  // adds 3. 28 leaves a remainder of 1 when divided by 3, hence the two padding signs.
  EXPECT_EQ(empty->size(), 43u);
  EXPECT_TRUE(empty->ends_with("=="));
  EXPECT_EQ(*decrypt_secret(*empty), "");
  // A payload stored without its prefix still decrypts.
  EXPECT_EQ(*decrypt_secret(a->substr(3)), "sk-live-123");

  // The key file: 32 bytes, 0600, in a 0700 settings folder.
  struct stat st{};
  ASSERT_EQ(::stat(default_master_key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Credentials, TamperingAndMalformedTexts) {
  auto text = *encrypt_secret_v2("secret");
  auto payload = *core::base64_decode(text.substr(3));
  // The payload ends with the tag, so flipping a bit of its last byte leaves nonce and ciphertext
  // intact.
  payload[payload.size() - 1] ^= 1;  // the tag
  EXPECT_EQ(decrypt_secret("v2:" + core::base64_encode(payload)).error().message, "V2 解密失败: aead::Error");
  payload = *core::base64_decode(text.substr(3));
  // Bytes 0 to 11 are the nonce and "secret" fills 12 to 17, so index 13 is the second ciphertext
  // byte.
  payload[13] ^= 1;  // the ciphertext
  EXPECT_EQ(decrypt_secret("v2:" + core::base64_encode(payload)).error().message, "V2 解密失败: aead::Error");
  // A bare nonce passes the length check and fails for want of a tag, so the message is that of a
  // cipher failure.
  EXPECT_EQ(decrypt_secret("v2:" + core::base64_encode(payload.substr(0, 12))).error().message,
            "V2 解密失败: aead::Error");
  EXPECT_EQ(decrypt_secret("v2:").error().message, "V2 payload 太短");
  // Without a prefix the legacy attempt comes first and yields nothing; the V2 fallback then
  // reports the empty payload.
  EXPECT_EQ(decrypt_secret("").error().message, "V2 payload 太短");
  // Upper-case V is no prefix: the whole text fails Base64 at the colon.
  auto upper = decrypt_secret("V" + text.substr(1));
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().message.starts_with("Invalid symbol")) << upper.error().message;
}

TEST_F(Credentials, MasterKeyFromEnvironment) {
  const std::string key(32, 'k');
  // White space on both sides shows that the value is trimmed before decoding.
  zv_testing::ScopedEnvOverride padded("ZELVIK_MASTER_KEY", " \n" + core::base64_encode(key) + "\n ");
  auto k = load_master_key();
  ASSERT_TRUE(k) << k.error().message;
  EXPECT_EQ(std::string(k->begin(), k->end()), key);
  auto text = *encrypt_secret_v2("x");
  EXPECT_FALSE(std::filesystem::exists(default_master_key_path()));  // a set variable never falls back
  // Valid Base64, but only 24 bytes. The text sealed above is fine; decryption already stops at
  // the key lookup.
  zv_testing::ScopedEnvOverride short_key("ZELVIK_MASTER_KEY", core::base64_encode(std::string(24, 'k')));
  EXPECT_EQ(load_master_key().error().message, "ZELVIK_MASTER_KEY 必须是 32 字节（Base64 编码）");
  EXPECT_EQ(decrypt_secret(text).error().message, "ZELVIK_MASTER_KEY 必须是 32 字节（Base64 编码）");
}

TEST_F(Credentials, KeyFileNamedByEnvironment) {
  // Neither parent folder has been made, so the first load must create them along with the key.
  const auto path = dir() / "deep" / "er" / "key.bin";
  zv_testing::ScopedEnvOverride key_file("ZELVIK_MASTER_KEY_FILE", path.string());
  auto first = load_master_key();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  // The second call has to read the stored key, not generate another.
  EXPECT_EQ(*load_master_key(), *first);

  zv_testing::rewrite_file(path, std::string(33, 'x'));
  EXPECT_EQ(load_master_key().error().message, "密钥文件大小不正确: 期望 32 字节，实际 33 字节");
  // stat succeeds on a folder, so the lookup goes on to reading it and must fail there instead of
  // creating a key.
  const auto folder = dir() / "a-folder";
  std::filesystem::create_directories(folder);
  zv_testing::ScopedEnvOverride folder_named("ZELVIK_MASTER_KEY_FILE", folder.string());
  EXPECT_EQ(load_master_key().error().message, "读取密钥文件失败: " + folder.string());
}

TEST_F(Credentials, LostKeyIsNeverSilentlyReplaced) {
  auto text = *encrypt_secret_v2("provider-key");
  // The quoted text in this store is what marks the key as lost, not as never made, once the file
  // is removed.
  zv_testing::rewrite_file(settings() / "providers.toml", "[[providers]]\nid = \"p\"\nencrypted_key = \"" + text + "\"\n");
  std::filesystem::remove(default_master_key_path());
  // Covers both lookups: decryption, which may not create a key, and encryption, which otherwise
  // would.
  for (auto r : {decrypt_secret(text), encrypt_secret_v2("new")}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(kMasterKeyMissing)) << r.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(default_master_key_path()));
  EXPECT_NE(zv_testing::read_file(settings() / "providers.toml").find(text), std::string::npos);
}

TEST_F(Credentials, RacingCreatorsShareOneKey) {
  // Sized up front so that the references held by the threads stay valid; each thread writes its
  // own element, and the keys are compared after all have joined.
  std::vector<MasterKey> keys(8);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k] { k = *load_master_key(); });
  for (auto& t : threads) t.join();
  // Creators that lose the link race read the winner's file, so no thread may end up with its own
  // random key.
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

// Builds Base64 of ciphertext and tag without the nonce, as the legacy reader supplies that
// itself. Key and nonce are passed as bare pointers, so they must hold 32 and 12 bytes.
std::string legacy_text(const std::string& key, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return core::base64_encode(out);
}

TEST_F(Credentials, LegacyTextsNeedTheConfiguredBuiltInKey) {
  const std::string key = "Legacy_Key_0123456789abcdef+/=AB";
  const std::string nonce = "legacy_nonce";
  const std::string text = legacy_text(key, nonce, "old-secret");
  ASSERT_TRUE(encrypt_secret_v2("make a key"));  // so the V2 fallback has a key to try
  // The fallback takes the first 12 of the 26 bytes (10 of text, 16 of tag) as a nonce; the 14
  // left are too few for a tag.
  auto without = decrypt_secret(text);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message, "V2 解密失败: aead::Error");
  zv_testing::ScopedEnvOverride legacy{{"ZELVIK_LEGACY_CREDENTIAL_KEY", key}, {"ZELVIK_LEGACY_CREDENTIAL_NONCE", nonce}};
  EXPECT_EQ(*decrypt_secret(text), "old-secret");
  // New texts are always the V2 form.
  EXPECT_TRUE(encrypt_secret_v2("x")->starts_with("v2:"));
}

}  // namespace
}  // namespace settings
