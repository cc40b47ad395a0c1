#pragma once
// The profile row and the points ledger: every change of the balance leaves a row in
// purrnest_points_log, a spend never takes the balance below 0 (a debit through add_points may),
// and every amount, balance and total stays within ±kPointsLimit (past 2^63 SQLite would store the
// sum as REAL).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/record.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest_store {

struct PurrnestProfile {
  std::int64_t points = 0;
  std::int64_t total_points_earned = 0;
  std::string created_at;
  std::optional<std::string> last_daily_reward;
  std::int32_t consecutive_days = 0;
  std::int32_t gacha_pity = 0;
  static const core::RecordDesc& record();
};

inline constexpr std::int64_t kPointsLimit = 1'000'000'000'000;
inline constexpr std::string_view kPointsOutOfRange = "积分数额超出范围";

// amount refused with kPointsOutOfRange unless within ±kPointsLimit.
core::Status check_points_amount(std::int64_t amount);
// amount × multiplier rounded (halves away from zero), refused out of range.
core::Result<std::int64_t> scaled_points(std::int64_t amount, double multiplier);

// Creates the row (points 0) when missing, then reads it.
core::Result<PurrnestProfile> ensure_purrnest_profile(Conn& c);
// A REAL balance or total (left by older versions) is rounded into 0 … kPointsLimit and the
// row rewritten, so such a profile reads again.
core::Result<PurrnestProfile> load_purrnest_profile(Conn& c);

// The actions the two failure texts of a booking name ("{action}失败: {database message}"): the
// ledger's own, or those of a caller whose step the booking is.
struct BookingTexts {
  std::string_view update = "更新积分";
  std::string_view log = "记录积分日志";
};

// Adds amount and logs it under reason; the updated profile. A negative amount lowers the balance
// without any check, below 0 too. An amount, balance or total out of ±kPointsLimit is refused with
// kPointsOutOfRange and writes nothing. The balance and its row are written together: in a
// transaction of its own, or in a savepoint of the caller's open transaction.
core::Result<PurrnestProfile> add_points(Conn& c, std::int64_t amount, std::string_view reason,
                                         const BookingTexts& texts = {});

// Takes cost off the balance and logs −cost, in one BEGIN IMMEDIATE transaction; a balance
// short of the cost refuses with "积分不足，需要 {} 积分，当前 {} 积分" and writes nothing, a cost
// below 0 or above kPointsLimit with kPointsOutOfRange.
core::Status spend_points(Conn& c, std::int64_t cost, std::string_view reason);
// The same statements inside a transaction the caller opened (and rolls back on failure).
core::Status spend_points_on(Conn& c, std::int64_t cost, std::string_view reason);
std::string points_short_text(std::int64_t cost, std::int64_t points);

// Once-only keys (gift codes, "catalog_reward_<rarity>", "signin_milestone_<days>").
core::Result<bool> redeemed_code_exists(Conn& c, std::string_view code);
inline constexpr std::string_view kCodeUsed = "该兑换码已使用过";
// The insert is the gate: a key used before fails with used_text (kind already_used).
core::Status record_redeemed_code(Conn& c, std::string_view code, std::string_view used_text = kCodeUsed);

}  // namespace purrnest_store
