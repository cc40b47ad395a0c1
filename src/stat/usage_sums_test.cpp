// The per-day roll-up must answer exactly as the plain queries over every row do: both are run on
// the same fixture and their answers compared whole, for windows whose edge days cut through
// rows, role filters, every granularity, odd stored times, and rows the roll-up did not see.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/record.hpp"
#include "stat/queries.hpp"
#include "testing/temp_home.hpp"
#include "usage_db/usage_db.hpp"

namespace {

using zv_stat::UsageReadFrom;
using zv_testing::TempHome;

struct RollupRow {
  std::string created_at;  // "blob:" prefix: stored as a blob
  std::optional<std::string> provider, protocol, model, currency, character;
  std::optional<std::int64_t> prompt, completion, total;
  std::optional<double> cost;
};

core::Status insert_rows(core::Db& db, const std::vector<RollupRow>& rows, int& serial) {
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
    if (st) st = stmt->bind(7, r.prompt);
    if (st) st = stmt->bind(8, r.completion);
    if (st) st = stmt->bind(9, r.total);
    if (st) st = stmt->bind(10, r.cost);
    if (st) st = stmt->bind(11, r.character);
    if (st) st = usage_db::step_done(*stmt);
    if (!st) return st;
  }
  return tx->commit();
}

// Now is 2025-03-10T12:00:00.5Z. The generated rows spread over 70 days before it and a day
// after it, so every window up to 60 days has rows on both sides of both its edges.
std::vector<RollupRow> generated_rows(std::uint32_t count, std::uint64_t seed) {
  const std::time_t now = 1741608000;  // 2025-03-10T12:00:00Z
  std::vector<RollupRow> out;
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
    const std::time_t t = now - static_cast<std::time_t>(next(70 * 86400)) + 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    RollupRow r;
    r.created_at = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, next(1000000));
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

// Rows at the window's very bounds and in stored forms other than ours: a blank for the T,
// another offset (its UTC date is the day before its text's), short texts, a blob, and values
// that only the clamping and the NULL rules tell apart.
std::vector<RollupRow> odd_rows() {
  auto row = [](std::string at, std::optional<std::string> model, std::optional<std::int64_t> total,
                std::optional<double> cost, std::optional<std::string> character = "alice") {
    RollupRow r;
    r.created_at = std::move(at);
    r.provider = "openai";
    r.protocol = "openai";
    r.model = std::move(model);
    r.currency = "USD";
    r.character = std::move(character);
    r.prompt = total;
    r.completion = total;
    r.total = total;
    r.cost = cost;
    return r;
  };
  return {
      row("2025-03-03T12:00:00.500000+00:00", "edge", 11, 0.25),   // exactly the 7-day start
      row("2025-03-03T12:00:00.499999+00:00", "edge", 13, 0.5),    // just before it
      row("2025-03-10T12:00:00.500000+00:00", "edge", 17, 0.75),   // exactly now
      row("2025-03-10T12:00:00.500001+00:00", "edge", 19, 1.0),    // just after it
      row("2025-03-05 10:00:00", "odd", 23, 0.125),                // blank for the T
      row("2025-03-05T02:00:00+08:00", "odd", 29, 0.125),          // UTC date 2025-03-04
      row("2025-03-1", "odd", 31, std::nullopt),                   // short, inside every window past a week
      row("2025-03-0", "odd", 37, 0.5),                            // short, before every window
      row("2025-03-07Tnot a time", "odd", 41, 0.5, std::nullopt),  // bucket NULL
      row("blob:2025-03-08T00:00:00", "odd", 43, 0.5),             // a blob is never inside a window
      row("2025-03-06T00:00:00.000000+00:00", "neg", -100, -2.0),  // a group whose sum is below zero
      row("2025-03-09T00:00:00.000000+00:00", "neg", 60, 1.0),
      row("2025-03-06T00:00:00.000000+00:00", "tie-b", 500, 0.5, " alice "),
      row("2025-03-06T00:00:00.000000+00:00", "tie-a", 500, 0.5, " alice "),
  };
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

// Every window, filter and granularity: the roll-up's answer is the rows' answer.
void expect_same_answers(const char* when) {
  const std::vector<std::optional<std::string>> roles = {std::nullopt, "alice", " alice ", "", "nobody"};
  for (std::uint32_t days : {1u, 2u, 7u, 30u, 60u, 3650u}) {
    for (const auto& role : roles) {
      const std::string label = fmt::format("{}: days {} role {}", when, days, role.value_or("(none)"));
      zv_stat::UsageSummaryQuery q;
      q.days = days;
      q.model_limit = 100;
      q.character_id = role;
      const std::string rows = summary_of(q, UsageReadFrom::Rows);
      EXPECT_EQ(summary_of(q, UsageReadFrom::RollUp), rows) << label;
      EXPECT_TRUE(rows.find("\"total_events\":0,") == std::string::npos || days == 1 || role == "nobody") << label;
      q.model_limit = 2;
      EXPECT_EQ(summary_of(q, UsageReadFrom::RollUp), summary_of(q, UsageReadFrom::Rows)) << label << " limit 2";
      for (const char* g : {"day", "week", "month", "year"}) {
        zv_stat::UsageTimeSeriesQuery t;
        t.days = days;
        t.granularity = g;
        t.character_id = role;
        EXPECT_EQ(series_of(t, UsageReadFrom::RollUp), series_of(t, UsageReadFrom::Rows)) << label << " " << g;
      }
    }
  }
}

void reopen_connection() {
  auto& slot = usage_db::usage_db_connection();
  std::lock_guard lock(slot.mutex);
  slot.db.reset();
}

core::Status with_side_connection(const std::function<core::Status(core::Db&)>& op) {
  ZV_TRY(db, core::Db::open(usage_db::usage_db_path()));
  return op(*db);
}

class UsageRollup : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.fix_clock("2025-03-10T12:00:00.5Z");
    // Another zone than UTC: the statistics are in UTC and must stay so.
    old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) setenv("TZ", old_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  core::Status add(const std::vector<RollupRow>& rows) {
    return usage_db::with_usage_db([&](core::Db& db) { return insert_rows(db, rows, serial_); });
  }
  std::string scalar(const std::string& sql) {
    auto v = usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::string> {
      ZV_TRY(stmt, db.prepare(sql));
      ZV_TRY(row, stmt->step());
      return *row ? stmt->column_text(0) : std::string("(none)");
    });
    return v ? *v : "error: " + v.error().message;
  }

  TempHome home_;
  std::optional<std::string> old_tz_;
  int serial_ = 0;
};

