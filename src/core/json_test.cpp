/*
 * Feeds text literals to parse_json and compares the resulting values, error messages and
 * re-serialised text with exact expectations. Member order, number kind and error position count
 * as part of the contract, so a parser change that keeps the values but alters one of these fails
 * here. The writer is checked separately for floats, string escapes and the indented form.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

using core::Json;

TEST(Json, ParseKeepsOrderDuplicatesAndNumberKinds) {
  auto v = core::parse_json(R"({"b":1,"a":-2,"b":2.5,"c":18446744073709551615,"d":[true,null,"x"]})");
  ASSERT_TRUE(v) << v.error().message;
  // Five, not four: the second "b" stays as its own member.
  ASSERT_EQ(v->members().size(), 5u);
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[0].second.type(), Json::Type::UInt);
  EXPECT_EQ(v->members()[1].second.type(), Json::Type::Int);
  EXPECT_EQ(v->members()[2].second.type(), Json::Type::Float);
  EXPECT_EQ(v->find("b")->as_double(), 2.5);  // last one wins for plain lookup
  EXPECT_EQ(v->find("c")->as_uint(), 18446744073709551615ull);
  EXPECT_EQ(v->dump(), R"({"b":1,"a":-2,"b":2.5,"c":18446744073709551615,"d":[true,null,"x"]})");
}

TEST(Json, RejectsMalformedInput) {
  // Among the byte cases, ed a0 80 encodes a surrogate, c0 af is an overlong slash and e4 b8 is a
  // three-byte sequence cut short.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "tru", "\"\xff\"", "{'a':1}", "01", "1.", "-", ".5", "1e",
                          "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\tb\"", "\"\\x\"", "\"\xed\xa0\x80\"",
                          "\"\xc0\xaf\"", "\"\xe4\xb8\"", "1e400", "[1 2]", "{\"a\" 1}", "nul"}) {
    auto v = core::parse_json(bad);
    EXPECT_FALSE(v) << bad;
    if (!v) {
      EXPECT_TRUE(v.error().message.starts_with("invalid JSON")) << v.error().message;
    }
  }
  // The brackets balance, so nesting depth is the only reason to refuse this text.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  EXPECT_FALSE(core::parse_json(deep));
}

TEST(Json, ReadsEscapesNumbersAndUnicode) {
  auto v = core::parse_json(R"( {"s":"\u4f60\ud83d\ude00\n\"\/","n":-0,"m":-9223372036854775808,
                              "big":18446744073709551616,"f":1E2, "u":"猫"} )");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->find("s")->as_string(), "你😀\n\"/");
  EXPECT_EQ(v->find("m")->as_int(), INT64_MIN);
  // One above the largest 64-bit unsigned value, so it falls back to Float.
  EXPECT_EQ(v->find("big")->type(), Json::Type::Float);
  EXPECT_EQ(v->find("f")->type(), Json::Type::Float);
  EXPECT_EQ(v->find("u")->as_string(), "猫");
  auto err = core::parse_json("{\n  \"a\": tru }");
  ASSERT_FALSE(err);
  // Column 8 is the "t" of tru: two spaces, three bytes of "a", a colon and a space come before
  // it.
  EXPECT_EQ(err.error().message, "invalid JSON: invalid literal at line 2 column 8");
  // Trailing characters are placed where they start, not at the top of the text.
  struct Case { const char* text; const char* error; } trailing[] = {
      {"{} x", "invalid JSON: trailing characters at line 1 column 4"},
      {"[1]\n\n  ]", "invalid JSON: trailing characters at line 3 column 3"},
      {"\"猫\"1", "invalid JSON: trailing characters at line 1 column 6"},  // columns count bytes
  };
  for (const auto& c : trailing) EXPECT_EQ(core::parse_json(c.text).error().message, c.error) << c.text;
}

TEST(Json, FloatsAreWrittenInShortestForm) {
  // The cases pin where exponents begin: 1e15 is still plain digits and 1e16 is not; 0.000012345
  // is plain and 0.0000012345 is not.
  struct Case { double in; const char* out; } cases[] = {
      {1.0, "1.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {-3.0, "-3.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1e20, "1e20"}, {1.5e20, "1.5e20"}, {0.001, "0.001"}, {1e-7, "1e-7"},
      {123.456, "123.456"}, {0.0, "0.0"}, {0.000012345, "0.000012345"}, {0.0000012345, "1.2345e-6"}, {0.00012345, "0.00012345"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::format_double(c.in), c.out) << c.in;
  // JSON has no NaN literal.
  EXPECT_EQ(Json(std::numeric_limits<double>::quiet_NaN()).dump(), "null");
}

TEST(Json, StringEscapes) {
  EXPECT_EQ(core::json_quote("a\"b\\c\n\t\x01/é"), "\"a\\\"b\\\\c\\n\\t\\u0001/é\"");
}

TEST(Json, PrettyFormMatchesTwoSpaceStyle) {
  Json v = Json::object({{"a", 1}, {"b", Json::array()}, {"c", Json::object()}, {"d", core::JsonArray{Json(1), Json("x")}}});
  EXPECT_EQ(v.dump_pretty(), "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    \"x\"\n  ]\n}");
}
