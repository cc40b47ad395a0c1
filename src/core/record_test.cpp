#include "core/record.hpp"

#include <gtest/gtest.h>

namespace {

enum class Tier { General, Fast, Pro };
const core::EnumWords& enum_words(Tier*) {
  static const auto w = core::make_enum_words("ModelTier", {{0, "general"}, {1, "fast"}, {2, "pro"}});
  return w;
}

struct Inner {
  std::string id;
  static const core::RecordDesc& record();
};
ZV_RECORD(Inner, req("id", &Self::id))

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::uint32_t interval = 24;
  Tier tier = Tier::General;
  std::optional<Inner> inner;
  static const core::RecordDesc& record();
};
ZV_RECORD(Sample,
          req("name", &Self::name),
          req("count", &Self::count),
          opt("flag", &Self::flag),
          opt("note", &Self::note, core::kOmitIfNone),
          opt("tags", &Self::tags),
          opt("interval", &Self::interval),
          opt("tier", &Self::tier),
          opt("inner", &Self::inner))

std::string read_error(const std::string& text) {
  auto r = core::from_json_text<Sample>(text);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(Record, ObjectFormSkipsUnknownKeepsDefaults) {
  auto r = core::from_json_text<Sample>(R"({"count":4294967295,"extra":{"x":1},"name":"a","tier":"pro"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 4294967295u);
  EXPECT_EQ(r->interval, 24u);
  EXPECT_EQ(r->tier, Tier::Pro);
  EXPECT_FALSE(r->note);
}

TEST(Record, ArrayFormTakesFieldsInOrder) {
  auto r = core::from_json_text<Sample>(R"(["a", 0, true, null, ["t"]])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->interval, 24u);
}

TEST(Record, RejectionTexts) {
  struct Case { const char* in; const char* err; } cases[] = {
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"name":"a","count":1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"name":"a","count":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","count":1,"tier":"max"})", "unknown variant `max`, expected one of `general`, `fast`, `pro`"},
      {R"({"name":"a","count":1,"inner":{}})", "missing field `id`"},
      {R"({"name":"a","count":1,"inner":7})", "invalid type: integer `7`, expected struct Inner"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"(["a",1,false,null,[],1,"fast",null,"x"])", "invalid length 9, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Sample"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.in), c.err) << c.in;
}

TEST(Record, WriterKeepsDeclaredOrderAndOmitsByFlag) {
  Sample s;
  s.name = "n";
  s.count = 3;
  s.tags = {"x"};
  EXPECT_EQ(core::to_json(s).dump(),
            R"({"name":"n","count":3,"flag":false,"tags":["x"],"interval":24,"tier":"general","inner":null})");
  s.note = "hi";
  s.inner = Inner{"i"};
  auto round = core::from_json<Sample>(core::to_json(s));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->note, "hi");
  EXPECT_EQ(round->inner->id, "i");
}
