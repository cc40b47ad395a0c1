/*
 * Checks the text helpers against tables of inputs and expected results, run by GoogleTest. The
 * tests share no data, so they can run in any order, and in the tables a failed row is told apart
 * by the input streamed after the check. Bytes that matter one by one are written as hex escapes.
 * Besides fixed results, some tests check that two helpers agree: join undoes split, char_count
 * matches utf8_prefix, and base64_decode undoes base64_encode.
 */
#include "core/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Strings, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  abc \t\r\n", "abc"},
      {"\xC2\xA0" "abc" "\xE3\x80\x80", "abc"},                     // NBSP, ideographic space
      {"\xE2\x80\x80\xE2\x80\x85\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE1\x9A\x80\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\v\fy", "y"},
      {"a \xE3\x80\x80 b", "a \xE3\x80\x80 b"},                    // inside stays
      {"\xEF\xBB\xBFz\xE2\x80\x8B", "\xEF\xBB\xBFz\xE2\x80\x8B"},  // BOM and zero-width space are not white space
      {" \xE3\x80\x80\t", ""},
      {"", ""},
      {" \xE3\x80 ", "\xE3\x80"},                                   // broken sequence is kept as is
      {"会话", "会话"},
  };
  // PrintToString escapes unprintable bytes, so a failed row with blanks or broken UTF-8 can still
  // be read.
  for (const auto& c : cases) EXPECT_EQ(core::trim(c.in), c.out) << testing::PrintToString(c.in);
  // Both the two-byte U+00A0 and the space after it go, while the space at the far end must stay.
  EXPECT_EQ(core::trim_start("\xC2\xA0 a "), "a ");
  EXPECT_EQ(core::trim_end("\xC2\xA0 a \xC2\xA0"), "\xC2\xA0 a");
  EXPECT_TRUE(core::is_blank(" \xE3\x80\x80\n"));
  EXPECT_TRUE(core::is_blank(""));
  EXPECT_FALSE(core::is_blank(" . "));
}

TEST(Strings, SplitAndJoin) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text, sep;
    V parts;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {""}},
      {"no-sep", ",", {"no-sep"}},
      {"k::v::::w", "::", {"k", "v", "", "w"}},
      {"甲、乙、丙", "、", {"甲", "乙", "丙"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::split(c.text, c.sep), c.parts) << c.text;
    // Joining gives the text back only if split keeps empty pieces, at the end too: "a,,b," has
    // three separators and so four pieces, the last one empty. In "k::v::::w" the four colons are
    // two separators with one empty piece between them.
    if (!c.sep.empty()) {
      EXPECT_EQ(core::join(c.parts, c.sep), c.text) << c.text;
    }
  }
  const std::vector<std::string_view> views{"x", "", "y"};
  EXPECT_EQ(core::join(views, ", "), "x, , y");
  // No pieces give empty text, the same text that one empty piece gives, so join alone cannot tell
  // the two lists apart.
  EXPECT_EQ(core::join(std::vector<std::string>{}, ","), "");
}

TEST(Strings, StartsWithCaseInsensitiveAscii) {
  EXPECT_TRUE(core::starts_with_ci("Bearer abc", "bearer "));
  EXPECT_TRUE(core::starts_with_ci("HTTPS://x", "https://"));
  EXPECT_TRUE(core::starts_with_ci("abc", ""));
  // A prefix longer than the text is a plain mismatch, even though all of "ab" agrees with it.
  EXPECT_FALSE(core::starts_with_ci("ab", "abc"));
  EXPECT_FALSE(core::starts_with_ci("xbc", "abc"));
  EXPECT_FALSE(core::starts_with_ci("ÄBC", "äbc"));  // non-ASCII compares exactly
  EXPECT_FALSE(core::starts_with_ci("[", "{"));      // '[' and '{' differ by the case bit only
}

TEST(Strings, AsciiAndUnicodeCase) {
  // ASCII case changes the 52 letters and nothing else: '@' and '[' sit beside 'A' and 'Z'.
  EXPECT_EQ(core::ascii_lower("@AZ[ Äé ÉX"), "@az[ Äé Éx");
  // '`' (0x60) and '{' (0x7B) are the neighbours of 'a' and 'z', so a range that is off by one at
  // either end shows here.
  EXPECT_EQ(core::ascii_upper("`az{ äé éx"), "`AZ{ äé éX");
  EXPECT_TRUE(core::ascii_iequals("Content-Length", "content-LENGTH"));
  // Texts of different length are unequal even when one is the start of the other.
  EXPECT_FALSE(core::ascii_iequals("Content-Length", "Content-Lengt"));
  // In UTF-8 these are C3 84 and C3 A4, which differ by 0x20 just as 'A' and 'a' do; folding must
  // look at the letter range and not at that bit alone.
  EXPECT_FALSE(core::ascii_iequals("Ä", "ä"));
  // Unicode case is ICU's full mapping: the Kelvin sign becomes k, İ two characters.
  EXPECT_EQ(core::unicode_lower("ÄÉ \xE2\x84\xAA İ ΣX"), "äé k i\xCC\x87 σx");
  EXPECT_EQ(core::unicode_lower("a\xFF"), "a\xEF\xBF\xBD");  // a stray byte becomes U+FFFD
}

