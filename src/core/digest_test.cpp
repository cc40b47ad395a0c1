/*
 * Checks the digest functions against fixed expected outputs, and the raw HMAC against its hex
 * form.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include "core/strings.hpp"

namespace core {
namespace {

// The published vectors: RFC 4231 case 2, RFC 2202 case 2, FIPS 180-2's "abc".
TEST(Digest, KnownVectors) {
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")), hmac_sha256_hex("Jefe", "what do ya want for nothing?"));
  EXPECT_EQ(hex_lower(hmac_sha1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-256 yields 32 bytes whatever the input length, and two hex digits per byte make 64
  // characters.
  EXPECT_EQ(hmac_sha256_hex("", "").size(), 64u);
}

}  // namespace
}  // namespace core
