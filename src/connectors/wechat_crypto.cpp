/*
 * Encrypts and decrypts strings with AES-128 in ECB mode under PKCS7 padding, and turns key texts
 * into the 16-byte keys this needs. A key text goes through base64 and, when that gives 32 bytes,
 * through hex as well. Both directions share one block routine that knows nothing of padding:
 * encryption adds it before the call, and decryption checks and strips it after. Malformed input
 * comes back as an error result, while a failure inside OpenSSL is thrown.
 */
#include "connectors/wechat_crypto.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/strings.hpp"

namespace connectors {

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ECB over whole blocks with OpenSSL's padding off; `out` may be `in`.
void ecb(const unsigned char* in, unsigned char* out, std::size_t n, const AesKey& key, bool encrypt) {
  // Owned here so that the context is freed on the throwing paths too.
  std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("AES init");
  // Without padding OpenSSL writes whole blocks only and no final call follows, so `n` must be a
  // multiple of 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // EVP takes int lengths: feed at most 1 GiB a call.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  for (std::size_t done = 0; done < n;) {
    // 1 GiB is a multiple of 16, so every chunk ends on a block boundary and is written in full.
    const std::size_t len = std::min(kChunk, n - done);
    int wrote = 0;
    if (EVP_CipherUpdate(ctx.get(), out + done, &wrote, in + done, static_cast<int>(len)) != 1)
      throw std::runtime_error("AES update");
    done += len;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string wechat_aes_encrypt(std::string_view plain, const AesKey& key) {
  // From 1 to 16, never 0: 47 bytes get one byte, 48 get a whole block. The last byte thus always
  // tells the length.
  const std::size_t pad = 16 - plain.size() % 16;
  std::string buf(plain);
  buf.append(pad, static_cast<char>(pad));
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  ecb(p, p, buf.size(), key, true);
  return buf;
}

core::Status wechat_aes_decrypt_in_place(std::string& data, const AesKey& key) {
  // Ruling out empty data also makes back() below valid.
  if (data.empty() || data.size() % 16 != 0) return core::fail("密文长度无效");
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  ecb(p, p, data.size(), key, false);
  const std::size_t pad = static_cast<unsigned char>(data.back());
  // By now `data` is overwritten, so after a padding error it holds the decrypted bytes, not the
  // ciphertext.
  if (pad == 0 || pad > 16 || pad > data.size()) return core::fail("PKCS7 填充无效");
  for (std::size_t i = data.size() - pad; i < data.size(); ++i)
    if (static_cast<unsigned char>(data[i]) != pad) return core::fail("PKCS7 填充校验失败");
  data.resize(data.size() - pad);
  return {};
}

core::Result<std::string> wechat_aes_decrypt(std::string_view cipher, const AesKey& key) {
  std::string buf(cipher);
  ZV_CHECK(wechat_aes_decrypt_in_place(buf, key));
  return buf;
}

core::Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return core::fail("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Both digits are checked before they are combined, and the position counts from 0: "0g" fails
    // at 1.
    for (std::size_t j = i; j < i + 2; ++j)
      if (hex_value(text[j]) < 0) return core::fail(fmt::format("Invalid character '{}' at position {}", std::string(1, text[j]), j));
    out.push_back(static_cast<char>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
  }
  return out;
}

core::Result<AesKey> parse_wechat_aes_key(std::string_view key_text) {
  auto raw = core::base64_decode(key_text);
  if (!raw) return core::with_context(raw.error(), "AES key base64 解码失败: {}");
  std::string bytes = std::move(*raw);
  // 32 bytes are read as hex digits and shrink to 16; 16 bytes are the key itself. Either way the
  // copy below fills the key exactly.
  if (bytes.size() == 32) {
    if (!core::is_valid_utf8(bytes)) return core::fail("AES key hex 解码失败: 非 UTF-8");
    auto h = hex_decode(bytes);
    if (!h) return core::with_context(h.error(), "AES key hex 解码失败: {}");
    bytes = std::move(*h);
  } else if (bytes.size() != 16) {
    return core::fail(fmt::format("AES key 长度不合法: base64 解码后 {} 字节", bytes.size()));
  }
  AesKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  // MD5 sets `len` to 16, which gives 32 hex digits; the rest of the buffer is unused.
  return core::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace connectors
