/*
 * Keeps progress of daily tasks and the weekly challenge in the game database, and derives two
 * counts from the work folder. A reported action enters at advance_weekly_challenge, which turns
 * the environment's time into a week key, hashes the key to a table entry and, if the action
 * counts towards it, makes sure the week's row exists before adding to it. The choice depends on
 * the key and the table alone, so separate processes agree on it without storing it first. Limits
 * on progress are applied inside the SQL updates. The day count tries the folder's birth time
 * first and a marker file second.
 */
#include "purrnest_store/tasks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace purrnest_store {

namespace {

// b must stay within 1..63: with 0 the right shift would be by 64, which is undefined for a 64-bit
// value.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  // One round per word is the "1" of SipHash-1-3; the word goes into v3 before the round and into
  // v0 after it, and swapping them changes every hash.
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t siphash13(const std::string& bytes) {
  SipState s;  // the key (0, 0) leaves the initial constants as they are
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Bytes are assembled lowest first, so the hash is the same on any byte order; the unsigned
    // char cast keeps bytes above 0x7f from sign-extending over the others.
    for (int k = 0; k < 8; ++k) m |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
    s.block(m);
  }
  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it. "2026-W07" plus its 0xFF is 9 bytes: one full block, then a last word of 9 << 56 | 0xff.
  std::uint64_t last = std::uint64_t{n & 0xff} << 56;
  for (int k = 0; i + k < n; ++k) last |= std::uint64_t{static_cast<unsigned char>(bytes[i + k])} << (8 * k);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::chrono::year_month_day utc_day(core::TimePoint t) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(t)};
}

}  // namespace

std::uint64_t siphash13_texts(std::initializer_list<std::string_view> texts) {
  std::string bytes;
  for (auto t : texts) {
    bytes += t;
    // The separator keeps text boundaries in the hash: {"ab", "c"} and {"a", "bc"} would otherwise
    // give the same bytes. 0xFF cannot occur in valid UTF-8.
    bytes += '\xff';
  }
  return siphash13(bytes);
}

