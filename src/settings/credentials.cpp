/*
 * Seals secrets with AES-256-GCM, opens them again, and finds the 32-byte master key both
 * directions depend on. Sealing looks up the key, draws a random nonce and returns prefixed
 * Base64; opening chooses by the prefix, and tries the legacy key first on a text without one. The
 * key is looked up anew on each call, so a changed variable or file counts from the next call on.
 * Sealing may create a missing key file, opening may not: a new key could not open an old text.
 */
#include "settings/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/launch_env.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"

#ifndef ZELVIK_LEGACY_KEY
#define ZELVIK_LEGACY_KEY ""
#endif
#ifndef ZELVIK_LEGACY_NONCE
#define ZELVIK_LEGACY_NONCE ""
#endif

namespace settings {

namespace {

constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256-GCM without associated data; nullopt on any cipher failure (a wrong key, an altered
// byte, a text shorter than the tag).
std::optional<std::string> gcm_open(const std::uint8_t* key, const std::uint8_t* nonce, std::string_view sealed) {
  // Keeps the subtraction below from wrapping around: 15 bytes minus 16 would give a huge unsigned
  // n. Exactly 16 bytes is valid, the sealed form of an empty text, with n = 0.
  if (sealed.size() < kTagLen) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const std::size_t n = sealed.size() - kTagLen;
  std::string out(n, '\0');
  int len = 0;
  auto* data = reinterpret_cast<const unsigned char*>(sealed.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  // The nonce length has to be set between the two init calls: the first picks the cipher, the
  // second reads that many bytes from the nonce pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) return std::nullopt;
  // With n = 0 there is nothing to feed in; len stays 0 and the final call still checks the tag.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, data,
                                 static_cast<int>(n)) != 1)
    return std::nullopt;
  // The ctrl call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::uint8_t tag[kTagLen];
  std::copy(data + n, data + n + kTagLen, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1) return std::nullopt;
  int fin = 0;
  // The tag is compared here, so it must have been set before. Until this call succeeds, out holds
  // unverified bytes and must not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) return std::nullopt;
  return out;
}

// Returns the ciphertext with the tag behind it, the layout gcm_open takes apart: 11 bytes of text
// give 27. The nonce is not part of the result, and the caller must not use one twice with the
// same key, since GCM then no longer protects the texts.
std::optional<std::string> gcm_seal(const std::uint8_t* key, const std::uint8_t* nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  std::string out(plain.size() + kTagLen, '\0');
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1) return std::nullopt;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                                          reinterpret_cast<const unsigned char*>(plain.data()),
                                          static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) return std::nullopt;
  // The tag exists only after the final call. It fills the last 16 bytes, because GCM ciphertext
  // is as long as its plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          out.data() + plain.size()) != 1)
    return std::nullopt;
  return out;
}

