// The pre-summed figures must answer exactly as the statements over every row do: both are run
// on the same rows and their answers compared whole, for windows ending at every hour of a day
// (and so starting at every hour), role filters, every granularity, stored times of other forms,
// values only the rows add up, rows another program writes or removes, and cache files whole,
// torn, stale or of another database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/record.hpp"
#include "stat/queries.hpp"
#include "stat/usage_sums.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

namespace fs = std::filesystem;
using zv_stat::UsageReadFrom;
using zv_testing::TempHome;

struct UsageRow {
  std::string created_at;  // "blob:" prefix: stored as a blob
  std::optional<std::string> provider, protocol, model, currency, character;
  std::optional<std::int64_t> prompt, completion, total;
  std::optional<double> cost;
  std::optional<std::string> odd_tokens;  // stored as text in prompt_tokens
};

core::Status insert_rows(core::Db& db, const std::vector<UsageRow>& rows, int& serial) {
  ZV_TRY(tx, db.transaction_immediate());
  ZV_TRY(stmt, db.prepare(
      "INSERT INTO usage_events (event_id, created_at, source, status, provider_name, protocol, model_id, currency, "
      "prompt_tokens, completion_tokens, total_tokens, total_cost, character_id) "
      "VALUES (?1, ?2, 'chat', 'success', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  for (const auto& r : rows) {
    stmt->reset();
    core::Status st = stmt->bind(1, "e" + std::to_string(++serial));
    if (st && r.created_at.starts_with("blob:")) {
      const std::string b = r.created_at.substr(5);
      st = stmt->bind(2, std::vector<std::uint8_t>(b.begin(), b.end()));
    } else if (st) {
      st = stmt->bind(2, r.created_at);
    }
    if (st) st = stmt->bind(3, r.provider);
    if (st) st = stmt->bind(4, r.protocol);
    if (st) st = stmt->bind(5, r.model);
    if (st) st = stmt->bind(6, r.currency);
    if (st) st = r.odd_tokens ? stmt->bind(7, *r.odd_tokens) : stmt->bind(7, r.prompt);
    if (st) st = stmt->bind(8, r.completion);
    if (st) st = stmt->bind(9, r.total);
    if (st) st = stmt->bind(10, r.cost);
    if (st) st = stmt->bind(11, r.character);
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return st;
  }
  return tx->commit();
}

std::string stored_time(std::time_t t, std::int64_t micros) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

constexpr std::time_t kDay = 86400;
constexpr std::time_t kMarch10 = 1741564800;  // 2025-03-10T00:00:00Z

// Rows spread over 70 days before 2025-03-10 and a day after it, so that every window of up to
// 60 days has rows on both sides of both of its edges.
std::vector<UsageRow> generated_rows(std::uint32_t count, std::uint64_t seed) {
  std::vector<UsageRow> out;
  std::uint64_t x = seed;
  auto next = [&x](std::uint64_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % n;
  };
  const char* providers[] = {"openai", "anthropic", "deepseek"};
  const char* models[] = {"gpt-4o", "claude", "deepseek-chat", ""};
  const char* currencies[] = {"USD", "CNY", ""};
  const char* characters[] = {"alice", "bob", ""};
  for (std::uint32_t i = 0; i < count; ++i) {
    UsageRow r;
    r.created_at = stored_time(kMarch10 + 2 * kDay - static_cast<std::time_t>(next(72 * kDay)),
                               static_cast<std::int64_t>(next(1000000)));
    if (next(10) != 0) r.provider = providers[next(3)];
    if (next(10) != 0) r.protocol = next(2) ? "openai" : "anthropic";
    if (next(12) != 0) r.model = models[next(4)];
    if (next(8) != 0) r.currency = currencies[next(3)];
    if (next(6) != 0) r.character = characters[next(3)];
    if (next(9) != 0) r.prompt = static_cast<std::int64_t>(next(5000));
    if (next(9) != 0) r.completion = static_cast<std::int64_t>(next(3000));
    if (next(9) != 0) r.total = static_cast<std::int64_t>(next(8000));
    // Costs in 1/1024 steps add up exactly in any order, so the comparison can be exact.
    if (next(5) != 0) r.cost = static_cast<double>(next(4096)) / 1024.0;
    out.push_back(std::move(r));
  }
  return out;
}

UsageRow plain_row(std::string at, std::optional<std::string> model, std::optional<std::int64_t> tokens,
                   std::optional<double> cost, std::optional<std::string> character = "alice") {
  UsageRow r;
  r.created_at = std::move(at);
  r.provider = "openai";
  r.protocol = "openai";
  r.model = std::move(model);
  r.currency = "USD";
  r.character = std::move(character);
  r.prompt = tokens;
  r.completion = tokens;
  r.total = tokens;
  r.cost = cost;
  return r;
}

// Rows at the windows' very bounds and in stored forms other than ours: a blank for the T,
// another offset (its UTC date is the day before its text's), short texts, a blob, the second
// before midnight (which SQLite's date rounds into the next day), and values that only the
// clamping and the NULL rules tell apart.
std::vector<UsageRow> odd_rows() {
  return {
      plain_row("2025-03-05 10:00:00", "odd", 23, 0.125),                 // blank for the T
      plain_row("2025-03-05T02:00:00+08:00", "odd", 29, 0.125),           // UTC date 2025-03-04
      plain_row("2025-03-09T23:59:59.999800+00:00", "odd", 7, 0.25),      // SQLite's date: 03-10
      plain_row("2025-03-1", "odd", 31, std::nullopt),                    // short, inside every window past a week
      plain_row("2025-03-0", "odd", 37, 0.5),                             // short, before every window
      plain_row("2025-03-09T1", "odd", 3, 0.5),                           // an hour's key cut short
      plain_row("2025-03-07Tnot a time", "odd", 41, 0.5, std::nullopt),   // bucket NULL
      plain_row("blob:2025-03-08T00:00:00", "odd", 43, 0.5),              // a blob is never inside a window
      plain_row("2025-03-06T00:00:00.000000+00:00", "neg", -100, -2.0),   // a group whose sum is below zero
      plain_row("2025-03-09T00:00:00.000000+00:00", "neg", 60, 1.0),
      plain_row("2025-03-06T00:00:00.000000+00:00", "tie-b", 500, 0.5, " alice "),
      plain_row("2025-03-06T00:00:00.000000+00:00", "tie-a", 500, 0.5, " alice "),
  };
}

// The instants the window ends at: a little past every hour of 2025-03-10, and the moments
// around an hour's and the day's turn.
std::vector<std::string> window_ends() {
  std::vector<std::string> out;
  for (int h = 0; h < 24; ++h) out.push_back(fmt::format("2025-03-10T{:02}:17:42.500000+00:00", h));
  out.push_back("2025-03-10T00:00:00.000000+00:00");
  out.push_back("2025-03-10T12:59:59.999999+00:00");
  out.push_back("2025-03-10T23:59:59.999700+00:00");
  return out;
}

// A row exactly at each window's end and at its start for 1, 7 and 30 days, and one a
// microsecond outside each of those.
std::vector<UsageRow> bound_rows() {
  std::vector<UsageRow> out;
  for (const auto& end : window_ends()) {
    std::tm tm{};
    strptime(end.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const std::time_t t = timegm(&tm);
    const std::int64_t micros = std::stoll(end.substr(20, 6));
    for (std::time_t days : {0, 1, 7, 30}) {
      out.push_back(plain_row(stored_time(t - days * kDay, micros), "edge", 11, 0.25));
      const std::int64_t outside = days == 0 ? micros + 1 : micros - 1;
      if (outside >= 0 && outside < 1000000) {
        out.push_back(plain_row(stored_time(t - days * kDay, outside), "edge", 13, 0.5, "bob"));
      }
    }
  }
  return out;
}

std::string summary_of(const zv_stat::UsageSummaryQuery& q, UsageReadFrom source) {
  auto s = zv_stat::token_usage_summary(q, source);
  if (!s) return "error: " + s.error().message;
  return core::to_json(*s).dump();
}

std::string series_of(const zv_stat::UsageTimeSeriesQuery& q, UsageReadFrom source) {
  auto s = zv_stat::token_usage_time_series(q, source);
  if (!s) return "error: " + s.error().message;
  return core::to_json(*s).dump();
}

struct Compared {
  std::vector<std::uint32_t> days = {1, 7, 30, 3650};
  std::vector<std::optional<std::string>> roles = {std::nullopt, "alice", " alice ", "", "nobody"};
  std::vector<const char*> granularities = {"day", "week", "month", "year"};
};

// The sums' answer is the rows' answer, for every window, filter and granularity asked.
void expect_same_answers(const std::string& when, const Compared& c = {}) {
  for (std::uint32_t days : c.days) {
    for (const auto& role : c.roles) {
      const std::string label = fmt::format("{}: days {} role {}", when, days, role.value_or("(none)"));
      zv_stat::UsageSummaryQuery q;
      q.days = days;
      q.character_id = role;
      for (std::uint32_t limit : {100u, 2u}) {
        q.model_limit = limit;
        EXPECT_EQ(summary_of(q, UsageReadFrom::Sums), summary_of(q, UsageReadFrom::Rows)) << label << " limit " << limit;
      }
      for (const char* g : c.granularities) {
        zv_stat::UsageTimeSeriesQuery t;
        t.days = days;
        t.granularity = g;
        t.character_id = role;
        EXPECT_EQ(series_of(t, UsageReadFrom::Sums), series_of(t, UsageReadFrom::Rows)) << label << " " << g;
      }
    }
  }
}

// As the next process finds the files: this one's copy of the log back into the file, when one
// was on its way, has ended.
void reopen_connection() {
  usage_db::await_log_copy();
  auto& slot = usage_db::usage_db_connection();
  std::lock_guard lock(slot.mutex);
  slot.db.reset();
}

core::Status with_side_connection(const std::function<core::Status(core::Db&)>& op) {
  ZV_TRY(db, core::Db::open(usage_db::usage_db_path()));
  return op(*db);
}

class UsageSums : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.fix_clock("2025-03-10T12:00:00.5Z");
  }
  core::Status add(const std::vector<UsageRow>& rows) {
    return usage_db::with_usage_db([&](core::Db& db) { return insert_rows(db, rows, serial_); });
  }
  core::Status add_beside(const std::vector<UsageRow>& rows) {
    return with_side_connection([&](core::Db& db) { return insert_rows(db, rows, serial_); });
  }
  // Asks the sums once, and tells what they did.
  zv_stat::UsageSumsCounts ask() {
    const auto before = zv_stat::usage_sums_counts();
    (void)summary_of(zv_stat::UsageSummaryQuery{}, UsageReadFrom::Sums);
    const auto after = zv_stat::usage_sums_counts();
    return {after.answered - before.answered, after.left_to_rows - before.left_to_rows, after.loaded - before.loaded,
            after.rebuilt - before.rebuilt, after.counted - before.counted};
  }
  fs::path cache_file() const { return usage_db::stat_dir() / zv_stat::usage_sums_file_name(); }

  TempHome home_;
  // Another zone than UTC: the statistics are in UTC and must stay so.
  zv_testing::ScopedEnvOverride shanghai_{"TZ", "Asia/Shanghai"};
  int serial_ = 0;
};