std::string today_text(core::TimePoint t) {
  const auto ymd = utc_day(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string week_key_of(core::TimePoint t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  // The ISO year is the year of the week's Thursday.
  const weekday wd{day};
  const int iso_wd = wd.iso_encoding();  // Monday 1 .. Sunday 7
  // Moves to the Thursday of the same Monday-to-Sunday week, forwards or backwards. Friday
  // 2027-01-01 has iso_wd 5, so it goes back one day to 2026-12-31, 364 days after January 1: 364
  // / 7 + 1 gives "2026-W53".
  const sys_days thursday = day + days(4 - iso_wd);
  const year iso_year = year_month_day{thursday}.year();
  const sys_days jan1 = sys_days{iso_year / January / 1};
  const int week = static_cast<int>((thursday - jan1).count() / 7) + 1;
  return fmt::format("{}-W{:02}", static_cast<int>(iso_year), week);
}

// A date without tasks gives an empty list, not an error; a failure at any row discards the rows
// read before it.
core::Result<std::vector<DailyTask>> list_daily_tasks(Conn& c, std::string_view date) {
  auto st = prepare_bound(c.db,
                          "SELECT task_id, task_name, task_desc, target, progress, reward_points, claimed "
                          "FROM purrnest_daily_tasks WHERE task_date = ?1 ORDER BY task_id",
                          date);
  if (!st) return db_fail("查询每日任务", st.error());
  std::vector<DailyTask> out;
  while (true) {
    auto row = st->step();
    if (!row) return db_fail("查询", row.error());
    if (!*row) break;
    auto id = col_text(*st, 0);
    auto name = col_text(*st, 1);
    auto desc = col_text(*st, 2);
    auto target = col_i32(*st, 3);
    auto progress = col_i32(*st, 4);
    auto reward = col_i32(*st, 5);
    auto claimed = col_i64(*st, 6);
    // Gathers the errors in column order, so the first bad column is the one reported, and no
    // value is dereferenced before all seven are known to be good.
    for (const core::Error* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                                 desc ? nullptr : &desc.error(), target ? nullptr : &target.error(),
                                 progress ? nullptr : &progress.error(), reward ? nullptr : &reward.error(),
                                 claimed ? nullptr : &claimed.error()}) {
      if (e) return db_fail("读取", *e);
    }
    out.push_back({std::move(*id), std::move(*name), std::move(*desc), *target, *progress, *reward, *claimed != 0});
  }
  return out;
}

core::Status add_daily_task_progress(Conn& c, std::string_view date, std::string_view task_id, std::int32_t amount) {
  // Clamping in the statement makes read and write one step, so no other writer can slip between
  // them. With progress 3 and target 5, an amount of 4 stores 5 and one of -9 stores 0.
  if (auto st = run(c.db,
                    "UPDATE purrnest_daily_tasks SET progress = MAX(0, MIN(progress + ?1, target)) "
                    "WHERE task_date = ?2 AND task_id = ?3",
                    amount, date, task_id);
      !st) {
    return db_fail("更新任务进度", st.error());
  }
  return core::ok();
}

// The order matters: the weekly pick is an index into this table, so adding, removing or moving an
// entry changes which challenge a week gets. The ids are also matched by text in advances(); the
// two numbers are target and reward.
const std::array<WeeklyChallengeDef, 11> kWeeklyChallenges = {{
    {"feed_20", "投喂达人", "本周喂猫20次", 20, 50},
    {"play_15", "快乐玩伴", "本周和猫咪玩耍15次", 15, 50},
    {"earn_500", "积分猎人", "本周赚取500积分", 500, 80},
    {"signin_5", "坚持打卡", "本周签到5天", 5, 60},
    {"idle_5", "挂机大师", "本周领取挂机收入5次", 5, 40},
    {"use_item_10", "道具专家", "本周使用10个道具", 10, 50},
    {"desktop_3", "猫咪派对", "同时放出3只猫咪", 3, 30},
    {"merge_1", "融合初心", "本周融合一次猫咪", 1, 40},
    {"cure_2", "妙手回春", "本周治愈2只猫咪", 2, 45},
    {"harvest_10", "丰收季节", "本周收获10次农作物", 10, 55},
    {"water_20", "勤劳园丁", "本周浇水20次", 20, 45},
}};

const WeeklyChallengeDef& pick_weekly_challenge(std::string_view week_key) {
  return kWeeklyChallenges[siphash13_texts({week_key}) % kWeeklyChallenges.size()];
}

// Creates the week's row if needed and returns what is stored. challenge_id is used only for a new
// row; an existing one is not changed to it.
core::Result<WeeklyState> ensure_weekly_challenge(Conn& c, std::string_view week_key, std::string_view challenge_id) {
  auto n = query_int(c.db, "SELECT COUNT(*) FROM purrnest_weekly_challenge WHERE week_key = ?1", week_key);
  // A failed count is treated like a missing row: the insert is tried, and its own error or the
  // read below decides the outcome.
  if (!n || *n == 0) {
    // INSERT OR IGNORE: a row made meanwhile by another process is kept.
    if (auto st = run(c.db,
                      "INSERT OR IGNORE INTO purrnest_weekly_challenge (week_key, challenge_id, progress, claimed) "
                      "VALUES (?1, ?2, 0, 0)",
                      week_key, challenge_id);
        !st) {
      return db_fail("创建周挑战", st.error());
    }
  }
  // Reads back even after an insert, since the row may be another process's and already carry
  // progress.
  auto st = prepare_bound(c.db, "SELECT progress, claimed FROM purrnest_weekly_challenge WHERE week_key = ?1", week_key);
  if (!st) return db_fail("读取周挑战", st.error());
  auto row = st->step();
  if (!row) return db_fail("读取周挑战", row.error());
  if (!*row) return db_fail("读取周挑战", no_rows_error());
  auto progress = col_i32(*st, 0);
  auto claimed = col_i64(*st, 1);
  if (!progress) return db_fail("读取周挑战", progress.error());
  if (!claimed) return db_fail("读取周挑战", claimed.error());
  return WeeklyState{*progress, *claimed != 0};
}

core::Status add_weekly_challenge_progress(Conn& c, std::string_view week_key, std::int32_t amount) {
  if (auto st = run(c.db,
                    "UPDATE purrnest_weekly_challenge SET progress = MAX(0, progress + ?2) WHERE week_key = ?1",
                    week_key, amount);
      !st) {
    return db_fail("更新周挑战进度", st.error());
  }
  return core::ok();
}

namespace {

// Tells whether an action counts towards a challenge. Feeding counts as using an item too, so
// use_item_10 takes two actions and is handled apart from the one-to-one pairs; an id in neither
// place never advances.
bool advances(std::string_view challenge, std::string_view action) {
  if (challenge == "use_item_10") return action == "use_item" || action == "feed";
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"feed_20", "feed"},         {"play_15", "play"},       {"earn_500", "earn_points"},
      {"signin_5", "signin"},      {"idle_5", "idle_income"}, {"desktop_3", "desktop"},
      {"merge_1", "merge"},        {"cure_2", "cure_cat"},    {"harvest_10", "farm_harvest"},
      {"water_20", "farm_water"},
  };
  for (const auto& [id, word] : kWords) {
    if (id == challenge) return word == action;
  }
  return false;
}

}  // namespace