// The program's secrets are taken from the environment at start; the key file's path is not one.
std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> v;
  // A variable that is set but empty still counts as given, so launch_secret is not asked for it.
  if (const char* raw = std::getenv(name)) v = std::string(raw);
  else v = core::launch_secret(name);
  // A value that is not UTF-8 is treated like an unset one, and callers move on to their next
  // source.
  if (!v || !core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The path of the key file and whether it is the default one.
std::filesystem::path key_file_path(bool& is_default) {
  if (auto p = named_master_key_file()) {
    is_default = false;
    return *p;
  }
  is_default = true;
  return default_master_key_path();
}

core::Result<MasterKey> key_from_env(const std::string& value) {
  ZV_TRY(bytes, core::base64_decode(core::trim(value)));
  // The size is that of the decoded bytes: 32 bytes are 44 Base64 characters. A shorter or longer
  // key is refused, not padded or cut.
  if (bytes->size() != 32) return core::fail("ZELVIK_MASTER_KEY 必须是 32 字节（Base64 编码）");
  MasterKey k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

core::Result<MasterKey> read_key_file(const std::filesystem::path& path) {
  // The result has two layers: a failed one is a read error, while a successful one without bytes
  // is reported as "not found".
  auto bytes = core::read_store_file(path);
  if (!bytes) return core::with_context(core::underlying(bytes.error()), "读取密钥文件失败: {}", core::path_display_string(path));
  if (!*bytes) return core::fail_with_cause(fmt::format("读取密钥文件失败: {}", core::path_display_string(path)), "not found");
  if ((*bytes)->size() != 32) return core::fail(fmt::format("密钥文件大小不正确: 期望 32 字节，实际 {} 字节", (*bytes)->size()));
  struct stat st{};
  static std::atomic<bool> warned{false};  // once per process: every decryption reads the file
  // Looks at the group and other bits: 0644 & 077 leaves 044 and warns, 0600 leaves 0. The
  // exchange stands last so that a file with proper rights does not use up the single warning. The
  // key is used either way.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && !warned.exchange(true)) {
    core::log::warn(kTarget, "主密钥文件权限过宽，建议设为 0600",
                    {{"path", core::path_display_string(path)}, {"mode", fmt::format("{:o}", st.st_mode & 0777)}});
  }
  MasterKey k{};
  std::copy((*bytes)->begin(), (*bytes)->end(), k.begin());
  return k;
}

// True when any store that holds credential texts holds one: then a missing key file means the
// key was lost, and making a new one would orphan those texts for good.
bool stored_credentials_exist() {
  std::vector<std::filesystem::path> files = {core::config_toml_path()};
  std::error_code ec;
  // Looks at the direct entries of the settings folder, not into subfolders.
  for (std::filesystem::directory_iterator it(core::settings_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".toml" || it->path().extension() == ".json") files.push_back(it->path());
  }
  for (const auto& f : files) {
    auto bytes = core::read_store_file(f);
    if (!bytes) return true;  // unreadable: assume the worst
    // Searches the raw bytes for an opening quote followed by the prefix, so a store that no
    // longer parses still counts.
    if (*bytes && ((*bytes)->find("\"v2:") != std::string::npos || (*bytes)->find("'v2:") != std::string::npos))
      return true;
  }
  return false;
}

// Writes a fresh key so that it appears whole or not at all, and never over another one: the
// bytes go to an exclusive temporary file first, which is then linked to the final name (link
// fails when the name exists, as O_EXCL would).
core::Result<MasterKey> create_key_file(const std::filesystem::path& path, bool is_default) {
  const auto parent = path.parent_path();
  ZV_CHECK(core::ensure_dir(parent));
  // Only the default folder is narrowed to 0700; the parent of a key file named by the user keeps
  // its mode.
  if (is_default) ::chmod(parent.c_str(), 0700);
  MasterKey k{};
  core::random().fill(k);
  // The temporary file sits in the target's folder because a hard link cannot cross file systems.
  // Process id and random part keep racing creators apart.
  const auto tmp = parent / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), core::random_hex(8));
  core::UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) return core::fail(core::errno_text(errno));
  // A partial write counts as failure. The fsync comes before the link, so the final name does not
  // appear ahead of the key bytes.
  const bool written = ::write(fd.get(), k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd.get()) == 0;
  // Saved at once, since closing and unlinking may change errno.
  const int werr = errno;
  fd.reset();
  if (!written) {
    ::unlink(tmp.c_str());
    return core::fail(core::errno_text(werr));
  }
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before the unlink for the same reason. That unlink removes just the temporary name;
  // after a successful link the key lives on under the final one.
  const int lerr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (lerr == EEXIST) return read_key_file(path);  // another process won the race: use its key
    return core::fail(core::errno_text(lerr));
  }
  core::log::info(kTarget, "已生成新的主密钥", {{"path", core::path_display_string(path)}});
  return k;
}

core::Result<MasterKey> master_key(bool may_create) {
  // A variable that is set but holds a bad key ends the lookup with an error; the key file is not
  // tried instead.
  if (auto v = env_text("ZELVIK_MASTER_KEY")) return key_from_env(*v);
  bool is_default = true;
  const auto path = key_file_path(is_default);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return read_key_file(path);
  const int err = errno;
  // Only ENOENT means "no key yet". After, say, a permission error the key may well exist, so
  // nothing is created.
  if (err != ENOENT) {
    return core::fail_with_cause(fmt::format("读取密钥文件失败: {}", core::path_display_string(path)), core::errno_text(err));
  }
  // With may_create false the stores are not scanned, and the missing-key error comes back even if
  // no credential is stored.
  if (!may_create || stored_credentials_exist()) {
    core::log::error(kTarget, "主密钥文件缺失，已保存的加密凭据无法解密；不会生成新密钥以免覆盖",
                     {{"path", core::path_display_string(path)}});
    return core::fail(fmt::format("{}: {}", kMasterKeyMissing, core::path_display_string(path)), core::ErrorKind::master_key_missing);
  }
  return create_key_file(path, is_default);
}

}  // namespace

