/*
 * Checks the command layer from argument text to reply text, mostly by comparing whole strings,
 * because the page depends on the exact wording. Fixture registers a small set of commands, and
 * its call helper runs a row directly on the test's thread. The dispatch tests go through
 * handle_invoke instead, so their answers come from other threads and have to be waited for before
 * the locals they refer to go away. One test touches process-wide state, the published application
 * handle.
 */
#include "core/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testing/wait.hpp"

namespace {

// A record argument with three required fields and one optional field, enough to exercise both the
// object form and the array form.
struct UpdateProviderBasicRequest {
  std::string provider_id;
  std::string name;
  std::vector<std::string> endpoints;
  std::optional<std::string> api_key;
  static const core::RecordDesc& record();
};
// The order of the rows is the order of the elements in the array form, so [\"p\",\"n\",[\"e\"]]
// fills provider_id, name and endpoints and leaves out only the optional api_key.
ZV_RECORD(UpdateProviderBasicRequest,
          req("provider_id", &Self::provider_id),
          req("name", &Self::name),
          req("endpoints", &Self::endpoints),
          opt("api_key", &Self::api_key))

struct Fixture {
  core::CommandTable table;
  // Raised by the bodies that capture this, so a test can show that a rejected call stopped before
  // its body. Those bodies keep the fixture's address: it must stay where it was built while its
  // table is in use.
  int body_runs = 0;
  Fixture() {
    core::add_sync(table, "take_u32", {"count"}, [this](std::uint32_t n) -> core::Result<std::uint32_t> {
      ++body_runs;
      return n;
    });
    core::add_sync(table, "take_opt", {"note", "flag"},
                   [this](std::optional<std::string> note, std::optional<bool> flag) -> core::Result<core::Json> {
                     ++body_runs;
                     core::Json out = core::Json::object();
                     // An absent optional is written as null, so the reply shows what the body
                     // received.
                     out.set("note", note ? core::Json(*note) : core::Json());
                     out.set("flag", flag ? core::Json(*flag) : core::Json());
                     return out;
                   });
    core::add_sync(table, "take_req", {"req", "sessionId"},
                   [this](UpdateProviderBasicRequest r, std::string sid) -> core::Result<std::string> {
                     ++body_runs;
                     return r.provider_id + "/" + r.name + "/" + sid;
                   });
    core::add_sync(table, "no_args", {}, [this]() -> core::Status {
      ++body_runs;
      return {};
    });
    core::add_sync(table, "fails", {}, []() -> core::Status { return core::fail("会话未找到: x"); });
    core::add_sync(table, "purrnest_thing", {}, []() -> core::Status { return {}; }, core::Form::Bare);
    core::add_sync(table, "purrnest_fails", {}, []() -> core::Result<int> { return core::fail("猫咪不存在"); },
                   core::Form::Bare);
    // Adds one so that the reply differs from the argument: 5 must come back as 6, which proves
    // the body ran.
    core::add_task(table, "slow_task", {"count"}, [](std::uint32_t n) -> core::Result<std::uint32_t> { return n + 1; });
  }

  // Skips handle_invoke, so the row's mode plays no part and the outcome is there on return. The
  // name must be registered and args_json must be valid JSON, as both results are dereferenced
  // directly.
  core::Outcome call(const std::string& name, const std::string& args_json) {
    core::Call c;
    c.name = name;
    c.args = *core::parse_json(args_json);
    return core::run_row(*table.find(name), c);
  }
};

}  // namespace

