/*
 * Checks the TOML writer and parser from two sides: exact text for layout and escapes, and round
 * trips for content. A round trip writes a Json tree, parses the text again and compares the
 * result with a normalised copy of the input, since the writer drops null members and the parser
 * returns tables sorted. The string and key tables feed the same awkward text through values,
 * keys, section headers and arrays. Separate tables of refused trees and broken documents cover
 * the error side of both functions.
 */
#include "core/toml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// What a parsed document can be compared with: no null members, members sorted by key
// (toml++ hands tables back sorted).
Json canonical(const Json& v) {
  if (v.is_array()) {
    JsonArray out;
    for (const auto& item : v.items()) out.push_back(canonical(item));
    return Json(std::move(out));
  }
  if (v.is_object()) {
    JsonObject out;
    for (const auto& [k, m] : v.members()) {
      if (!m.is_null()) out.emplace_back(k, canonical(m));
    }
    // Keys compare byte by byte, so "v10" comes before "v2". The sort runs after the nulls are
    // gone, and the recursion above has already ordered the nested objects.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return Json(std::move(out));
  }
  return v;
}

// The ASSERT lines leave only this helper, not the test that called it, so a test goes on after a
// failed round trip. Each failure prints the document or the written text, whichever the failing
// step was given.
void expect_round_trip(const Json& doc) {
  auto text = core::write_toml(doc);
  ASSERT_TRUE(text) << text.error().message << "\n" << doc.dump();
  auto back = core::parse_toml(*text);
  ASSERT_TRUE(back) << back.error().message << "\n" << *text;
  EXPECT_EQ(*back, canonical(doc)) << *text << "\nparsed: " << back->dump() << "\nwanted: " << canonical(doc).dump();
}

// These are std::string rather than char pointers because one entry holds a NUL byte: its explicit
// length of 10 (3 + 1 + 6) keeps the part after the NUL, which a plain literal would lose.
const std::string kNastyStrings[] = {
    "",
    "plain",
    "say \"hi\"",
    "back\\slash \\n not a newline",
    "\b\t\n\f\r",
    "\x01\x02\x1f\x7f",
    std::string("nul\0inside", 10),
    "中文，全角　空格",
    "😀🐈‍⬛ emoji",
    "'single' and '''triple'''",
    "\"\"\" triple double",
    "# not a comment",
    "a = b\n[not.a.table]",
    "\\u0041 literal",
    "trailing backslash \\",
    "\xC2\x85\xE2\x80\xA8 line separators",
};

// Keep these distinct: they all become members of one object, and the writer refuses duplicates.
// "a.b" must come out quoted, or it would parse as a table a holding b.
const char* const kNastyKeys[] = {
    "plain_key-1", "", "a.b", "有 空格", "key \"quoted\"", "[x]", "=", "#", "back\\slash", "tab\there", "😀", "1234",
};

// Plain values have to come before any section, because a line after "[db]" would belong to db. So
// count, zeta and alpha move ahead of db, and timeout ahead of db.opts, while the order within
// each group stays as declared. An empty array counts as a plain value.
TEST(TomlWrite, ExactLayoutAndMemberOrder) {
  Json doc = Json::object({
      {"name", "zelvik"},
      {"db", Json::object({{"path", "/srv/db"}, {"opts", Json::object({{"wal", true}})}, {"timeout", 5}})},
      {"count", 3},
      {"skipped", nullptr},
      {"items", JsonArray{Json::object({{"id", 1}}), Json::object({{"id", 2}, {"tags", JsonArray{Json("a"), Json("b")}}})}},
      {"zeta", 1.5},
      {"alpha", JsonArray{}},
  });
  auto text = core::write_toml(doc);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "name = \"zelvik\"\n"
            "count = 3\n"
            "zeta = 1.5\n"
            "alpha = []\n"
            "\n[db]\n"
            "path = \"/srv/db\"\n"
            "timeout = 5\n"
            "\n[db.opts]\n"
            "wal = true\n"
            "\n[[items]]\n"
            "id = 1\n"
            "\n[[items]]\n"
            "id = 2\n"
            "tags = [\"a\", \"b\"]\n");
  expect_round_trip(doc);

  // A document of sections only starts with its first header, not a blank line.
  auto only_sections = core::write_toml(Json::object({{"a", Json::object({{"x", 1}})}}));
  ASSERT_TRUE(only_sections);
  EXPECT_EQ(*only_sections, "[a]\nx = 1\n");
  EXPECT_EQ(*core::write_toml(Json::object()), "");
}

