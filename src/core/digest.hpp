#pragma once
// Message digests and HMACs over bytes, for the request signers of every module. The results are
// the raw digest bytes; the _hex forms are lower-case hexadecimal.

#include <string>
#include <string_view>

namespace core {

std::string sha256_hex(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
std::string hmac_sha1(std::string_view key, std::string_view message);

}  // namespace core