void advance_weekly_challenge(Conn& c, std::string_view action, std::int32_t amount) {
  const std::string week = current_week_key(c.env);
  const auto& def = pick_weekly_challenge(week);
  // Leaves before touching the database when the action is not this week's. Otherwise the row is
  // ensured first, because an UPDATE cannot create it; errors of both steps are dropped so the
  // player's action is not held up.
  if (!advances(def.challenge_id, action)) return;
  (void)ensure_weekly_challenge(c, week, def.challenge_id);
  (void)add_weekly_challenge_progress(c, week, amount);
}

// Counts direct entries of whatever kind, without descending; a listing that breaks off partway
// gives the number reached so far.
std::uint32_t count_app_sessions(const GameEnv& env) {
  std::error_code ec;
  std::filesystem::directory_iterator it(env.root() / "sessions", ec);
  if (ec) return 0;
  std::uint32_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

std::optional<core::TimePoint> folder_birth_time(const std::filesystem::path& dir) {
  struct statx sx {};
  if (statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  // statx can succeed without filling in the birth time; the returned mask tells whether it did.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  // Some file systems report the field with a zero time rather than leaving it out.
  if (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0) return std::nullopt;
  return core::TimePoint(std::chrono::duration_cast<core::TimePoint::duration>(
      std::chrono::seconds(sx.stx_btime.tv_sec) + std::chrono::nanoseconds(sx.stx_btime.tv_nsec)));
}

// Prefers the time already on file, and otherwise tries to record the present one.
std::optional<core::TimePoint> first_run_time(const GameEnv& env, const std::filesystem::path& dir) {
  const auto file = dir / ".purrnest_created";
  if (auto text = core::read_store_file(file); text && *text) {
    if (auto t = core::parse_rfc3339(**text)) return t;
  }
  const auto now = env.now();
  const std::string text = GameEnv::time_text(now);
  // O_EXCL lets just one caller create the file, so racing first runs cannot overwrite each other.
  // It also leaves a file with unparsable text as it is: the open fails and the text is read once
  // more.
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    // Another caller wrote it first: its time holds.
    if (auto again = core::read_store_file(file); again && *again) return core::parse_rfc3339(**again);
    return std::nullopt;
  }
  const bool ok = core::write_all(fd.get(), text).has_value();
  fd.reset();
  if (!ok) return std::nullopt;
  return now;
}

// Counts elapsed 24-hour spans, not calendar dates: 86399 seconds give 1, 86400 give 2.
std::uint32_t days_since(core::TimePoint created, core::TimePoint now) {
  if (created > now) return 1;
  const auto days = std::chrono::duration_cast<std::chrono::seconds>(now - created).count() / 86400;
  return static_cast<std::uint32_t>(days + 1);
}

std::uint32_t days_since_workdir_created(const GameEnv& env) {
  const auto dir = env.root();
  std::error_code ec;
  // Checked before the marker is considered, so a missing root gives 0 and no attempt to write
  // into it. A root whose age cannot be found counts as its first day.
  if (!std::filesystem::is_directory(dir, ec)) return 0;
  auto created = folder_birth_time(dir);
  if (!created) created = first_run_time(env, dir);
  if (!created) return 1;
  return days_since(*created, env.now());
}

}  // namespace purrnest_store
