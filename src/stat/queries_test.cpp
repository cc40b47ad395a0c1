/*
 * Checks the usage statistics end to end: sample rows go straight into usage_events, commands are
 * called by name with JSON arguments, and the replies are compared with expected text. A test
 * makes its own temporary home, and fill pins the clock before inserting, since window bounds
 * count back from now. Replies are flattened to short strings that keep the reply's order, so
 * ranking and sorting are checked along with the values. Refusals are compared as whole bodies,
 * while the character filter and the rounding are called directly.
 */
#include "stat/queries.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/commands.hpp"
#include "stat/commands_test_support.hpp"
#include "testing/commands.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

using zv_testing::TempHome;

using zv_stat::call;

// Strings come out without JSON quotes and other values as their JSON dump, so a whole double
// keeps its ".0", as in "1.0".
std::string text(const core::Json& v) { return v.is_null() ? "null" : v.is_string() ? v.as_string() : v.dump(); }

struct Row {
  const char* created_at;
  const char* provider;  // nullptr: NULL
  const char* model;
  const char* currency;
  // An empty optional is stored as NULL, which differs from 0: the fourth row has a total of 10
  // with no prompt or completion count.
  std::optional<std::int64_t> prompt, completion, total;
  std::optional<double> cost;
  // nullptr and "" both occur in the rows, and neither shows up in the character list.
  const char* character;
};

