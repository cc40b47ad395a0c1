/*
 * Exercises the record layer with small structs whose fields are declared in ZV_RECORD. JSON text
 * goes through core::from_json_text into a struct or an error whose message is compared word for
 * word, and core::to_json goes the other way. The second part reads update requests into
 * core::Changes and applies them to an existing struct; the third builds records from a base
 * struct's fields. Declared order matters throughout, as it fixes both the written key order and
 * the positions of the array form.
 */
#include "core/record.hpp"

#include <gtest/gtest.h>

namespace {

enum class Tier { General, Fast, Pro };
// The unnamed pointer is never read: its type alone sets this overload apart from one for another
// enum. The numbers must match the enumerators' values, so that Pro, value 2, goes with "pro".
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
  // A read leaves this value in place when the key is absent; being other than zero, it lets the
  // tests tell a kept default from a zeroed field.
  std::uint32_t interval = 24;
  Tier tier = Tier::General;
  std::optional<Inner> inner;
  static const core::RecordDesc& record();
};
// The order here is the array form's: count is the second element, tier the seventh. Fields
// declared with opt may be absent. Of the two optionals, an empty note is left out when written,
// while an empty inner, lacking the flag, is written as null.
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
  // Five elements for eight fields: the array may stop early once the required name and count are
  // there, and interval, tier and inner keep their initial values. The null fills the place of
  // note, so the list that follows lands in tags.
  auto r = core::from_json_text<Sample>(R"(["a", 0, true, null, ["t"]])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(r->interval, 24u);
}

TEST(Record, RejectionTexts) {
  // Numbers are judged by how they are written as well as by size: 2.0 and 1e2 are whole but count
  // as floating point, while 4294967296 is an integer one past the u32 range. One element is too
  // short because count is required; nine are one more than the declared fields.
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

// ---- updates derived from a record ----------------------------------------------------------

namespace {

struct Stored {
  std::string id;
  std::string name;
  std::uint32_t interval = 24;
  std::optional<std::string> note;
  Tier tier = Tier::General;
  Inner inner;
  std::vector<std::string> tags;
  static const core::RecordDesc& record();
};
ZV_RECORD(Stored,
          opt("id", &Self::id),
          opt("name", &Self::name),
          opt("interval", &Self::interval),
          opt("note", &Self::note),
          opt("tier", &Self::tier),
          opt("inner", &Self::inner),
          opt("tags", &Self::tags))

struct UpdateInnerRequest {
  core::Changes<Inner> changes;
  static const core::RecordDesc& record();
};
// Inner requires id, but in an update it may be missing: an empty object is accepted and changes
// nothing.
ZV_RECORD(UpdateInnerRequest, fields_of(&Self::changes))

struct UpdateStoredRequest {
  std::string stored_id;
  std::optional<std::string> tier;  // any word; the merge maps it
  std::optional<UpdateInnerRequest> inner;
  core::Changes<Stored> changes;
  static const core::RecordDesc& record();
};
// The own tier and inner replace the record fields of those names, and inner has to, because
// fields_of refuses a field that holds a record. With id left out, stored_id and six others make
// the seven places of the array form.
ZV_RECORD(UpdateStoredRequest,
          req("stored_id", &Self::stored_id),
          opt("tier", &Self::tier),
          fields_of(&Self::changes, {"id"}),
          opt("inner", &Self::inner))

Stored merged(const std::string& update) {
  Stored s;
  s.id = "s1";
  s.name = "old";
  s.note = "kept";
  s.tags = {"a"};
  s.inner.id = "i1";
  auto r = core::from_json_text<UpdateStoredRequest>(update);
  EXPECT_TRUE(r) << r.error().message;
  // EXPECT_TRUE records the failure and goes on, so the error case has to leave before r is used
  // as a value.
  if (!r) return s;
  // Has to come before apply_to: take removes the name from the changes, and the bracketed form
  // would otherwise be overwritten by the sent one.
  if (auto n = r->changes.take(&Stored::name)) s.name = "[" + *n + "]";
  if (r->tier) s.tier = *r->tier == "pro" ? Tier::Pro : Tier::General;
  // Applied to the existing inner rather than assigned over it, so an id that was not sent
  // survives.
  if (r->inner) r->inner->changes.apply_to(s.inner);
  r->changes.apply_to(s);
  return s;
}

std::string update_error(const std::string& text) {
  auto r = core::from_json_text<UpdateStoredRequest>(text);
  return r ? std::string("ok") : r.error().message;
}

}  // namespace

TEST(RecordUpdate, OnlySentFieldsChange) {
  Stored s = merged(R"({"stored_id":"s1","interval":3,"id":"other","note":null})");
  EXPECT_EQ(s.interval, 3u);
  EXPECT_EQ(s.id, "s1");  // left out of the update: an unknown key
  EXPECT_EQ(s.note, "kept");  // null is no change
  EXPECT_EQ(s.name, "old");
  EXPECT_EQ(s.tags, std::vector<std::string>{"a"});

  // Every record field not left out is part of the update, though the update names none of them.
  s = merged(R"({"stored_id":"s1","tags":[],"note":"n","tier":"PRO-ish","inner":{"id":"i2"}})");
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.note, "n");
  EXPECT_EQ(s.tier, Tier::General);  // the own field's lenient reading, not the enum's
  EXPECT_EQ(s.inner.id, "i2");
  EXPECT_EQ(merged(R"({"stored_id":"s1","inner":{}})").inner.id, "i1");  // a nested update changes its sent fields only

  // A field taken for special handling is not set again as sent.
  EXPECT_EQ(merged(R"({"stored_id":"s1","name":"new"})").name, "[new]");
}