// Covers both ends of the 32-bit range and the first value beyond each. A present null reaches the
// codec and fails as a wrong type, whereas an absent key is reported as missing: a required
// argument keeps the two cases apart.
TEST(Commands, IntegerArgumentBounds) {
  Fixture f;
  struct Case { const char* args; bool resolved; const char* body; } cases[] = {
      {R"({"count":0})", true, R"({"ok":true,"data":0,"error":null})"},
      {R"({"count":4294967295})", true, R"({"ok":true,"data":4294967295,"error":null})"},
      {R"({"count":-1})", false, "invalid args `count` for command `take_u32`: invalid value: integer `-1`, expected u32"},
      {R"({"count":4294967296})", false,
       "invalid args `count` for command `take_u32`: invalid value: integer `4294967296`, expected u32"},
      {R"({"count":2.5})", false,
       "invalid args `count` for command `take_u32`: invalid type: floating point `2.5`, expected u32"},
      {R"({"count":null})", false, "invalid args `count` for command `take_u32`: invalid type: null, expected u32"},
      {R"({})", false, "command take_u32 missing required key count"},
  };
  for (const auto& c : cases) {
    auto o = f.call("take_u32", c.args);
    EXPECT_EQ(o.resolved, c.resolved) << c.args;
    EXPECT_EQ(o.body, c.body) << c.args;
  }
  EXPECT_EQ(f.body_runs, 2);  // rejected calls never run the body
}