// Now is 2025-03-10T12:00:00Z. F lies outside a 30-day window; C sits exactly at the 7-day start.
const Row kRows[] = {
    {"2025-03-10T11:00:00.000000+00:00", "p", "a", "USD", 100, 50, 150, 0.1234567891234, "alice"},
    {"2025-03-09T23:30:00.000000+00:00", "p", "a", "USD", 600, 400, 1000, 1.0, "bob"},
    {"2025-03-03T12:00:00.000000+00:00", "p", "b", "CNY", 300, 200, 500, 2.5, "alice"},
    {"2025-02-15T08:00:00.000000+00:00", nullptr, nullptr, nullptr, std::nullopt, std::nullopt, 10, std::nullopt, nullptr},
    {"2025-02-20T08:00:00.000000+00:00", "p", "c", "", 1, 1, 2, 0.5, ""},
    {"2025-01-01T00:00:00.000000+00:00", "p", "a", "USD", 0, 0, 99999, 9.0, "bob"},
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. Ids run from e1 to e6
// and restart on each call, so a second call on the same home would repeat them.
void fill(TempHome& home) {
  home.fix_clock("2025-03-10T12:00:00Z");
  int n = 0;
  for (const auto& r : kRows) {
    ASSERT_TRUE(usage_db::with_usage_db([&](core::Db& db) -> core::Status {
      // Source and status are the same for every row, and protocol follows the provider: "openai"
      // when there is one, NULL otherwise.
      ZV_TRY(stmt, db.prepare(
          "INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, model_id, currency, "
          "prompt_tokens, completion_tokens, total_tokens, total_cost, character_id) "
          "VALUES (?1, ?2, 'chat', 'success', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
      // Only nullptr becomes NULL; an empty string stays an empty string, which the currency and
      // character cases rely on.
      auto opt = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
      (void)stmt->bind(1, "e" + std::to_string(++n));
      (void)stmt->bind(2, r.created_at);
      (void)stmt->bind(3, opt(r.provider));
      (void)stmt->bind(4, r.provider ? std::optional<std::string>("openai") : std::nullopt);
      (void)stmt->bind(5, opt(r.model));
      (void)stmt->bind(6, opt(r.currency));
      (void)stmt->bind(7, r.prompt);
      (void)stmt->bind(8, r.completion);
      (void)stmt->bind(9, r.total);
      (void)stmt->bind(10, r.cost);
      (void)stmt->bind(11, opt(r.character));
      return usage_db::step_done(*stmt);
    }));
  }
}

// Gives one "model/currency/events/tokens/cost" string per model, for example
// "a/USD/2/1150/1.123456789".
std::vector<std::string> models_of(const core::Json& summary) {
  std::vector<std::string> out;
  for (const auto& m : summary.find("models")->items()) {
    out.push_back(text(*m.find("model_id")) + "/" + text(*m.find("currency")) + "/" + text(*m.find("events")) + "/" +
                  text(*m.find("total_tokens")) + "/" + text(*m.find("total_cost")));
  }
  return out;
}

std::vector<std::string> points_of(const core::Json& series) {
  std::vector<std::string> out;
  for (const auto& p : series.find("points")->items()) {
    out.push_back(text(*p.find("bucket")) + " " + text(*p.find("model_id")) + " " + text(*p.find("total_tokens")) +
                  " " + text(*p.find("total_cost")) + " " + text(*p.find("events")));
  }
  return out;
}

TEST(TokenSummary, WindowTotalsCurrenciesAndModels) {
  TempHome home;
  fill(home);
  const core::Json s = zv_testing::reply_data(call("get_token_usage_summary_cmd", "{}"));
  EXPECT_EQ(text(*s.find("generated_at")), "2025-03-10T12:00:00.000000+00:00");
  EXPECT_EQ(text(*s.find("start_at")), "2025-02-08T12:00:00.000000+00:00");
  EXPECT_EQ(text(*s.find("end_at")), "2025-03-10T12:00:00.000000+00:00");
  EXPECT_EQ(text(*s.find("days")), "30");
  EXPECT_EQ(text(*s.find("total_events")), "5");
  // 100 + 600 + 300 + 1; the row with NULL counts adds nothing.
  EXPECT_EQ(text(*s.find("total_prompt_tokens")), "1001");
  EXPECT_EQ(text(*s.find("total_completion_tokens")), "651");
  EXPECT_EQ(text(*s.find("total_tokens")), "1662");
  // The sum 0.1234567891234 + 1.0 + 2.5 + 0.5 is rounded to nine decimals.
  EXPECT_EQ(text(*s.find("total_cost")), "4.123456789");
  // The row with an empty currency is labelled USD but keeps its own 0.5 entry, while its model
  // row shows a null currency. The row with neither currency nor cost has no entry here.
  EXPECT_EQ(s.find("currency_costs")->dump(),
            R"([{"currency":"CNY","total_cost":2.5},{"currency":"USD","total_cost":1.123456789},{"currency":"USD","total_cost":0.5}])");
  // Ranked by each group's token sum: "a" holds 150 + 1000.
  EXPECT_EQ(models_of(s), (std::vector<std::string>{"a/USD/2/1150/1.123456789", "b/CNY/1/500/2.5", "null/null/1/10/0.0",
                                                    "c/null/1/2/0.5"}));
  // Third by tokens is the row without a model. Its absent counts read as 0 while the total stays
  // 10, so the total is taken from its own column and not from prompt plus completion.
  const auto& null_model = s.find("models")->items()[2];
  EXPECT_EQ(null_model.dump(),
            R"({"provider_name":null,"protocol":null,"model_id":null,"currency":null,"events":1,"prompt_tokens":0,"completion_tokens":0,"total_tokens":10,"total_cost":0.0})");
}

TEST(TokenSummary, FiltersBoundsAndLimits) {
  TempHome home;
  fill(home);
  // The id is trimmed before matching, leaving alice's rows of 150 and 500 tokens.
  const core::Json alice = zv_testing::reply_data(call("get_token_usage_summary_cmd", R"({"req":{"character_id":" alice "}})"));
  EXPECT_EQ(text(*alice.find("total_events")), "2");
  EXPECT_EQ(text(*alice.find("total_tokens")), "650");
  EXPECT_EQ(models_of(alice), (std::vector<std::string>{"b/CNY/1/500/2.5", "a/USD/1/150/0.123456789"}));
  // A blank id means no filter, and a limit of 0 still returns one model.
  const core::Json blank = zv_testing::reply_data(call("get_token_usage_summary_cmd", R"({"req":{"character_id":"  ","model_limit":0}})"));
  EXPECT_EQ(text(*blank.find("total_events")), "5");
  EXPECT_EQ(blank.find("models")->size(), 1u);
  // Both bounds are inclusive: the row exactly at the 7-day start counts.
  const core::Json week = zv_testing::reply_data(call("get_token_usage_summary_cmd", R"({"req":{"days":7,"model_limit":500}})"));
  EXPECT_EQ(text(*week.find("total_events")), "3");
  EXPECT_EQ(text(*week.find("start_at")), "2025-03-03T12:00:00.000000+00:00");

  // Two kinds of refusal: a number outside 1 to 3650 gets the ok:false envelope, while a value
  // that does not decode as u32 gets a plain message naming the argument. Null is in the second
  // kind because days is not optional in this query.
  struct Case {
    const char* args;
    const char* body;
  } refusals[] = {
      {R"({"req":{"days":0}})", R"({"ok":false,"data":null,"error":"days 必须在 1 到 3650 之间"})"},
      {R"({"req":{"days":3651}})", R"({"ok":false,"data":null,"error":"days 必须在 1 到 3650 之间"})"},
      {R"({"req":{"days":-1}})",
       "invalid args `req` for command `get_token_usage_summary_cmd`: invalid value: integer `-1`, expected u32"},
      {R"({"req":{"days":null}})",
       "invalid args `req` for command `get_token_usage_summary_cmd`: invalid type: null, expected u32"},
  };
  for (const auto& c : refusals) EXPECT_EQ(call("get_token_usage_summary_cmd", c.args).body, c.body) << c.args;
}

TEST(TokenSummary, EmptyTableAndCharacterList) {
  TempHome home;
  home.fix_clock("2025-03-10T12:00:00Z");
  // A null req acts like an absent one, and with no rows the totals are zeros and the lists empty,
  // not null.
  EXPECT_EQ(call("get_token_usage_summary_cmd", R"({"req":null})").body,
            R"({"ok":true,"data":{"generated_at":"2025-03-10T12:00:00.000000+00:00","start_at":"2025-02-08T12:00:00.000000+00:00","end_at":"2025-03-10T12:00:00.000000+00:00","days":30,"total_events":0,"total_prompt_tokens":0,"total_completion_tokens":0,"total_tokens":0,"total_cost":0.0,"currency_costs":[],"models":[]},"error":null})");
  EXPECT_EQ(call("list_usage_characters_cmd", "{}").body, R"({"ok":true,"data":[],"error":null})");
  fill(home);
  // No window applies here: bob's January row counts, giving 1000 + 99999 = 100999.
  EXPECT_EQ(call("list_usage_characters_cmd", "{}").body,
            R"({"ok":true,"data":[{"character_id":"bob","total_events":2,"total_tokens":100999},{"character_id":"alice","total_events":2,"total_tokens":650}],"error":null})");
  auto storage = zv_testing::reply_data(call("get_token_stat_storage_cmd", "{}"));
  EXPECT_EQ(text(*storage.find("db_path")), (home.dir() / ".zelvik/work/stat/usage.sqlite3").string());
  EXPECT_EQ(text(*storage.find("stat_dir")), (home.dir() / ".zelvik/work/stat").string());
}

TEST(TokenSeries, BucketsByGranularity) {
  TempHome home;
  fill(home);
  struct Case {
    const char* req;
    // The reply carries the normalised word, so " Week " becomes "week" and "M" becomes "month".
    const char* word;
    // Buckets ascend, and within one the larger token sum comes first. Weeks count from the year's
    // first Monday, 2025-01-06 being W01, so 03-03 falls in W09, one below its ISO 8601 number.
    // The 3650-day case also takes in the January row: 1150 + 99999 = 101149.
    std::vector<std::string> points;
  } cases[] = {
      {"{}", "day",
       {"2025-02-15 null 10 0.0 1", "2025-02-20 c 2 0.5 1", "2025-03-03 b 500 2.5 1", "2025-03-09 a 1000 1.0 1",
        "2025-03-10 a 150 0.123456789 1"}},
      // 2025-03-09 is a Sunday, so it shares the Monday-first week of 03-03.
      {R"({"granularity":" Week "})", "week",
       {"2025-W06 null 10 0.0 1", "2025-W07 c 2 0.5 1", "2025-W09 a 1000 1.0 1", "2025-W09 b 500 2.5 1",
        "2025-W10 a 150 0.123456789 1"}},
      {R"({"granularity":"M"})", "month",
       {"2025-02 null 10 0.0 1", "2025-02 c 2 0.5 1", "2025-03 a 1150 1.123456789 2", "2025-03 b 500 2.5 1"}},
      {R"({"granularity":"year","days":3650})", "year",
       {"2025 a 101149 10.123456789 3", "2025 b 500 2.5 1", "2025 null 10 0.0 1", "2025 c 2 0.5 1"}},
      {R"({"granularity":"day","days":1,"character_id":" bob "})", "day", {"2025-03-09 a 1000 1.0 1"}},
  };
  for (const auto& c : cases) {
    const core::Json s = zv_testing::reply_data(call("get_token_usage_time_series_cmd", std::string("{\"req\":") + c.req + "}"));
    EXPECT_EQ(text(*s.find("granularity")), c.word) << c.req;
    EXPECT_EQ(points_of(s), c.points) << c.req;
  }
}

TEST(TokenSeries, BucketsAreUtcWhateverTheLocalZone) {
  TempHome home;
  fill(home);
  // 23:30 UTC on the 9th is already the 10th in Shanghai; the stored UTC day decides.
  const core::Json s = [&] {
    // The override lives only inside the lambda, so it covers the call and is gone before the
    // checks.
    zv_testing::ScopedEnvOverride shanghai("TZ", "Asia/Shanghai");
    return zv_testing::reply_data(call("get_token_usage_time_series_cmd", R"({"req":{"days":2}})"));
  }();
  // Grouping by Shanghai days would put both rows on the 10th as a single point of 1150 tokens.
  EXPECT_EQ(points_of(s), (std::vector<std::string>{"2025-03-09 a 1000 1.0 1", "2025-03-10 a 150 0.123456789 1"}));
  EXPECT_EQ(text(*s.find("start_at")), "2025-03-08T12:00:00.000000+00:00");
}

// No rows are needed, as these requests are refused whatever the table holds. Unlike the summary
// command, this one requires req.
TEST(TokenSeries, Refusals) {
  TempHome home;
  struct Case {
    const char* args;
    const char* body;
  } cases[] = {
      {R"({"req":{"days":0}})", R"({"ok":false,"data":null,"error":"days 必须在 1 到 3650 之间"})"},
      {R"({"req":{"days":100000}})", R"({"ok":false,"data":null,"error":"days 必须在 1 到 3650 之间"})"},
      {R"({"req":{"granularity":"quarter"}})", R"({"ok":false,"data":null,"error":"granularity 必须是 day、week、month 或 year"})"},
      {R"({})", "command get_token_usage_time_series_cmd missing required key req"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_token_usage_time_series_cmd", c.args).body, c.body) << c.args;
  // The id travels apart from the SQL text, as a value for the placeholder.
  EXPECT_EQ(zv_stat::append_character_filter(std::string_view(" x ")).first, " AND character_id = ?");
  EXPECT_EQ(zv_stat::append_character_filter(std::string_view(" x ")).second, std::vector<std::string>{"x"});
  // U+3000, the ideographic space, counts as blank, so trimming is not limited to ASCII.
  EXPECT_TRUE(zv_stat::append_character_filter(std::string_view("\u3000")).first.empty());
}

TEST(TokenCosts, RoundToNineDigits) {
  // Scaled by 10^9 this is 234567890.4, which rounds down to 234567890. Exact comparison works
  // because dividing a whole number by 10^9 gives the same nearest double as the literal.
  EXPECT_EQ(zv_stat::round9(0.2345678904), 0.23456789);
  // Scaled, this is the half case 0.5, which goes up to 1 and not to the even 0.
  EXPECT_EQ(zv_stat::round9(0.0000000005), 0.000000001);
  EXPECT_EQ(zv_stat::round9(0.1234567891234), 0.123456789);
}

}  // namespace