TEST_F(UsageRollup, AnswersAsTheRowsDo) {
  ASSERT_TRUE(add(generated_rows(3000, 7)));
  ASSERT_TRUE(add(odd_rows()));
  // The roll-up is what answers: its groups are far fewer than the rows.
  EXPECT_LT(std::stoi(scalar("SELECT count(*) FROM usage_daily")), 3000);
  EXPECT_EQ(scalar("SELECT SUM(events) FROM usage_daily"), "3013");  // every text-timed row
  expect_same_answers("written with the roll-up");
}

TEST_F(UsageRollup, RowsWrittenBehindItsBackAreRolledUpOnOpen) {
  ASSERT_TRUE(add(generated_rows(800, 11)));
  // A writer without the trigger (an older build, rows copied in by hand).
  ASSERT_TRUE(with_side_connection([&](core::Db& db) -> core::Status {
    ZV_CHECK(db.exec("DROP TRIGGER usage_daily_after_insert"));
    return insert_rows(db, generated_rows(500, 12), serial_);
  }));
  reopen_connection();
  EXPECT_EQ(scalar("SELECT SUM(events) FROM usage_daily"), "1300");
  expect_same_answers("after rows written without the trigger");
  // The trigger is back: the next row joins the roll-up as it is written.
  ASSERT_TRUE(add(odd_rows()));
  expect_same_answers("after the trigger came back");
}

TEST_F(UsageRollup, ChangedOrRemovedRowsRebuildIt) {
  ASSERT_TRUE(add(generated_rows(800, 21)));
  ASSERT_TRUE(add(odd_rows()));
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) -> core::Status {
    ZV_CHECK(db.exec("DELETE FROM usage_events WHERE id % 7 = 0"));
    return db.exec("UPDATE usage_events SET model_id = 'moved', created_at = '2025-03-08T01:00:00.000000+00:00' "
                   "WHERE id % 11 = 0");
  }));
  EXPECT_EQ(scalar("SELECT stale FROM usage_rollup_state"), "1");
  expect_same_answers("after rows were changed and removed");
  EXPECT_EQ(scalar("SELECT stale FROM usage_rollup_state"), "0");
}

TEST_F(UsageRollup, FileFromBeforeTheRollupIsMigrated) {
  ASSERT_TRUE(add(generated_rows(600, 31)));
  // The file as version 6 left it: no roll-up, no triggers.
  ASSERT_TRUE(with_side_connection([&](core::Db& db) -> core::Status {
    ZV_CHECK(db.exec("DROP TRIGGER usage_daily_after_insert; DROP TRIGGER usage_daily_after_delete; "
                     "DROP TRIGGER usage_daily_after_update; DROP TABLE usage_daily; DROP TABLE usage_rollup_state; "
                     "UPDATE schema_version SET version = 6"));
    return insert_rows(db, odd_rows(), serial_);
  }));
  reopen_connection();
  EXPECT_EQ(scalar("SELECT version FROM schema_version"), "7");
  EXPECT_EQ(scalar("SELECT SUM(events) FROM usage_daily"), "613");
  expect_same_answers("after the migration");
}

TEST_F(UsageRollup, WithoutItTheRowsAnswer) {
  ASSERT_TRUE(add(odd_rows()));
  const std::string expected = summary_of(zv_stat::UsageSummaryQuery{}, UsageReadFrom::Rows);
  ASSERT_TRUE(usage_db::with_usage_db([](core::Db& db) { return db.exec("DROP TABLE usage_rollup_state"); }));
  EXPECT_EQ(summary_of(zv_stat::UsageSummaryQuery{}, UsageReadFrom::RollUp), expected);
}

}  // namespace