TEST(RecordUpdate, ReadsWithTheRecordsNamesTextsAndOrder) {
  // These texts come from reading alone; nothing is merged. A tier of 3 is told to be a string,
  // with no list of the enum's words, because the own field is the one read.
  struct Case { const char* in; const char* err; } cases[] = {
      {R"({"interval":1})", "missing field `stored_id`"},
      {R"({"stored_id":"s","interval":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"stored_id":"s","tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"stored_id":"s","tier":3})", "invalid type: integer `3`, expected a string"},
      {R"({"stored_id":"s","inner":5})", "invalid type: integer `5`, expected struct UpdateInnerRequest"},
      {R"({"stored_id":"s","name":"a","name":"b"})", "duplicate field `name`"},
      // Own fields named as record fields take their places: stored_id, name, interval, note,
      // tier, inner, tags.
      {R"([])", "invalid length 0, expected struct UpdateStoredRequest with 7 elements"},
      {R"(["s","n",1,null,"x",null,[],0])", "invalid length 8, expected fewer elements in array"},
      {R"(["s","n",1,null,"x",null,"t"])", "invalid type: string \"t\", expected a sequence"},
      {R"(["s","n",1,null,"x",null,["t"]])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_error(c.in), c.err) << c.in;
}

namespace {
struct Misnamed {
  core::Changes<Stored> changes;
  static const core::RecordDesc& record();
};
// Stored has no field of this name. The mistake compiles and shows when record() is first called.
ZV_RECORD(Misnamed, fields_of(&Self::changes, {"identifier"}))
struct WholeInner {
  core::Changes<Stored> changes;
  static const core::RecordDesc& record();
};
ZV_RECORD(WholeInner, fields_of(&Self::changes))
}  // namespace

TEST(RecordUpdateDeathTest, FaultyDeclarationsStopAtFirstUse) {
  // EXPECT_DEATH runs the call in a child process and matches the pattern against its standard
  // error, so the test itself goes on after the stop.
  EXPECT_DEATH(Misnamed::record(), "leaves out `identifier`");
  EXPECT_DEATH(WholeInner::record(), "field `inner` holds a record");
}

// ---- records made from another ------------------------------------------------------------

namespace {

// A stored form, a view of it that sends one more field, and one that a request reads: fewer
// fields, two of them required, one read another way.
struct Kept {
  std::string id;
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  static const core::RecordDesc& record();
};
ZV_RECORD(Kept, opt("id", &Self::id), opt("name", &Self::name), opt("note", &Self::note, core::kOmitIfNone),
          opt("tags", &Self::tags))

struct Shown : Kept {
  std::uint32_t uses = 0;
  static const core::RecordDesc& record();
};
ZV_RECORD(Shown, base_fields<Kept>(), req("uses", &Self::uses))

struct Asked : Kept {
  std::string tag_text;  // "a,b": the request's own reading of `tags`
  static const core::RecordDesc& record();
};
// The own tags stands in the base's place although it is listed first, which gives name, note,
// tags. note is opt in Kept but required here, and id becomes an unknown key.
ZV_RECORD(Asked, opt("tags", &Self::tag_text), base_fields<Kept>({.left_out = {"id"}, .required = {"name", "note"}}))

// A field of its own among the base's: the base in two runs.
struct Listed : Kept {
  bool on = false;
  static const core::RecordDesc& record();
};
// Both ends are included: the first run gives id and name, the second starts at note and drops
// tags, so the keys are id, name, on, note.
ZV_RECORD(Listed, base_fields<Kept>({.to = "name"}), req("on", &Self::on),
          base_fields<Kept>({.from = "note", .left_out = {"tags"}}))

struct Unknown : Kept {
  static const core::RecordDesc& record();
};
ZV_RECORD(Unknown, base_fields<Kept>({.left_out = {"identifier"}}))

}  // namespace

TEST(RecordFromBase, ViewsReadAndWriteTheBaseFieldsInTheirOrder) {
  Shown s;
  s.id = "k1";
  s.name = "n";
  s.tags = {"a"};
  s.uses = 3;
  EXPECT_EQ(core::to_json(s).dump(), R"({"id":"k1","name":"n","tags":["a"],"uses":3})");
  // The static type picks the record, so the same object written as Kept loses uses.
  EXPECT_EQ(core::to_json(static_cast<const Kept&>(s)).dump(), R"({"id":"k1","name":"n","tags":["a"]})");
  Listed l;
  static_cast<Kept&>(l) = s;
  l.note = "x";
  l.on = true;
  EXPECT_EQ(core::to_json(l).dump(), R"({"id":"k1","name":"n","on":true,"note":"x"})");
  auto back = core::from_json_text<Shown>(R"(["k2","m",null,[],7])");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->id, "k2");
  EXPECT_EQ(back->uses, 7u);

  struct Case { const char* in; const char* err; } cases[] = {
      {R"({"name":"n","note":"x","tags":"a,b","id":"ignored"})", "ok"},
      {R"({"note":"x"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `note`"},
      {R"({"name":5,"note":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","note":"x","tags":["a"]})", "invalid type: sequence, expected a string"},
      // name, note, then the own tags in the base's place.
      {R"(["n","x","a,b"])", "ok"},
      {R"([])", "invalid length 0, expected struct Asked with 3 elements"},
  };
  for (const auto& c : cases) {
    auto r = core::from_json_text<Asked>(c.in);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.err) << c.in;
  }
  // Reads the accepted text again for its values: id is skipped as unknown, and the sent tags goes
  // to tag_text, so the inherited list stays empty.
  auto asked = core::from_json_text<Asked>(R"({"name":"n","note":"x","tags":"a,b","id":"ignored"})");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->id, "");
  EXPECT_EQ(asked->tag_text, "a,b");
  EXPECT_TRUE(asked->tags.empty());
}

TEST(RecordFromBaseDeathTest, AViewNamingNoBaseFieldStopsAtFirstUse) {
  EXPECT_DEATH(Unknown::record(), "names `identifier`, which Kept does not have");
}