core::Status check_master_key_at_start() {
  std::optional<std::string> given;
  if (const char* raw = std::getenv("ZELVIK_MASTER_KEY")) given = std::string(raw);
  else given = core::launch_secret("ZELVIK_MASTER_KEY");
  if (given) {
    // A value the key reader would pass over (not UTF-8) is as wrong as one it refuses.
    auto key = core::is_valid_utf8(*given) ? key_from_env(*given) : core::fail("not UTF-8");
    if (!key)
      return core::with_context(key.error(), "ZELVIK_MASTER_KEY 无效: 需要 32 字节密钥的 Base64 编码（{}）");
    return {};
  }
  bool is_default = true;
  const auto path = key_file_path(is_default);
  struct stat st{};
  // Only an absent file passes. Other stat failures go on to read_key_file, whose error is then
  // reported.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (auto key = read_key_file(path); !key) {
    const char* what = is_default ? "主密钥文件" : "ZELVIK_MASTER_KEY_FILE";
    return core::with_context(key.error(), "{} 无效（{}）: {}", what, core::path_display_string(path));
  }
  return {};
}

namespace {

struct LegacyKey {
  std::string key;
  std::string nonce;
};

// The built-in key of the legacy form: the build's setting, overridable from the environment.
std::optional<LegacyKey> legacy_key() {
  std::string key = env_text("ZELVIK_LEGACY_CREDENTIAL_KEY").value_or(ZELVIK_LEGACY_KEY);
  std::string nonce = env_text("ZELVIK_LEGACY_CREDENTIAL_NONCE").value_or(ZELVIK_LEGACY_NONCE);
  // Both lengths are counted in raw bytes, not Base64. If either is off, there is no legacy key
  // and decrypt_legacy gives up before decoding.
  if (key.size() != 32 || nonce.size() != kNonceLen) return std::nullopt;
  return LegacyKey{std::move(key), std::move(nonce)};
}

// Each failure gives nullopt instead of an error, so that decrypt_secret can go on and try the
// text as a V2 payload.
std::optional<std::string> decrypt_legacy(std::string_view text) {
  auto lk = legacy_key();
  if (!lk) return std::nullopt;
  auto sealed = core::base64_decode(text);
  if (!sealed) return std::nullopt;
  auto plain = gcm_open(reinterpret_cast<const std::uint8_t*>(lk->key.data()),
                        reinterpret_cast<const std::uint8_t*>(lk->nonce.data()), *sealed);
  if (!plain || !core::is_valid_utf8(*plain)) return std::nullopt;
  return plain;
}

}  // namespace

std::filesystem::path default_master_key_path() { return core::settings_dir() / "master_key.bin"; }

std::optional<std::filesystem::path> named_master_key_file() {
  if (auto p = env_text("ZELVIK_MASTER_KEY_FILE")) return std::filesystem::path(*p);
  return std::nullopt;
}

core::Result<MasterKey> load_master_key() { return master_key(true); }
core::Result<MasterKey> read_master_key() { return master_key(false); }

core::Result<std::string> encrypt_secret_v2(std::string_view plaintext) {
  ZV_TRY(key, load_master_key());
  std::uint8_t nonce[kNonceLen];
  core::random().fill(nonce);
  auto sealed = gcm_seal(key->data(), nonce, plaintext);
  if (!sealed) return core::fail("加密失败: aead::Error");
  // The nonce goes in front, where decrypt_secret_v2 expects it. An empty plaintext makes 12 + 16
  // = 28 bytes, or 40 Base64 characters plus the prefix.
  std::string payload(reinterpret_cast<const char*>(nonce), kNonceLen);
  payload += *sealed;
  return "v2:" + core::base64_encode(payload);
}

core::Result<std::string> decrypt_secret_v2(const MasterKey& key, std::string_view payload_base64) {
  ZV_TRY(payload, core::base64_decode(payload_base64));
  // Covers the nonce alone. A payload of exactly 12 bytes passes here and is refused by gcm_open,
  // which finds no tag.
  if (payload->size() < kNonceLen) return core::fail("V2 payload 太短");
  auto plain = gcm_open(key.data(), reinterpret_cast<const std::uint8_t*>(payload->data()),
                        std::string_view(*payload).substr(kNonceLen));
  if (!plain) return core::fail("V2 解密失败: aead::Error");
  if (!core::is_valid_utf8(*plain)) return core::fail("invalid utf-8 sequence in decrypted text");
  return std::move(*plain);
}

core::Result<std::string> decrypt_secret(std::string_view text) {
  if (text.starts_with("v2:")) {
    ZV_TRY(key, read_master_key());
    return decrypt_secret_v2(*key, text.substr(3));
  }
  // A text without prefix may be either form, and the GCM tag decides: the wrong key yields
  // nullopt. Trying the legacy key first means such texts open without a master key; when both
  // fail, the caller sees the V2 error.
  if (auto plain = decrypt_legacy(text)) return *plain;
  ZV_TRY(key, read_master_key());
  return decrypt_secret_v2(*key, text);
}

}  // namespace settings
