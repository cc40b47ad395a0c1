/*
 * Computes SHA-256 digests and SHA-1 or SHA-256 HMACs with OpenSSL's one-shot calls, keeping no
 * state between calls. The HMAC functions share one helper and differ in the digest they hand it;
 * the hex forms pass the raw bytes through hex_lower.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/strings.hpp"

namespace core {

namespace {

std::string hmac_with(const EVP_MD* md, std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       out, &len);
  // The length goes in explicitly because a raw digest may contain zero bytes, where a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view message) { return hmac_with(EVP_sha256(), key, message); }
std::string hmac_sha256_hex(std::string_view key, std::string_view message) { return hex_lower(hmac_sha256(key, message)); }
std::string hmac_sha1(std::string_view key, std::string_view message) { return hmac_with(EVP_sha1(), key, message); }

}  // namespace core
