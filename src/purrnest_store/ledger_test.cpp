/*
 * Drives the points ledger against an SQLite file and checks three things after a booking: the
 * balance, the earned total and the log rows. The fixture's slot supplies the connection; where
 * two writers must compete, or a later start has to find what was stored, a second GameDb opens
 * the same file. A test usually sets the balance by raw SQL, calls the ledger through a hold and
 * then reads the tables back, since a refused booking must leave both of them as they were.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "purrnest_store/ledger.hpp"
#include "purrnest_store/test_support.hpp"

namespace purrnest_store {
namespace {

class Ledger : public testing::GameDbTest {
 protected:
  // Takes a hold of its own for the one query; tests that already keep a hold run the same count
  // on that one instead.
  std::int64_t log_rows() { return *query_int(held().db(), "SELECT COUNT(*) FROM purrnest_points_log"); }
  void set_points(std::int64_t n) {
    // Bypasses the ledger on purpose: no log row is written and total_points_earned stays as it
    // was, so later counts and totals reflect only the calls under test.
    auto h = held();
    ASSERT_TRUE(run(h.db(), "UPDATE purrnest_profile SET points = ?1", n));
  }
};

// The total grows by MAX(amount, 0): 50 makes it 50 and −20 adds 0, while the balance goes 50,
// then 30.
TEST_F(Ledger, AddPointsCountsOnlyEarningsTowardsTheTotal) {
  auto h = held();
  ASSERT_TRUE(add_points(h.conn(), 50, "daily_login"));
  auto p = add_points(h.conn(), -20, "test_spend");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->points, 30);
  EXPECT_EQ(p->total_points_earned, 50);
  auto st = *h.db().prepare("SELECT amount, reason FROM purrnest_points_log ORDER BY id");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_int64(0), 50);
  EXPECT_EQ(st.column_text(1), "daily_login");
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_int64(0), -20);
}

// Pins the equal case of the update's points >= cost test: 10 >= 10 passes and leaves exactly 0.
TEST_F(Ledger, SpendingTheWholeBalanceWorksAndLogsMinusTheCost) {
  set_points(10);
  {
    auto h = held();
    ASSERT_TRUE(spend_points(h.conn(), 10, "plant_catnip"));
    EXPECT_EQ(load_purrnest_profile(h.conn())->points, 0);
    auto st = *h.db().prepare("SELECT amount, reason FROM purrnest_points_log");
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.column_int64(0), -10);
    EXPECT_EQ(st.column_text(1), "plant_catnip");
  }
}

TEST_F(Ledger, SpendingMoreThanTheBalanceIsRefusedAndWritesNothing) {
  set_points(10);
  const auto rows = log_rows();
  auto h = held();
  auto st = spend_points(h.conn(), 11, "plant_catnip");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "积分不足，需要 11 积分，当前 10 积分");
  EXPECT_EQ(load_purrnest_profile(h.conn())->points, 10);
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_points_log"), rows);
  // The refused spend left no transaction open: the next one runs.
  EXPECT_TRUE(spend_points(h.conn(), 4, "x"));
}

// spend_points_on opens no transaction itself, so its update and its log row both belong to tx and
// vanish when tx leaves scope uncommitted.
TEST_F(Ledger, SpendInsideACallersTransactionRollsBackWithIt) {
  set_points(10);
  auto h = held();
  {
    auto tx = h.db().transaction_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(spend_points_on(h.conn(), 6, "gacha"));
    // no commit: the caller's later step failed
  }
  EXPECT_EQ(load_purrnest_profile(h.conn())->points, 10);
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_points_log"), 0);
}

TEST_F(Ledger, TwoConnectionsSpendingAtOnceNeverGoNegative) {
  set_points(100);
  // A second process's connection on the same file: only the database serialises the two.
  GameDb other;
  ASSERT_TRUE(init_purrnest_database(other, path(), testing::fixed_env(root(), "2026-03-10T08:00:00Z")));
  std::atomic<int> spent{0};
  auto spender = [&](GameDb& slot) {
    // Two threads make 160 attempts on 100 points, so 60 have to fail. The hold is taken anew for
    // each attempt, which lets the spends of the two connections interleave.
    for (int i = 0; i < 80; ++i) {
      auto h = slot.hold();
      if (spend_points(h->conn(), 1, "race")) ++spent;
    }
  };
  std::thread a(spender, std::ref(slot_)), b(spender, std::ref(other));
  a.join();
  b.join();
  EXPECT_EQ(spent.load(), 100);
  auto h = held();
  EXPECT_EQ(load_purrnest_profile(h.conn())->points, 0);
  // The log has to agree with the balance: 100 spends of 1 sum to −100. COALESCE turns the NULL
  // that SUM gives on an empty table into 0.
  EXPECT_EQ(*query_int(h.db(), "SELECT COALESCE(SUM(amount), 0) FROM purrnest_points_log"), -100);
}

TEST_F(Ledger, ACodeRedeemsOnceAlsoFromTwoConnectionsAtOnce) {
  {
    auto h = held();
    EXPECT_FALSE(*redeemed_code_exists(h.conn(), "gift.2026"));
    ASSERT_TRUE(record_redeemed_code(h.conn(), "gift.2026"));
    EXPECT_TRUE(*redeemed_code_exists(h.conn(), "gift.2026"));
    auto again = record_redeemed_code(h.conn(), "gift.2026");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "该兑换码已使用过");
  }
  GameDb other;
  ASSERT_TRUE(init_purrnest_database(other, path(), testing::fixed_env(root(), "2026-03-10T08:00:00Z")));
  // A new key each round gives the two threads a fresh race on the insert. Any other error would
  // raise neither counter, so the checks for one ok and one used also catch a locked database.
  for (int round = 0; round < 20; ++round) {
    const std::string code = "signin_milestone_" + std::to_string(round);
    std::atomic<int> ok{0}, used{0};
    auto redeem = [&](GameDb& slot) {
      auto h = slot.hold();
      auto st = record_redeemed_code(h->conn(), code);
      if (st) ++ok;
      else if (st.error().message == "该兑换码已使用过") ++used;
    };
    std::thread a(redeem, std::ref(slot_)), b(redeem, std::ref(other));
    a.join();
    b.join();
    EXPECT_EQ(ok.load(), 1) << code;
    EXPECT_EQ(used.load(), 1) << code;
  }
}

TEST_F(Ledger, ADebitLargerThanTheBalanceBooksANegativeBalanceAndItsRow) {
  set_points(10);
  auto h = held();
  // Unlike a spend, a negative add_points has no balance test: 10 − 11 gives −1. The total stays 0
  // because set_points never touched it and a debit adds nothing.
  auto p = add_points(h.conn(), -11, "page_debit");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->points, -1);
  EXPECT_EQ(p->total_points_earned, 0);
  EXPECT_EQ(*query_int(h.db(), "SELECT amount FROM purrnest_points_log WHERE reason = 'page_debit'"), -11);
  // Down to the bound and no further.
  EXPECT_EQ(add_points(h.conn(), 1 - kPointsLimit, "page_debit")->points, -kPointsLimit);
  // The balance now sits at −kPointsLimit, so one point less falls outside the BETWEEN in the
  // update, no row changes and no third log row appears.
  auto past = add_points(h.conn(), -1, "page_debit");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "积分数额超出范围");
  EXPECT_EQ(*query_int(h.db(), "SELECT COUNT(*) FROM purrnest_points_log WHERE reason = 'page_debit'"), 2);
}

TEST_F(Ledger, BookingsOutOfRangeWriteNothing) {
  set_points(10);
  const auto rows = log_rows();
  struct Case {
    std::int64_t amount;
    const char* refusal;
  };
  // The first two amounts fail check_points_amount before a transaction opens. The third equals
  // the limit and passes it, and is stopped only by the range condition inside the update.
  for (const Case& c : {Case{kPointsLimit + 1, "积分数额超出范围"}, Case{-kPointsLimit - 1, "积分数额超出范围"},
                        Case{kPointsLimit, "积分数额超出范围"}}) {  // 10 + 10^12
    auto h = held();
    auto p = add_points(h.conn(), c.amount, "x");
    ASSERT_FALSE(p) << c.amount;
    EXPECT_EQ(p.error().message, c.refusal) << c.amount;
  }
  for (std::int64_t cost : {std::int64_t{-1}, kPointsLimit + 1}) {
    auto h = held();
    auto st = spend_points(h.conn(), cost, "x");
    ASSERT_FALSE(st) << cost;
    EXPECT_EQ(st.error().message, "积分数额超出范围") << cost;
  }
  EXPECT_EQ(load_purrnest_profile(held().conn())->points, 10);
  EXPECT_EQ(log_rows(), rows);
  auto h = held();
  // Both bounds are inclusive: 10 + (10^12 − 10) lands exactly on the limit, and a debit of the
  // whole limit then returns to 0.
  EXPECT_EQ(add_points(h.conn(), kPointsLimit - 10, "x")->points, kPointsLimit);
  EXPECT_EQ(add_points(h.conn(), -kPointsLimit, "x")->points, 0);
}

TEST_F(Ledger, ARealLeftInTheFileIsRoundedIntoRangeAndRewritten) {
  struct Case {
    const char* stored;
    std::int64_t read;
  };
  // 9.3e18 and 1e300 are clamped to the limit, 12.5 rounds away from zero to 13, and −3.2 rounds
  // to −3 and is then raised to 0.
  for (const Case& c : {Case{"9.3e18", kPointsLimit}, Case{"12.5", 13}, Case{"-3.2", 0}, Case{"1e300", kPointsLimit}}) {
    {
      auto h = held();
      // The number is formatted into the SQL text so that SQLite parses it as a REAL literal; a
      // bound int64 would not produce the stored kind this test needs.
      ASSERT_TRUE(run(h.db(), fmt::format("UPDATE purrnest_profile SET points = {0}, total_points_earned = {0}", c.stored)));
    }
    // Another connection, as a later start of the program would open the file.
    GameDb later;
    ASSERT_TRUE(init_purrnest_database(later, path(), testing::fixed_env(root(), "2026-03-10T08:00:00Z")));
    auto h = later.hold();
    auto p = load_purrnest_profile(h->conn());
    ASSERT_TRUE(p) << c.stored << ": " << p.error().message;
    EXPECT_EQ(p->points, c.read) << c.stored;
    EXPECT_EQ(p->total_points_earned, c.read) << c.stored;
    // typeof shows that the load rewrote the row as integers, not just that it returned repaired
    // values.
    auto kinds = *h->db().prepare("SELECT typeof(points), typeof(total_points_earned), points FROM purrnest_profile");
    ASSERT_TRUE(*kinds.step());
    EXPECT_EQ(kinds.column_text(0), "integer") << c.stored;
    EXPECT_EQ(kinds.column_text(1), "integer") << c.stored;
    EXPECT_EQ(kinds.column_int64(2), c.read) << c.stored;
  }
}

TEST_F(Ledger, WithoutAProfileRowAddPointsFailsOnTheReadBack) {
  auto h = held();
  ASSERT_TRUE(run(h.db(), "DELETE FROM purrnest_profile"));
  // The failure comes from the read book_points makes before its update, so neither the update nor
  // the log insert is reached.
  auto p = add_points(h.conn(), 5, "x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "读取档案失败: Query returned no rows");
  auto again = ensure_purrnest_profile(h.conn());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->points, 0);
}

// The slot is never initialised, so hold() itself has to report the error before there is any
// connection to use.
TEST(EmptySlot, EveryHoldAnswersNotInitialised) {
  GameDb slot;
  auto h = slot.hold();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "数据库未初始化");
}

}  // namespace
}  // namespace purrnest_store
