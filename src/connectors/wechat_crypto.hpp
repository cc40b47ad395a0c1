#pragma once
// The cipher of WeChat's media CDN: AES-128 in ECB mode with PKCS#7 padding (OpenSSL with its
// own padding off, so that a bad pad gets our own error), the two key-text forms items carry,
// MD5 for uploads, and the CDN's percent-encoding.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace connectors {

using AesKey = std::array<std::uint8_t, 16>;

// Plain bytes padded to a whole number of blocks (a full block when already whole).
std::string wechat_aes_encrypt(std::string_view plain, const AesKey& key);
// Errors: "密文长度无效", "PKCS7 填充无效", "PKCS7 填充校验失败".
core::Result<std::string> wechat_aes_decrypt(std::string_view cipher, const AesKey& key);
// In place, for large downloads: the plain text is a prefix of `data` afterwards.
core::Status wechat_aes_decrypt_in_place(std::string& data, const AesKey& key);

// Base64 of the 16 key bytes, or Base64 of their 32 hexadecimal digits. Errors:
// "AES key base64 解码失败: {}", "AES key hex 解码失败: 非 UTF-8", "AES key hex 解码失败: {}",
// "AES key 长度不合法: base64 解码后 {} 字节".
core::Result<AesKey> parse_wechat_aes_key(std::string_view key_text);

// Pairs of hexadecimal digits of either case. Errors: "Odd number of digits",
// "Invalid character '{c}' at position {i}".
core::Result<std::string> hex_decode(std::string_view text);

std::string md5_hex(std::string_view bytes);

}  // namespace connectors
