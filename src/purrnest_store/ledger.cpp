#include "purrnest_store/ledger.hpp"

#include <fmt/format.h>

#include <cmath>

namespace purrnest_store {

ZV_RECORD(PurrnestProfile,
          req("points", &Self::points),
          req("total_points_earned", &Self::total_points_earned),
          req("created_at", &Self::created_at),
          opt("last_daily_reward", &Self::last_daily_reward),
          req("consecutive_days", &Self::consecutive_days),
          req("gacha_pity", &Self::gacha_pity))

namespace {

constexpr int kRealColumn = 2;  // SQLITE_FLOAT

// A points column: an INTEGER as it is; a REAL rounded and clamped into 0 … kPointsLimit, with
// repaired set.
core::Result<std::int64_t> col_points(const core::Stmt& st, int i, bool& repaired) {
  if (st.column_type(i) != kRealColumn) return col_i64(st, i);
  repaired = true;
  const double r = std::round(st.column_double(i));
  if (!(r > 0)) return 0;  // also NaN
  if (r >= static_cast<double>(kPointsLimit)) return kPointsLimit;
  return static_cast<std::int64_t>(r);
}

struct ReadProfile {
  PurrnestProfile profile;
  bool repaired = false;
};

core::Result<ReadProfile> read_profile(core::Db& db) {
  ZV_TRY(st, db.prepare(
       "SELECT points, total_points_earned, created_at, last_daily_reward, consecutive_days, gacha_pity "
       "FROM purrnest_profile WHERE id = 1"));
  ZV_TRY(row, st->step());
  if (!*row) return std::unexpected(no_rows_error());
  ReadProfile out;
  PurrnestProfile& p = out.profile;
  ZV_TRY(points, col_points(*st, 0, out.repaired));
  ZV_TRY(total, col_points(*st, 1, out.repaired));
  ZV_TRY(created, col_text(*st, 2));
  ZV_TRY(last, col_opt_text(*st, 3));
  ZV_TRY(days, col_i32(*st, 4));
  ZV_TRY(pity, col_i32(*st, 5));
  p.points = *points;
  p.total_points_earned = *total;
  p.created_at = std::move(*created);
  p.last_daily_reward = std::move(*last);
  p.consecutive_days = *days;
  p.gacha_pity = *pity;
  return out;
}

bool is_constraint(const core::Error& e) { return e.is_sqlite_constraint(); }

}  // namespace

core::Status check_points_amount(std::int64_t amount) {
  if (amount < -kPointsLimit || amount > kPointsLimit) return core::fail(std::string(kPointsOutOfRange));
  return core::ok();
}

core::Result<std::int64_t> scaled_points(std::int64_t amount, double multiplier) {
  ZV_CHECK(check_points_amount(amount));
  const double r = std::round(static_cast<double>(amount) * multiplier);
  if (!(r >= static_cast<double>(-kPointsLimit) && r <= static_cast<double>(kPointsLimit)))
    return core::fail(std::string(kPointsOutOfRange));
  return static_cast<std::int64_t>(r);
}

core::Result<PurrnestProfile> load_purrnest_profile(Conn& c) {
  auto p = read_profile(c.db);
  if (!p) return db_fail("读取档案", p.error());
  if (p->repaired) {
    if (auto st = run(c.db, "UPDATE purrnest_profile SET points = ?1, total_points_earned = ?2 WHERE id = 1",
                      p->profile.points, p->profile.total_points_earned);
        !st) {
      return db_fail("修复档案", st.error());
    }
  }
  return std::move(p->profile);
}

core::Result<PurrnestProfile> ensure_purrnest_profile(Conn& c) {
  auto count = query_int(c.db, "SELECT COUNT(*) FROM purrnest_profile WHERE id = 1");
  if (!count) return db_fail("查询档案", count.error());
  if (*count <= 0) {
    auto st = run(c.db,
                  "INSERT INTO purrnest_profile (id, points, total_points_earned, created_at, consecutive_days) "
                  "VALUES (1, 0, 0, ?1, 0)",
                  c.env.now_text());
    if (!st) return db_fail("创建档案", st.error());
  }
  return load_purrnest_profile(c);
}

namespace {

core::Result<PurrnestProfile> book_points(Conn& c, std::int64_t amount, std::string_view reason,
                                          const BookingTexts& texts) {
  // Read first, so a REAL left by an older version is repaired before the sums below.
  ZV_CHECK(load_purrnest_profile(c));
  const std::string now = c.env.now_text();
  // A debit lowers the balance whatever it is, below 0 too. The bounds are part of the update, so
  // another connection's booking in between cannot push the balance out of range; with both terms
  // within ±kPointsLimit the sums cannot overflow.
  if (auto st = run(c.db,
                    "UPDATE purrnest_profile SET points = points + ?1, "
                    "total_points_earned = total_points_earned + MAX(?1, 0) WHERE id = 1 "
                    "AND points + ?1 BETWEEN -?2 AND ?2 AND total_points_earned + MAX(?1, 0) <= ?2",
                    amount, kPointsLimit);
      !st) {
    return db_fail(texts.update, st.error());
  }
  if (c.db.changes() != 1) {
    ZV_CHECK(load_purrnest_profile(c));  // a missing row answers as the read does
    return core::fail(std::string(kPointsOutOfRange));
  }
  if (auto st = run(c.db, "INSERT INTO purrnest_points_log (amount, reason, created_at) VALUES (?1, ?2, ?3)", amount,
                    reason, now);
      !st) {
    return db_fail(texts.log, st.error());
  }
  return load_purrnest_profile(c);
}

}  // namespace

core::Result<PurrnestProfile> add_points(Conn& c, std::int64_t amount, std::string_view reason,
                                         const BookingTexts& texts) {
  ZV_CHECK(check_points_amount(amount));
  // The balance and its row are one write, inside the caller's transaction or one of its own, so
  // no caller can leave a balance without its row (a kill between two statements did).
  auto unit = c.db.write_unit();
  if (!unit) return db_fail("开始事务", unit.error());
  auto booked = book_points(c, amount, reason, texts);
  if (!booked) return booked;  // the guard rolls back
  if (auto st = unit->commit(); !st) return db_fail("提交事务", st.error());
  return booked;
}

std::string points_short_text(std::int64_t cost, std::int64_t points) {
  return fmt::format("积分不足，需要 {} 积分，当前 {} 积分", cost, points);
}

core::Status spend_points_on(Conn& c, std::int64_t cost, std::string_view reason) {
  if (cost < 0 || cost > kPointsLimit) return core::fail(std::string(kPointsOutOfRange));
  ZV_CHECK(load_purrnest_profile(c));
  // The balance test is part of the update, so no other connection can spend the same points
  // between a check and the write.
  if (auto st = run(c.db, "UPDATE purrnest_profile SET points = points - ?1 WHERE id = 1 AND points >= ?1", cost); !st) {
    return db_fail("扣除积分", st.error());
  }
  if (c.db.changes() != 1) {
    auto points = query_int(c.db, "SELECT points FROM purrnest_profile WHERE id = 1");
    if (!points) return db_fail("查询积分", points.error());
    return core::fail(points_short_text(cost, *points));
  }
  if (auto st = run(c.db, "INSERT INTO purrnest_points_log (amount, reason, created_at) VALUES (?1, ?2, ?3)", -cost,
                    reason, c.env.now_text());
      !st) {
    return db_fail("记录积分日志", st.error());
  }
  return core::ok();
}

core::Status spend_points(Conn& c, std::int64_t cost, std::string_view reason) {
  auto tx = c.db.transaction_immediate();
  if (!tx) return db_fail("开始事务", tx.error());
  ZV_CHECK(spend_points_on(c, cost, reason));  // the guard rolls back
  if (auto st = tx->commit(); !st) return db_fail("提交事务", st.error());
  return core::ok();
}

core::Result<bool> redeemed_code_exists(Conn& c, std::string_view code) {
  auto n = query_int(c.db, "SELECT COUNT(*) FROM purrnest_redeemed_codes WHERE code = ?1", code);
  if (!n) return db_fail("查询兑换码", n.error());
  return *n >= 1;
}

core::Status record_redeemed_code(Conn& c, std::string_view code, std::string_view used_text) {
  auto st = run(c.db, "INSERT INTO purrnest_redeemed_codes (code, redeemed_at) VALUES (?1, ?2)", code, c.env.now_text());
  if (!st) {
    if (is_constraint(st.error())) return core::fail(std::string(used_text), core::ErrorKind::already_used);
    return db_fail("记录兑换码", st.error());
  }
  return core::ok();
}

}  // namespace purrnest_store