TEST(Strings, Utf8PrefixCountsCharacters) {
  struct Case {
    std::string_view in;
    std::size_t chars;
    std::string_view out;
  } cases[] = {
      {"abc", 2, "ab"},     {"abc", 9, "abc"},  {"", 3, ""},        {"x", 0, ""},
      {"泽维克", 2, "泽维"}, {"a😺b", 2, "a😺"}, {"\x80\x80" "a", 1, "\x80\x80"},  // a stray continuation joins the one before
  };
  for (const auto& c : cases) EXPECT_EQ(core::utf8_prefix(c.in, c.chars), c.out) << c.in << " " << c.chars;
  // The count agrees with the prefix: a text is exactly its own count of characters long.
  for (std::string_view t : {"", "abc", "泽维克", "a😺b", "\x80\x80" "a", "a\xE6\xB3", "\xF0\x9F\x98\xBA\x80"}) {
    // n has to be the smallest count that yields the whole text: n characters give all of it, n -
    // 1 give less. The cut-off sequence in "a\xE6\xB3" counts as one character, so n is 2 there,
    // and the extra \x80 after the four-byte cat adds none, so n is 1.
    const std::size_t n = core::char_count(t);
    EXPECT_EQ(core::utf8_prefix(t, n), t) << t;
    // Without this guard n - 1 would wrap around to the largest size_t for the empty text.
    if (n > 0) {
      EXPECT_LT(core::utf8_prefix(t, n - 1).size(), t.size()) << t;
    }
  }
  EXPECT_EQ(core::char_count("泽维克 zelvik"), 10u);
}

TEST(Strings, CutsMarkOnlyWhatTheyShorten) {
  struct CharCase {
    std::string_view in;
    std::size_t chars;
    std::string_view out;
  } by_chars[] = {
      {"一二三", 3, "一二三"}, {"一二三四", 3, "一二三…"}, {"", 0, ""}, {"ab", 0, "…"}, {"a😺b", 2, "a😺…"},
  };
  // The marker is not counted in the limit: four characters cut to 3 give three plus "…". With a
  // limit of 0, "ab" becomes the marker alone, but "" stays empty because nothing was cut.
  for (const auto& c : by_chars) EXPECT_EQ(core::cut_chars(c.in, c.chars, "…"), c.out) << c.in << " " << c.chars;

  struct ByteCase {
    std::string_view in;
    std::size_t bytes;
    std::string_view out;
  } by_bytes[] = {
      {"a你", 2, "a"}, {"a你", 4, "a你"}, {"a你", 3, "a"}, {"你", 2, ""}, {"abc", 2, "ab"}, {"", 5, ""},
      {"😺x", 4, "😺"}, {"😺x", 3, ""},
  };
  // "a你" is 1 + 3 bytes, so limits of 2 and 3 both fall inside the second character and back up to
  // "a"; only 4 keeps it. A first character that does not fit leaves nothing.
  for (const auto& c : by_bytes) EXPECT_EQ(core::utf8_cut(c.in, c.bytes), c.out) << c.in << " " << c.bytes;
}

TEST(Strings, PlainPathComponent) {
  // The limit is in bytes: 85 three-byte characters make exactly 255, and one more letter is too
  // many. U+0085 is the two bytes C2 85, so testing single bytes below 0x20 would not find it,
  // while its near neighbour C2 A0 must pass.
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"notes.md", true},
      {"笔记 2025", true},
      {"...", true},
      {".hidden", true},
      {std::string(255, 'a'), true},
      {[] { std::string s; for (int i = 0; i < 85; ++i) s += "中"; return s; }(), true},  // 255 bytes
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {[] { std::string s = "a"; for (int i = 0; i < 85; ++i) s += "中"; return s; }(), false},  // 256 bytes
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
      {"c1\xC2\x85", false},  // NEL, a C1 control
      {"nbsp\xC2\xA0ok", true},
      {"bad\xff", false},
      {"\xC0\xAF", false},  // overlong '/'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::is_plain_component(c.name), c.plain) << testing::PrintToString(c.name);
  }
}

TEST(Strings, Base64KnownVectorsAndBinaryRoundTrip) {
  // One byte left over after the groups of three gives two symbols and "==", two bytes give three
  // symbols and "=". The last two rows reach '/' and '+', the symbols in which the URL-safe
  // alphabet differs.
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"}, {"\xFB\xEF", "++8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::base64_encode(c.plain), c.encoded);
    auto back = core::base64_decode(c.encoded);
    // ASSERT leaves the test before *back is read from a failed result, and the message with
    // error() is evaluated only on failure.
    ASSERT_TRUE(back) << c.encoded << ": " << back.error().message;
    EXPECT_EQ(*back, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths are 0, 37, 74 and so on up to 222, which covers all three remainders modulo 3.
  // Each part is taken from the end, so bytes from 0x80 up occur in every non-empty one.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(all.size() - len);
    EXPECT_EQ(core::base64_decode(core::base64_encode(part)).value(), part);
  }
}

TEST(Strings, Base64DecodingIsStrict) {
  // In "Zh==" the 'h' is 33 (100001), and its low four bits belong to no byte, so they must be
  // zero; 'g' (100000) is the accepted form. With one '=' the low two bits must be zero, which '9'
  // (111101) breaks. A single symbol left over, as in "Z===", holds 6 bits and cannot make a byte,
  // hence the length error.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {"Zm9v-_==", "Invalid symbol 45, offset 4."},  // URL-safe alphabet is not accepted
      {"Zm8=Zm8=", "Invalid symbol 61, offset 3."},  // padding in the middle
      {"Zg=A", "Invalid symbol 61, offset 2."},
      {"Zg=", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zm9", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z===", "Invalid input length."},
      {"Zm9vY", "Invalid input length."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero trailing bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYmF=", "Invalid last symbol 70, offset 6."},
  };
  for (const auto& c : cases) {
    auto got = core::base64_decode(c.text);
    ASSERT_FALSE(got) << testing::PrintToString(c.text);
    EXPECT_EQ(got.error().message, c.error) << testing::PrintToString(c.text);
  }
}

}  // namespace