TEST_F(UsageSums, AnswerAsTheRowsDoForWindowsAtEveryHourOfADay) {
  ASSERT_TRUE(add(generated_rows(4000, 7)));
  ASSERT_TRUE(add(bound_rows()));
  ASSERT_TRUE(add(odd_rows()));
  Compared c;
  c.roles = {std::nullopt, "alice"};
  c.granularities = {"day", "week"};
  for (const auto& end : window_ends()) {
    home_.fix_clock(end);
    const auto before = zv_stat::usage_sums_counts();
    expect_same_answers("window ending " + end, c);
    // The sums answered every one of them: none was left to the rows.
    const auto after = zv_stat::usage_sums_counts();
    EXPECT_EQ(after.left_to_rows, before.left_to_rows) << end;
    EXPECT_GT(after.answered, before.answered) << end;
  }
  // Built once, from the first row, for all of it.
  EXPECT_EQ(ask().rebuilt, 0u);
  expect_same_answers("every role and granularity");
}

TEST_F(UsageSums, ValuesOnlyTheRowsAddUpAreLeftToThem) {
  ASSERT_TRUE(add(generated_rows(500, 3)));
  // A token count stored as text, and two counts whose sum passes 64 bits (SQLite's own answer
  // is its "integer overflow").
  UsageRow text_tokens = plain_row("2025-03-08T10:00:00.000000+00:00", "odd", 5, 0.25);
  text_tokens.odd_tokens = "lots";
  UsageRow big = plain_row("2025-02-15T10:00:00.000000+00:00", "big", 9223372036854775000LL, 0.25);
  UsageRow bigger = big;
  bigger.created_at = "2025-02-16T10:00:00.000000+00:00";
  ASSERT_TRUE(add({text_tokens, big, bigger}));
  struct Case {
    const char* end;
    std::uint32_t days;
    bool sums_answer;
  };
  const Case cases[] = {
      {"2025-03-10T12:00:00.5Z", 7, false},  // the text count
      {"2025-02-20T12:00:00Z", 7, false},    // the counts too big to add
      {"2025-03-03T12:00:00Z", 2, true},     // neither
  };
  for (const auto& c : cases) {
    home_.fix_clock(c.end);
    const auto before = zv_stat::usage_sums_counts();
    zv_stat::UsageSummaryQuery q;
    q.days = c.days;
    zv_stat::UsageTimeSeriesQuery t;
    t.days = c.days;
    const std::string rows = summary_of(q, UsageReadFrom::Rows);
    EXPECT_EQ(summary_of(q, UsageReadFrom::Sums), rows) << c.end;
    EXPECT_EQ(series_of(t, UsageReadFrom::Sums), series_of(t, UsageReadFrom::Rows)) << c.end;
    const auto after = zv_stat::usage_sums_counts();
    EXPECT_EQ(after.answered - before.answered, c.sums_answer ? 2u : 0u) << c.end;
    EXPECT_EQ(after.left_to_rows - before.left_to_rows, c.sums_answer ? 0u : 2u) << c.end;
    if (std::string_view(c.end).starts_with("2025-02-20")) {
      EXPECT_EQ(rows, "error: 查询 token 汇总失败: integer overflow");
    }
  }
}

