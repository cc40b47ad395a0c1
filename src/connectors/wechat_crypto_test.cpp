// The CDN cipher, its key texts and MD5, with `openssl enc` as a second reader of our ciphertext
// and a second writer of the ciphertext we read.
#include "connectors/wechat_crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/strings.hpp"
#include "net/url.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace connectors {
namespace {

// The sixteen bytes all differ, so a parser that swaps, drops or repeats one cannot produce an
// equal array.
const AesKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// Must spell the same bytes as kKey: `openssl` is given this text while our own cipher is given
// the array. The last test of the file holds the two together.
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
std::string key_bytes() { return std::string(reinterpret_cast<const char*>(kKey.data()), kKey.size()); }

// Encrypts or decrypts `in` with the command-line tool, passing both texts through files in the
// test's folder. No `-nopad` is given, so the tool adds and strips the PKCS#7 padding itself,
// which makes it a check on ours.
std::string openssl(const zv_testing::TempDir& dir, const std::string& in, bool decrypt) {
  const auto src = dir.path() / "in.bin", dst = dir.path() / "out.bin";
  zv_testing::write_file(src, in);
  // Without this, a run that fails would leave the previous call's output to be read as its own.
  std::filesystem::remove(dst);
  const int rc = std::system(fmt::format("openssl enc {} -aes-128-ecb -K {} -in '{}' -out '{}'", decrypt ? "-d" : "-e",
                                         kKeyHex, src.string(), dst.string()).c_str());
  EXPECT_EQ(rc, 0) << "openssl enc failed";
  return zv_testing::read_file(dst);
}

TEST(WechatCipher, OpensslReadsOurCiphertextAndWeReadItsForEverySizeAroundABlock) {
  zv_testing::TempDir dir{"wechat-aes"};
  // Sizes on both sides of a block boundary, and 1000, which is 62 whole blocks and 8 bytes.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    std::string plain(n, '\0');
    // Neighbouring blocks get different bytes, so blocks swapped or repeated by a mistake change
    // the text.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7 + 3);
    const std::string ours = wechat_aes_encrypt(plain, kKey);
    // The division drops the remainder, then one block is added: 15 gives 16, 16 gives 32 and 17
    // gives 32.
    EXPECT_EQ(ours.size(), n / 16 * 16 + 16) << n;
    EXPECT_EQ(openssl(dir, ours, true), plain) << n;
    const std::string theirs = openssl(dir, plain, false);
    EXPECT_EQ(theirs, ours) << n;
    auto back = wechat_aes_decrypt(theirs, kKey);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, plain) << n;
  }
}

TEST(WechatCipher, PaddingAndLengthFaultsGetTheirTexts) {
  // Raw blocks (padding off) whose plain text ends in the given bytes.
  auto blocks_ending = [](std::string tail) {
    // Fills up to a whole block: a tail of 3 bytes gets 13 of 'x'.
    std::string plain(16 - tail.size() % 16, 'x');
    plain += tail;
    std::string c = wechat_aes_encrypt(plain, kKey);
    return c.substr(0, c.size() - 16);  // drop the full padding block our encoder adds
  };
  struct Case {
    std::string cipher;
    std::string error;  // empty: decrypts to the expected plain
    std::string plain;
  };
  // The last plain byte is the pad length and must be 1 to 16, so 0x00 and 0x11 (17) are refused
  // outright. In "\x03\x03\x02" the 2 asks for two bytes of 2 but finds a 3 before it; in
  // "\x02\x01\x03\x03" the 3 asks for three and finds a 1.
  const std::vector<Case> cases = {
      {"", "密文长度无效", ""},
      {std::string(15, 'a'), "密文长度无效", ""},
      {std::string(33, 'a'), "密文长度无效", ""},
      {blocks_ending(std::string(1, '\0')), "PKCS7 填充无效", ""},
      {blocks_ending(std::string(1, '\x11')), "PKCS7 填充无效", ""},
      {blocks_ending("\x03\x03\x02"), "PKCS7 填充校验失败", ""},
      {blocks_ending("\x02\x01\x03\x03"), "PKCS7 填充校验失败", ""},
      {wechat_aes_encrypt("", kKey), "", ""},
      {blocks_ending("ab\x02\x02"), "", std::string(12, 'x') + "ab"},
  };
  for (const auto& c : cases) {
    auto r = wechat_aes_decrypt(c.cipher, kKey);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.plain);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(WechatCipher, KeyTextsOfBothFormsAndTheirFaults) {
  const std::string b64_bytes = core::base64_encode(key_bytes());
  const std::string b64_hex_upper = core::base64_encode("00112233445566778899AABBCCDDEEFF");
  struct Case {
    std::string text;
    std::string error;  // empty: gives kKey
  };
  // The plain hex text is itself valid Base64: its 32 characters decode to 24 bytes, so the length
  // is at fault and not the alphabet. The byte 0xff occurs in no UTF-8 text, so that key fails
  // before its digits are read.
  const std::vector<Case> cases = {
      {b64_bytes, ""},
      {core::base64_encode(kKeyHex), ""},
      {b64_hex_upper, ""},
      {b64_bytes.substr(0, b64_bytes.size() - 1), "AES key base64 解码失败: "},
      {kKeyHex, "AES key 长度不合法: base64 解码后 24 字节"},
      {core::base64_encode("0123456789abcdef0123456789abcdeg"), "AES key hex 解码失败: Invalid character 'g' at position 31"},
      {core::base64_encode(std::string(31, 'a') + "\xff"), "AES key hex 解码失败: 非 UTF-8"},
      {core::base64_encode("short"), "AES key 长度不合法: base64 解码后 5 字节"},
  };
  for (const auto& c : cases) {
    auto k = parse_wechat_aes_key(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(k) << c.text << ": " << k.error().message;
      EXPECT_EQ(*k, kKey) << c.text;
    } else {
      ASSERT_FALSE(k) << c.text;
      // Only the start is compared, because the Base64 fault goes on with the decoder's own words.
      EXPECT_TRUE(k.error().message.starts_with(c.error)) << k.error().message;
    }
  }
}

TEST(WechatCipher, Md5AndCdnPercentEncoding) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // Encoding works byte by byte, so the one Chinese character becomes three escapes.
  EXPECT_EQ(net::percent_encode_component("aZ09-._~+/= 中"), "aZ09-._~%2B%2F%3D%20%E4%B8%AD");
  EXPECT_EQ(core::hex_lower(key_bytes()), kKeyHex);
}

}  // namespace
}  // namespace connectors