// For optional arguments an absent key and a null both give none, but a value of the wrong type is
// still rejected: the text \"true\" is not taken as a flag. Extra keys pass unnoticed because only
// the declared ones are looked up.
TEST(Commands, OptionalKeysAndExtraArgs) {
  Fixture f;
  EXPECT_EQ(f.call("take_opt", "{}").body, R"({"ok":true,"data":{"note":null,"flag":null},"error":null})");
  EXPECT_EQ(f.call("take_opt", R"({"note":null,"flag":true})").body,
            R"({"ok":true,"data":{"note":null,"flag":true},"error":null})");
  EXPECT_EQ(f.call("take_opt", R"({"flag":"true"})").body,
            "invalid args `flag` for command `take_opt`: invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(f.call("no_args", R"({"whatever":[1,2]})").body, R"({"ok":true,"data":null,"error":null})");
}

TEST(Commands, ArgsThatAreNotAnObjectAreNamedAsSuch) {
  Fixture f;
  for (const char* args : {"[1]", "\"count\"", "5", "true"}) {
    // no_args declares no keys, so its rejection shows that the shape is checked before and apart
    // from any key lookup.
    for (const char* name : {"take_u32", "no_args"}) {
      auto o = f.call(name, args);
      EXPECT_FALSE(o.resolved) << name << " " << args;
      EXPECT_EQ(o.body, std::string("invalid args for command `") + name + "`: `args` must be an object") << args;
    }
  }
  // Absent args read as an empty object.
  EXPECT_EQ(f.call("no_args", "null").body, R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(f.call("take_u32", "null").body, "command take_u32 missing required key count");
  // Only no_args with null got as far as its body; the eight calls of the wrong shape and the
  // missing count did not.
  EXPECT_EQ(f.body_runs, 1);
}

// Unknown fields are ignored, but a repeated one is an error, so parsing has to keep both copies
// for the record reader to see. The array form may drop the trailing optional element: three of
// four are accepted, one is not.
TEST(Commands, RecordArguments) {
  Fixture f;
  struct Case { const char* args; const char* body; } cases[] = {
      {R"({"req":{"provider_id":"p","name":"n","endpoints":[],"unknown":1},"sessionId":"s"})",
       R"({"ok":true,"data":"p/n/s","error":null})"},
      {R"({"req":["p","n",["e"]],"sessionId":"s"})", R"({"ok":true,"data":"p/n/s","error":null})"},
      {R"({"req":{"provider_id":"p","provider_id":"q","name":"n","endpoints":[]},"sessionId":"s"})",
       "invalid args `req` for command `take_req`: duplicate field `provider_id`"},
      {R"({"req":["p"],"sessionId":"s"})",
       "invalid args `req` for command `take_req`: invalid length 1, expected struct UpdateProviderBasicRequest with 4 elements"},
      {R"({"req":"x","sessionId":"s"})",
       "invalid args `req` for command `take_req`: invalid type: string \"x\", expected struct UpdateProviderBasicRequest"},
      // The first rejection ends the call: sessionId is never looked at.
      {R"({"req":{"name":"n","endpoints":[]}})", "invalid args `req` for command `take_req`: missing field `provider_id`"},
      {R"({"req":{"provider_id":"p","name":"n","endpoints":[]}})", "command take_req missing required key sessionId"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("take_req", c.args).body, c.body) << c.args;
}

// The same kind of failure takes two routes: in the envelope form the call resolves and the text
// says ok false, while in the bare form the call is rejected with the plain message.
TEST(Commands, ReplyForms) {
  Fixture f;
  auto fail = f.call("fails", "{}");
  EXPECT_TRUE(fail.resolved);  // an envelope failure resolves with ok false
  EXPECT_EQ(fail.body, R"({"ok":false,"data":null,"error":"会话未找到: x"})");
  auto bare = f.call("purrnest_thing", "{}");
  EXPECT_TRUE(bare.resolved);
  EXPECT_EQ(bare.body, "null");
  auto bare_fail = f.call("purrnest_fails", "{}");
  EXPECT_FALSE(bare_fail.resolved);
  EXPECT_EQ(bare_fail.body, "猫咪不存在");

  // A body that writes its own envelope is answered with exactly that text.
  core::CommandTable t;
  // The body returns no Status or Result, so reply passes its text on unchanged. With n = 4 the
  // data part is {\"n\":4}, and the call resolves although the text says ok false.
  core::add_sync(t, "own_envelope", {"n"}, [](std::uint32_t n) {
    return core::WrittenReply{R"({"ok":false,"data":{"n":)" + std::to_string(n) + R"(},"error":"x"})"};
  });
  core::Call c;
  c.name = "own_envelope";
  c.args = *core::parse_json(R"({"n":4})");
  auto own = core::run_row(*t.find("own_envelope"), c);
  EXPECT_TRUE(own.resolved);
  EXPECT_EQ(own.body, R"({"ok":false,"data":{"n":4},"error":"x"})");
}

// A named body as module files declare them: a text view in, a plain value out.
std::vector<std::string> split_words(std::string_view text, std::optional<std::string_view> prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes text.size(), so the last word is pushed and an empty text gives one empty
  // word. For \"x y\" the words start at 0 and 2; the next start, 4, is past the size 3 and ends
  // the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    // Builds an owned string, because the views are valid only while the body runs.
    out.push_back(std::string(prefix.value_or("")) + std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST(Commands, NamedBodiesTakeTextViewsAndReturnPlainValues) {
  core::CommandTable t;
  core::add_sync(t, "split_words", {"text", "prefix"}, split_words);
  // The same function under a second name: the form belongs to the row, not to the body, so here
  // the list comes back without the envelope.
  core::add_sync(t, "purrnest_split", {"text", "prefix"}, split_words, core::Form::Bare);
  core::Call c;
  c.name = "split_words";
  // The views point into the call's own copies, which live for the whole body.
  c.args = *core::parse_json(R"({"text":"a long enough text that no short-string buffer holds it","prefix":"-"})");
  EXPECT_EQ(core::run_row(*t.find("split_words"), c).body,
            R"({"ok":true,"data":["-a","-long","-enough","-text","-that","-no","-short-string","-buffer","-holds","-it"],"error":null})");
  c.name = "purrnest_split";
  // No prefix key, so the body gets none and value_or puts an empty text before each word.
  c.args = *core::parse_json(R"({"text":"x y"})");
  EXPECT_EQ(core::run_row(*t.find("purrnest_split"), c).body, R"(["x","y"])");
  c.args = *core::parse_json(R"({"text":7})");
  auto rejected = core::run_row(*t.find("purrnest_split"), c);
  EXPECT_FALSE(rejected.resolved);
  EXPECT_EQ(rejected.body, "invalid args `text` for command `purrnest_split`: invalid type: integer `7`, expected a string");
}

// Near misses in case, trailing space and length, and the empty name, must all return false
// without the responder being called.
TEST(Commands, DispatchMatchesExactNamesOnly) {
  Fixture f;
  core::Call c;
  for (const char* name : {"Take_u32", "take_u32 ", "take", ""}) {
    c.name = name;
    EXPECT_FALSE(core::handle_invoke(f.table, c, [](core::Outcome) { FAIL() << "unknown call answered"; }));
  }
  EXPECT_EQ(core::unknown_command_text("Take_u32"), "Command Take_u32 not found");
}

// Each call is passed as a copy, so c can be changed and sent again while earlier jobs are still
// queued.
TEST(Commands, SyncAndTaskCallsAreAnsweredOnce) {
  Fixture f;
  std::promise<core::Outcome> sync_done, task_done, bytes_done;
  core::Call c;
  c.name = "take_u32";
  c.args = *core::parse_json(R"({"count":5})");
  ASSERT_TRUE(core::handle_invoke(f.table, c, [&](core::Outcome o) { sync_done.set_value(o); }));
  c.name = "slow_task";
  ASSERT_TRUE(core::handle_invoke(f.table, c, [&](core::Outcome o) { task_done.set_value(o); }));
  c.bytes_payload = true;  // the rejection of a task reaches the page from the task
  ASSERT_TRUE(core::handle_invoke(f.table, c, [&](core::Outcome o) { bytes_done.set_value(o); }));
  auto sync_reply = sync_done.get_future(), task_reply = task_done.get_future(), bytes_reply = bytes_done.get_future();
  ASSERT_TRUE(zv_testing::ready_within(sync_reply));
  ASSERT_TRUE(zv_testing::ready_within(task_reply));
  ASSERT_TRUE(zv_testing::ready_within(bytes_reply));
  EXPECT_EQ(sync_reply.get().body, R"({"ok":true,"data":5,"error":null})");
  EXPECT_EQ(task_reply.get().body, R"({"ok":true,"data":6,"error":null})");
  // get may be called once per future, so the outcome is kept to check both of its fields.
  auto bytes = bytes_reply.get();
  EXPECT_FALSE(bytes.resolved);
  EXPECT_EQ(bytes.body, "command slow_task expected a value for key count but the IPC call used a bytes payload");
}

// Relies on the command thread taking jobs in the order they were posted. The bodies refer to the
// test's locals, so the test has to wait for the last answer before it ends.
TEST(Commands, SyncCommandsRunInArrivalOrder) {
  core::CommandTable t;
  std::vector<int> order;
  std::mutex mu;
  core::add_sync(t, "append", {"n"}, [&](std::uint32_t n) -> core::Status {
    std::lock_guard lock(mu);
    order.push_back(static_cast<int>(n));
    return {};
  });
  std::promise<void> last;
  for (int i = 0; i < 200; ++i) {
    core::Call c;
    c.name = "append";
    c.args = core::Json::object({{"n", i}});
    core::handle_invoke(t, c, [&, i](core::Outcome) {
      // Only the last call fulfils the promise, since it can be set once. Its answer follows its
      // own body and, in arrival order, the 199 bodies before it, so order can then be read
      // without the lock.
      if (i == 199) last.set_value();
    });
  }
  ASSERT_TRUE(zv_testing::ready_within(last.get_future()));
  std::vector<int> want(200);
  for (int i = 0; i < 200; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
}

namespace {

struct NamedHandle : core::AppHandle {
  bool has_windows() const override { return true; }
  core::Status restart() override { return {}; }
};

// The handle is process-wide and is never cleared, so the first check needs a process in which
// nothing has been published yet, and the handle set here remains for whatever runs later.
TEST(GlobalAppHandle, FirstPublishedHandleStays) {
  EXPECT_EQ(core::global_app_handle(), nullptr);
  auto first = std::make_shared<NamedHandle>();
  core::publish_app_handle(first);
  core::publish_app_handle(std::make_shared<NamedHandle>());
  // Compares addresses: the second handle is of the same type, so only identity shows which one
  // was kept.
  EXPECT_EQ(core::global_app_handle(), first);
}

}  // namespace