TEST_F(UsageSums, RowsAnotherProgramWritesOrRemovesAreSeen) {
  ASSERT_TRUE(add(generated_rows(1500, 11)));
  EXPECT_EQ(ask().rebuilt, 1u);
  // Written beside this connection: caught up from the rows above the sums' last id.
  ASSERT_TRUE(add_beside(generated_rows(300, 12)));
  ASSERT_TRUE(add_beside(odd_rows()));
  EXPECT_EQ(ask().rebuilt, 0u);
  expect_same_answers("after rows written beside");
  // Rows removed beside it, in the middle: the count below the last id no longer matches.
  ASSERT_TRUE(with_side_connection([](core::Db& db) { return db.exec("DELETE FROM usage_events WHERE id % 7 = 3"); }));
  EXPECT_EQ(ask().rebuilt, 1u);
  expect_same_answers("after rows removed beside");
  // The last row replaced by another (removed, and a row of the same count written).
  ASSERT_TRUE(with_side_connection([](core::Db& db) {
    return db.exec("DELETE FROM usage_events WHERE id = (SELECT max(id) FROM usage_events)");
  }));
  ASSERT_TRUE(add_beside({plain_row("2025-03-09T08:00:00.000000+00:00", "late", 1000, 2.0)}));
  EXPECT_EQ(ask().rebuilt, 1u);
  expect_same_answers("after the last row was replaced");
}