TEST(TomlWrite, NastyStringsAndKeysRoundTrip) {
  JsonObject members;
  // The current size numbers the members v0 to v15, which keeps their names unique and apart from
  // the keys added next.
  for (const auto& s : kNastyStrings) members.emplace_back(std::string("v") + std::to_string(members.size()), Json(s));
  for (const char* k : kNastyKeys) members.emplace_back(k, Json(k));
  JsonObject nested;
  // Each key serves twice here, as part of a section header and as the key inside that section, so
  // quoting is tested in both places.
  for (const char* k : kNastyKeys) nested.emplace_back(k, Json::object({{k, Json(k)}}));
  members.emplace_back("sections", Json(std::move(nested)));
  members.emplace_back("list", Json(JsonArray(std::begin(kNastyStrings), std::end(kNastyStrings))));
  expect_round_trip(Json(std::move(members)));

  auto text = core::write_toml(Json::object({{"s", "a\"b\\c\x01\x7f\t"}, {"a.b", 1}}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "s = \"a\\\"b\\\\c\\u0001\\u007F\\t\"\n\"a.b\" = 1\n");
}

TEST(TomlWrite, NumbersRoundTripExactly) {
  // NaN is left out because it compares unequal even to itself; it gets its own check below. The
  // last value lies beyond 2^53 and is already rounded to the nearest double, 123456789012345680,
  // and that double is what must survive.
  const double floats[] = {1.0, -0.5, 0.0, 0.1, 1e20, 1e-7, 3.141592653589793, 1e300, -2.5e-300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           123456789012345678.0};
  JsonArray list;
  for (double d : floats) list.emplace_back(d);
  Json doc = Json::object({
      {"floats", Json(list)},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {"zero", 0},
      {"neg", -1},
      {"whole", 2.0},
  });
  expect_round_trip(doc);

  auto text = core::write_toml(Json::object({{"whole", 2.0}, {"n", std::nan("")}, {"i", -HUGE_VAL}}));
  ASSERT_TRUE(text);
  // The ".0" is what keeps a whole float a float: a bare 2 would be read back as an integer.
  EXPECT_EQ(*text, "whole = 2.0\nn = nan\ni = -inf\n");
  auto back = core::parse_toml(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("whole")->type(), Json::Type::Float);
  EXPECT_TRUE(std::isnan(back->find("n")->as_double()));
}

// "[servers.meta]" attaches to the latest "[[servers]]", so an element's sub-tables must all be
// written before the next element starts. The empty middle element still needs its own header, or
// the third would become the second.
TEST(TomlWrite, NestedTablesInsideArraysOfTables) {
  Json doc = Json::object({
      {"version", 2},
      {"servers",
       JsonArray{
           Json::object({{"name", "alpha"},
                         {"meta", Json::object({{"zone", "cn"}, {"deep", Json::object({{"on", true}})}})},
                         {"ports", JsonArray{Json::object({{"p", 80}}), Json::object({{"p", 443}, {"tls", true}})}},
                         {"limits", Json::object()}}),
           Json::object(),
           Json::object({{"name", "gamma"}, {"ports", JsonArray{Json::object({{"p", 22}})}}}),
       }},
      {"empty_table", Json::object()},
      {"empty_array", Json::array()},
      {"matrix", JsonArray{Json(JsonArray{Json(1), Json(2)}), Json(JsonArray{}), Json(JsonArray{Json("x")})}},
      {"inline", JsonArray{Json(JsonArray{Json::object({{"k", 1}, {"gone", nullptr}, {"o", Json::object()}})})}},
      {"after", Json::object({{"x", "y"}})},
  });
  expect_round_trip(doc);
}

TEST(TomlWrite, RefusesWhatTomlCannotHold) {
  // The integer case is 2^63, one more than the largest i64. The duplicate cases build a
  // JsonObject directly, as a member list that holds the same key twice, once with plain values
  // and once with tables.
  struct Case {
    const char* name;
    Json doc;
  } cases[] = {
      {"top is not an object", Json(JsonArray{Json(1)})},
      {"top is a string", Json("x")},
      {"integer above i64", Json::object({{"n", static_cast<std::uint64_t>(1) << 63}})},
      {"mixed array", Json::object({{"a", JsonArray{Json(1), Json::object()}}})},
      {"mixed nested array", Json::object({{"a", JsonArray{Json(JsonArray{Json::object(), Json("x")})}}})},
      {"null inside array", Json::object({{"a", JsonArray{Json(1), Json()}}})},
      {"duplicate key", Json(JsonObject{{"a", Json(1)}, {"a", Json(2)}})},
      {"duplicate section", Json(JsonObject{{"t", Json::object()}, {"t", Json::object()}})},
      {"string not UTF-8", Json::object({{"s", "\xff"}})},
      {"key not UTF-8", Json::object({{"\xc3", 1}})},
      {"deep integer above i64",
       Json::object({{"t", JsonArray{Json::object({{"n", std::numeric_limits<std::uint64_t>::max()}})}}})},
  };
  for (const auto& c : cases) {
    auto text = core::write_toml(c.doc);
    EXPECT_FALSE(text) << c.name << ": " << (text ? *text : "");
  }
  // A null member next to a same-named real one is no duplicate: the null is left out.
  auto ok = core::write_toml(Json(JsonObject{{"a", Json()}, {"a", Json(1)}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a = 1\n");
}

TEST(TomlParse, ValueKinds) {
  // In the raw string, the \n inside the single-quoted TOML literal stays a backslash and an n,
  // and the parser must leave it so.
  auto v = core::parse_toml(R"(
neg = -5
pos = 7
f = 2.5
b = false
s = 'literal \n'
odt = 1979-05-27T07:32:00Z
odt_offset = 1979-05-27T00:32:00.999999-07:00
ldt = 1979-05-27T07:32:00
ld = 1979-05-27
lt = 07:32:00.5
arr = [1, "two", [3.0]]
[t."quoted key".inner]
x = 1
)");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->find("neg")->type(), Json::Type::Int);
  EXPECT_EQ(v->find("neg")->as_int(), -5);
  EXPECT_EQ(v->find("pos")->type(), Json::Type::UInt);
  EXPECT_EQ(v->find("f")->type(), Json::Type::Float);
  EXPECT_EQ(*v->find("b"), Json(false));
  EXPECT_EQ(*v->find("s"), Json("literal \\n"));
  EXPECT_EQ(*v->find("odt"), Json("1979-05-27T07:32:00Z"));
  EXPECT_EQ(*v->find("odt_offset"), Json("1979-05-27T00:32:00.999999-07:00"));
  EXPECT_EQ(*v->find("ldt"), Json("1979-05-27T07:32:00"));
  EXPECT_EQ(*v->find("ld"), Json("1979-05-27"));
  EXPECT_EQ(*v->find("lt"), Json("07:32:00.5"));
  EXPECT_EQ(v->find("arr")->dump(), R"([1,"two",[3.0]])");
  // The one header creates t and "quoted key" on the way to inner.
  EXPECT_EQ(v->find("t")->dump(), R"({"quoted key":{"inner":{"x":1}}})");
}

TEST(TomlParse, ErrorsCarryLineAndColumn) {
  // Only the first case fixes the column: x follows two spaces, so it stands at column 3. The
  // others pin the line and leave the column open.
  struct Case {
    const char* text;
    const char* prefix;
  } cases[] = {
      {"a = 1\nb = [1,\n  x]\n", "TOML parse error at line 3, column 3: "},
      {"a = 1\na = 2\n", "TOML parse error at line 2, column "},
      {"n = 9223372036854775808\n", "TOML parse error at line 1, column "},
      {"[t]\n[t]\n", "TOML parse error at line 2, column "},
      {"s = \"\xff\"\n", "TOML parse error at line 1, column "},
  };
  for (const auto& c : cases) {
    auto v = core::parse_toml(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().message.starts_with(c.prefix)) << v.error().message;
    // Where the prefix stops before the column, a rest such as "1: " already uses three
    // characters, so more than five still demands some description.
    EXPECT_GT(v.error().message.size(), std::string_view(c.prefix).size() + 5) << "description missing";
  }
}

}  // namespace