TEST_F(UsageSums, CacheFileIsReadWhenWholeAndBuiltAgainOtherwise) {
  ASSERT_TRUE(add(generated_rows(1200, 21)));
  ASSERT_TRUE(add(odd_rows()));
  EXPECT_EQ(ask().rebuilt, 1u);
  ASSERT_TRUE(fs::exists(cache_file()));

  // A new connection (a new process) reads the file and catches up what was written meanwhile.
  reopen_connection();
  ASSERT_TRUE(add_beside(generated_rows(200, 22)));
  auto did = ask();
  EXPECT_EQ(did.loaded, 1u);
  EXPECT_EQ(did.rebuilt, 0u);
  EXPECT_EQ(did.answered, 1u);
  expect_same_answers("from the file, caught up");

  const std::string whole = **core::read_store_file(cache_file());
  auto put_file = [&](const std::string& bytes) {
    std::ofstream(cache_file(), std::ios::binary | std::ios::trunc) << bytes;
    reopen_connection();
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = whole;
  flipped[flipped.size() / 2] ^= 0x40;
  const std::vector<Case> cases = {
      {"a byte changed", flipped},
      {"cut short", whole.substr(0, whole.size() / 3)},
      {"empty", ""},
      {"not ours", std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    put_file(c.bytes);
    did = ask();
    EXPECT_EQ(did.loaded, 0u) << c.name;
    EXPECT_EQ(did.rebuilt, 1u) << c.name;
    expect_same_answers(c.name, {{30}, {std::nullopt}, {"day"}});
  }
  fs::remove(cache_file());
  reopen_connection();
  EXPECT_EQ(ask().rebuilt, 1u);
  ASSERT_TRUE(fs::exists(cache_file()));

  // A whole file of another database: the row at its last id is not the one it saw.
  const std::string other = **core::read_store_file(cache_file());
  {
    TempHome elsewhere;
    elsewhere.fix_clock("2025-03-10T12:00:00.5Z");
    int serial = 1000;
    ASSERT_TRUE(usage_db::with_usage_db([&](core::Db& db) { return insert_rows(db, generated_rows(1500, 5), serial); }));
    std::ofstream(cache_file(), std::ios::binary | std::ios::trunc) << other;
    reopen_connection();
    did = ask();
    EXPECT_EQ(did.loaded, 1u);
    EXPECT_EQ(did.rebuilt, 1u);
    expect_same_answers("a file of another database", {{30, 3650}, {std::nullopt, "alice"}, {"day"}});
  }
}

TEST_F(UsageSums, RowCountIsTakenFromTheStampOnlyWhileNoOtherProgramWrote) {
  ASSERT_TRUE(add(generated_rows(1000, 31)));
  // Held open, so that closing this program's connection leaves the files as they are: the last
  // connection's close writes the log into the file, which a process's exit does not.
  auto keeper = core::Db::open(usage_db::usage_db_path());
  ASSERT_TRUE(keeper);
  ASSERT_TRUE(keeper->exec("SELECT count(*) FROM schema_version"));  // takes its hold on the file
  ASSERT_EQ(ask().answered, 1u);
  // This program's own rows after that: the stamp follows its writes.
  ASSERT_TRUE(add(generated_rows(60, 32)));
  reopen_connection();
  auto did = ask();
  EXPECT_EQ(did.loaded, 1u);
  EXPECT_EQ(did.counted, 0u);
  EXPECT_EQ(did.rebuilt, 0u);
  expect_same_answers("stamp trusted", {{30, 3650}, {std::nullopt}, {"day"}});

  // Rows below the last id (that one staying, the count must tell).
  auto remove_some = [](core::FixedSql sql) {
    return with_side_connection([&](core::Db& db) { return db.exec(sql); });
  };
  auto open_now = [] { return usage_db::with_usage_db([](core::Db&) { return core::ok(); }); };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool removed;  // rows below the sums' last id went
  };
  const Case cases[] = {
      // Removed, then this program wrote: its write must not carry the stamp over the removal.
      {"removed, then a write of ours",
       [&] {
         ASSERT_TRUE(remove_some("DELETE FROM usage_events WHERE id % 5 = 1 AND id < 900"));
         ASSERT_TRUE(add({plain_row("2025-03-09T08:00:00.000000+00:00", "mine", 10, 0.5)}));
         reopen_connection();
       },
       true},
      // Removed after this connection opened and trusted the stamp, before the first question.
      {"removed after the stamp was trusted",
       [&] {
         reopen_connection();
         ASSERT_TRUE(open_now());
         ASSERT_TRUE(remove_some("DELETE FROM usage_events WHERE id % 5 = 2 AND id < 900"));
       },
       true},
      {"rows written while away",
       [&] {
         reopen_connection();
         ASSERT_TRUE(add_beside(generated_rows(40, 33)));
       },
       false},
      {"stamp file damaged",
       [&] {
         const fs::path stamp = usage_db::stat_dir() / zv_stat::usage_sums_stamp_file_name();
         std::string bytes = **core::read_store_file(stamp);
         bytes[bytes.size() / 2] ^= 0x20;
         std::ofstream(stamp, std::ios::binary | std::ios::trunc) << bytes;
         reopen_connection();
       },
       false},
  };
  for (const auto& c : cases) {
    (void)ask();  // the stamp current before each case
    c.meanwhile();
    did = ask();
    EXPECT_EQ(did.counted, 1u) << c.name;
    EXPECT_EQ(did.rebuilt, c.removed ? 1u : 0u) << c.name;
    expect_same_answers(c.name, {{30, 3650}, {std::nullopt}, {"day"}});
  }
}

}  // namespace
