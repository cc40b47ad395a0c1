/*
 * Runs the game database's set-up against real files under a temporary directory and checks what a
 * start leaves behind: schema, old rows, log lines and, after a failure, the file's bytes and the
 * slot. A test usually prepares a file with the sqlite3 command line or an earlier set-up, calls
 * init_purrnest_database, then holds the slot and queries through it. A hold has to end before the
 * next set-up on the same slot, because install locks the same mutex. Tests that loop over several
 * files give each pass its own GameDb, so no connection carries over from the pass before. The
 * last test needs no database and checks the time text alone.
 */
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/ledger.hpp"
#include "purrnest_store/test_support.hpp"
#include "testing/files.hpp"
#include "testing/log_capture.hpp"

namespace purrnest_store {
namespace {

using testing::fixed_env;

// Binary mode keeps every byte as stored, so two results can be compared to show that a file was
// not written. A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Feeds the SQL to the sqlite3 program, which must be on the PATH, through script.sql beside the
// database. The folder must exist already, and the paths go into the shell command between single
// quotes, so they must contain none.
void sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const auto script = db.parent_path() / "script.sql";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the shell reads it.
  std::ofstream(script) << sql;
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script.string() + "'";
  // A failed ASSERT returns from this helper alone; the calling test carries on with whatever file
  // there is.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Lists the names in the table's own column order, so comparing with a list checks order as well
// as presence. The table name is pasted into the SQL text, so pass plain literals.
std::vector<std::string> columns_of(core::Db& db, std::string_view table) {
  auto st = db.prepare(std::string("SELECT name FROM pragma_table_info('") + std::string(table) + "')");
  std::vector<std::string> out;
  while (*st->step()) out.push_back(st->column_text(0));
  return out;
}

// The layout before any column migration, as the first releases wrote it.
constexpr const char* kOriginalLayout = R"SQL(
CREATE TABLE purrnest_profile (id INTEGER PRIMARY KEY DEFAULT 1, points INTEGER NOT NULL DEFAULT 0,
  total_points_earned INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, last_daily_reward TEXT,
  consecutive_days INTEGER NOT NULL DEFAULT 0);
CREATE TABLE purrnest_cats (id TEXT PRIMARY KEY, species_id TEXT NOT NULL, name TEXT NOT NULL, rarity TEXT NOT NULL,
  personality TEXT NOT NULL, hunger INTEGER NOT NULL DEFAULT 80, happiness INTEGER NOT NULL DEFAULT 80,
  energy INTEGER NOT NULL DEFAULT 100, affection INTEGER NOT NULL DEFAULT 0, is_active INTEGER NOT NULL DEFAULT 0,
  obtained_at TEXT NOT NULL, last_interaction TEXT NOT NULL);
CREATE TABLE purrnest_inventory (item_id TEXT PRIMARY KEY, item_type TEXT NOT NULL, quantity INTEGER NOT NULL DEFAULT 0);
CREATE TABLE purrnest_cat_relationships (cat_id_a TEXT NOT NULL, cat_id_b TEXT NOT NULL,
  compatibility INTEGER NOT NULL DEFAULT 0, friendship INTEGER NOT NULL DEFAULT 0, grudge INTEGER NOT NULL DEFAULT 0,
  total_interactions INTEGER NOT NULL DEFAULT 0, last_interaction TEXT, PRIMARY KEY (cat_id_a, cat_id_b));
INSERT INTO purrnest_profile (id, points, created_at) VALUES (1, 120, '2025-01-01T00:00:00+00:00');
INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, hunger, obtained_at, last_interaction)
  VALUES ('c1', 'orange_tabby', '橘猫', 'common', 'lazy', 55, '2025-01-01T00:00:00+00:00', '2025-01-02T00:00:00+00:00');
INSERT INTO purrnest_cat_relationships (cat_id_a, cat_id_b, compatibility, friendship) VALUES ('a', 'b', 12, 40);
)SQL";

// The twelve columns of the original layout, then the fourteen that the migrations append, in the
// order they run. A new cat migration belongs at the matching place here, and the counts of 26
// below change with it.
const std::vector<std::string> kCatColumns = {
    "id", "species_id", "name", "rarity", "personality", "hunger", "happiness", "energy", "affection", "is_active",
    "obtained_at", "last_interaction", "equipped_decorations", "merge_count", "illness", "illness_since", "gender",
    "generation", "parent_a_id", "parent_b_id", "lineage", "is_dead", "dead_at", "danger_since", "death_cause",
    "is_neutered"};

// Gives each test its own directory and an empty slot.
class Migration : public ::testing::Test {
 protected:
  // The work folder does not exist at first: either the set-up creates it or prepare_file does.
  std::filesystem::path file() const { return dir_.path() / "work" / "purrnest.sqlite3"; }
  core::Status init(int busy_ms = 5000) {
    // The clock is fixed, so stored times can be compared as exact text.
    return init_purrnest_database(slot_, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z"), busy_ms);
  }
  void prepare_file(const std::string& sql) {
    std::filesystem::create_directories(file().parent_path());
    sqlite_cli(file(), sql);
  }
  zv_testing::TempDir dir_{"purrnest-mig"};
  // Declared after dir_, so it is destroyed first and its connection closes before the directory
  // object goes.
  GameDb slot_;
};

TEST_F(Migration, FreshFileGetsEveryTableTheCatColumnsInOrderAndOneProfile) {
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  ASSERT_TRUE(h);
  auto n = query_int(h->db(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'purrnest_%'");
  // Sixteen tables come from the first batch and two from the second. The name filter keeps out
  // SQLite's own sqlite_sequence, which the AUTOINCREMENT tables bring with them.
  EXPECT_EQ(*n, 18);
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats"), kCatColumns);
  auto profile = load_purrnest_profile(h->conn());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->points, 0);
  // The clock was given as 08:00:00Z, but the game writes UTC as +00:00.
  EXPECT_EQ(profile->created_at, "2026-03-10T08:00:00+00:00");
  EXPECT_FALSE(profile->last_daily_reward);
  EXPECT_EQ(*query_int(h->db(), "SELECT COUNT(*) FROM purrnest_profile"), 1);
}

TEST_F(Migration, SecondStartChangesNothing) {
  ASSERT_TRUE(init());
  {
    // The inner block releases the game mutex before the second init. With the hold still alive,
    // install would wait for ever on a mutex its own thread owns.
    auto h = slot_.hold();
    ASSERT_TRUE(add_points(h->conn(), 30, "test"));
  }
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  // The second start finds the profile row and keeps its 30 points; a row written afresh would
  // show 0.
  EXPECT_EQ(load_purrnest_profile(h->conn())->points, 30);
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats"), kCatColumns);
}

TEST_F(Migration, OriginalLayoutGainsTheColumnsAndKeepsItsRows) {
  prepare_file(kOriginalLayout);
  zv_testing::LogCapture logs;
  ASSERT_TRUE(init());
  EXPECT_EQ(logs.count(core::log::Level::Info, "PurrNest 初始化完成"), 1u);
  auto h = slot_.hold();
  // Appending the fourteen columns to the original twelve gives the same order as a fresh file.
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats"), kCatColumns);
  EXPECT_EQ(load_purrnest_profile(h->conn())->points, 120);
  auto cats = list_all_cats(h->conn());
  ASSERT_TRUE(cats) << cats.error().message;
  ASSERT_EQ(cats->size(), 1u);
  const auto& c = (*cats)[0];
  EXPECT_EQ(c.hunger, 55);
  EXPECT_EQ(c.equipped_decorations, "[]");
  EXPECT_EQ(c.lineage, "[]");
  EXPECT_EQ(c.generation, 1);
  EXPECT_FALSE(c.is_dead);
  // The migration first fills the old row with 'unknown'; the backfill at the end of the same
  // set-up then draws one of the two, so the test cannot name which.
  EXPECT_THAT(c.gender, ::testing::AnyOf("male", "female"));
  // The relationship row written before the romance and attraction columns reads their defaults.
  auto rel = query_int(h->db(), "SELECT attraction_a_to_b FROM purrnest_cat_relationships WHERE cat_id_a = 'a'");
  EXPECT_EQ(*rel, -1);
}

TEST_F(Migration, HalfMigratedFileWithColumnsInAnotherOrderReadsByName) {
  // gender and is_neutered were added before equipped_decorations; merge_count is still missing.
  prepare_file(std::string(kOriginalLayout) + R"SQL(
ALTER TABLE purrnest_cats ADD COLUMN gender TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE purrnest_cats ADD COLUMN is_neutered INTEGER NOT NULL DEFAULT 0;
ALTER TABLE purrnest_cats ADD COLUMN equipped_decorations TEXT NOT NULL DEFAULT '[]';
INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, obtained_at, last_interaction, gender,
  is_neutered, equipped_decorations)
  VALUES ('c2', 'siamese', '暹罗', 'rare', 'wild', '2025-02-01T00:00:00+00:00', '2025-02-01T00:00:00+00:00',
  'female', 1, '["crown"]');
)SQL");
  // The file starts with 15 cat columns, gender at position 13 and equipped_decorations at 15,
  // where a fresh file has them at 17 and 13. The set-up skips those three and appends the other
  // 11.
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  auto cat = load_cat(h->conn(), "c2");
  ASSERT_TRUE(cat) << cat.error().message;
  EXPECT_EQ(cat->gender, "female");
  EXPECT_TRUE(cat->is_neutered);
  EXPECT_EQ(cat->equipped_decorations, R"(["crown"])");
  EXPECT_EQ(cat->merge_count, 0);
  EXPECT_EQ(cat->rarity, "rare");
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats").size(), 26u);
}

TEST_F(Migration, ColumnsAlreadyThereInAnotherLetterCaseArePassedOver) {
  // SQLite takes "Gender" and "gender" for one column: adding the latter again would fail.
  prepare_file(std::string(kOriginalLayout) + R"SQL(
ALTER TABLE purrnest_cats ADD COLUMN Gender TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE purrnest_cat_relationships ADD COLUMN ROMANCE INTEGER NOT NULL DEFAULT 0;
)SQL");
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  ASSERT_TRUE(h);
  // Twelve original columns, the existing Gender and thirteen added ones. Only the count is
  // compared, since the spelling and position of Gender differ from kCatColumns.
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats").size(), 26u);
  auto cats = list_all_cats(h->conn());
  ASSERT_TRUE(cats) << cats.error().message;
  ASSERT_EQ(cats->size(), 1u);
  EXPECT_THAT((*cats)[0].gender, ::testing::AnyOf("male", "female"));
}

TEST_F(Migration, AFailedSecondTableBatchStillOpensTheGame) {
  // An index that holds the farm counters' name makes their CREATE TABLE fail.
  prepare_file(std::string(kOriginalLayout) +
               "CREATE INDEX purrnest_farm_stats ON purrnest_cats (name);\n");
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  ASSERT_TRUE(h);
  EXPECT_EQ(load_purrnest_profile(h->conn())->points, 120);
  // The type filter matters: the index has the same name in sqlite_master and would be counted
  // without it.
  EXPECT_EQ(*query_int(h->db(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'purrnest_farm_stats'"), 0);
  EXPECT_EQ(columns_of(h->db(), "purrnest_cats"), kCatColumns);
}

TEST_F(Migration, BackfillLeavesNoCatUnknownAndKeepsGivenGenders) {
  std::string sql = kOriginalLayout;
  for (int i = 0; i < 30; ++i) {
    // These rows go in before the gender column exists, so the ALTER below gives all thirty the
    // default 'unknown', and c1 too until the UPDATE sets it.
    sql += "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, obtained_at, last_interaction) "
           "VALUES ('k" + std::to_string(i) + "', 's', 'n', 'common', 'lazy', 't', 't');\n";
  }
  prepare_file(sql + "ALTER TABLE purrnest_cats ADD COLUMN gender TEXT NOT NULL DEFAULT 'unknown';\n"
                     "UPDATE purrnest_cats SET gender = 'male' WHERE id = 'c1';\n"
                     "INSERT INTO purrnest_cats (id, species_id, name, rarity, personality, obtained_at, "
                     "last_interaction, gender) VALUES ('f', 's', 'n', 'common', 'lazy', 't', 't', 'female');\n");
  ASSERT_TRUE(init());
  auto h = slot_.hold();
  EXPECT_EQ(*query_int(h->db(), "SELECT COUNT(*) FROM purrnest_cats WHERE gender = 'unknown'"), 0);
  EXPECT_EQ(*query_int(h->db(), "SELECT COUNT(*) FROM purrnest_cats WHERE gender NOT IN ('male', 'female')"), 0);
  // c1 is the one male given beforehand, so more than 1 proves that the backfill drew a male as
  // well; f does the same for the females. Thirty fair draws all falling on one side has a chance
  // of 2 in 2^30, about 1 in 537 million.
  EXPECT_GT(*query_int(h->db(), "SELECT COUNT(*) FROM purrnest_cats WHERE gender = 'male'"), 1);
  EXPECT_GT(*query_int(h->db(), "SELECT COUNT(*) FROM purrnest_cats WHERE gender = 'female'"), 1);
  EXPECT_EQ(load_cat(h->conn(), "c1")->gender, "male");
  EXPECT_EQ(load_cat(h->conn(), "f")->gender, "female");
}

// Each file makes the set-up fail: it is logged, the slot stays empty and the file keeps its bytes.
struct Unusable {
  const char* name;
  void (*make)(const std::filesystem::path&);
  // The text the error must begin with; an empty one accepts any message.
  const char* error_start;
};

void write_not_sqlite(const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "just some notes, not a database\n"; }

void write_read_only(const std::filesystem::path& p) {
  sqlite_cli(p, kOriginalLayout);
  // A write version above 2 in the header makes SQLite open the file read-only (also for root,
  // whom file modes would not stop).
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  // Offset 18 holds the write version and 19 the read version. The latter is left alone, so SQLite
  // can still read the file. Opening with both in and out keeps the other bytes; out alone would
  // empty the file.
  f.seekp(18);
  f.put(static_cast<char>(3));
}

TEST_F(Migration, UnusableFilesFailTheSetUpAndStayUnchanged) {
  const Unusable cases[] = {
      {"not sqlite", write_not_sqlite, "设置数据库PRAGMA失败: file is not a database"},
      {"read-only", write_read_only, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole folder, so no journal or script from the former case lies beside the next
    // file.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    c.make(file());
    const std::string before = read_bytes(file());
    zv_testing::LogCapture logs;
    GameDb slot;
    auto st = init_purrnest_database(slot, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, ::testing::StartsWith(c.error_start));
    EXPECT_EQ(logs.count(core::log::Level::Error, "PurrNest 数据库初始化失败: "), 1u);
    EXPECT_EQ(logs.count(core::log::Level::Info, "PurrNest 初始化完成"), 0u);
    EXPECT_EQ(slot.hold().error().message, "数据库未初始化");
    EXPECT_EQ(read_bytes(file()), before);
  }
}

// One page of a file the game wrote made damaged, at the header's page, the first pages, the
// middle and the end: the set-up refuses it before writing anything, says once in the log which
// file and what the check found, and the game then answers as with no database. Before, the
// file opened, points went in, and only a read across the page failed.
TEST_F(Migration, ADamagedPageAnywhereRefusesTheFileAndLeavesItAsItIs) {
  {
    GameDb writer;
    ASSERT_TRUE(init_purrnest_database(writer, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z")));
    auto h = writer.hold();
    // The 300 reasons of 200 characters come to 60,000 bytes, which spreads the file over enough
    // pages for the picks below. At the end of the block h goes before writer, so the mutex is
    // unlocked before it is destroyed.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(add_points(h->conn(), 1, std::string(200, 'a' + i % 26)));
  }
  {
    GameDb again;  // the sound file opens
    ASSERT_TRUE(init_purrnest_database(again, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z")));
  }
  ASSERT_FALSE(std::filesystem::exists(file().string() + "-wal"));  // the log was copied back at the close
  const std::string sound = read_bytes(file());
  const std::size_t pages = zv_testing::sqlite_page_count(file());
  // From 20 pages on, the six picks are all different: 40 pages would give 1, 2, 3, 20, 39 and 40.
  ASSERT_GE(pages, 20u);
  for (const std::size_t page : {std::size_t{1}, std::size_t{2}, std::size_t{3}, pages / 2, pages - 1, pages}) {
    SCOPED_TRACE(page);
    // Starts each pass from the sound bytes, so exactly one page is damaged at a time.
    zv_testing::write_file(file(), sound);
    const std::string damaged = zv_testing::damage_sqlite_page(file(), page);
    ASSERT_FALSE(damaged.empty());
    zv_testing::LogCapture logs;
    GameDb slot;
    auto st = init_purrnest_database(slot, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z"));
    ASSERT_FALSE(st);
    const std::string said = "PurrNest 数据库初始化失败: 数据库文件已损坏 " + file().string() + ": ";
    EXPECT_THAT(st.error().message, ::testing::StartsWith("数据库文件已损坏 " + file().string() + ": "));
    // The subtraction leaves the length of the error's own prefix, up to the colon after the path.
    // A longer message means that the database's finding follows it.
    EXPECT_GT(st.error().message.size(), said.size() - std::string("PurrNest 数据库初始化失败: ").size());
    EXPECT_EQ(logs.count(core::log::Level::Error, said), 1u);
    EXPECT_EQ(logs.count(core::log::Level::Error, "PurrNest"), 1u);
    EXPECT_EQ(logs.count(core::log::Level::Info, "PurrNest 初始化完成"), 0u);
    EXPECT_EQ(slot.hold().error().message, "数据库未初始化");
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
    // database files.
    EXPECT_TRUE(read_bytes(file()) == damaged) << "the damaged file was written";
  }
}

// A file another program holds locked: in the older journal, or in the game's own WAL journal
// with that program in exclusive locking mode. The pragmas' step meets the lock first and says so
// in its own words; the file stays as it was, and the next start migrates it.
TEST_F(Migration, FileLockedByAnotherConnectionFailsThePragmasAndStaysUnchanged) {
  const struct {
    const char* name;
    bool wal;
    const char* lock;
  } cases[] = {
      {"rollback journal", false, "BEGIN EXCLUSIVE"},
      {"WAL, exclusive locking mode", true, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE purrnest_profile SET points = points;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(file().parent_path());
    prepare_file(kOriginalLayout);
    if (c.wal) {
      GameDb first;
      // Turns the file to WAL and migrates it; first then leaves scope, closing its connection
      // before the other one opens.
      ASSERT_TRUE(init_purrnest_database(first, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z")));
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.lock, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    const std::string before = read_bytes(file());
    zv_testing::LogCapture logs;
    GameDb slot;
    // Waits 50 ms for the lock, not the default 5000, so each case fails quickly.
    auto st = init_purrnest_database(slot, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z"), 50);
    // Read while the other connection is still open, because its rollback and close may touch the
    // file themselves. Both come before the assertions on st, so a failed one cannot leave the
    // lock behind.
    const std::string after = read_bytes(file());
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "设置数据库PRAGMA失败: database is locked");
    EXPECT_EQ(logs.count(core::log::Level::Error, "PurrNest 数据库初始化失败: 设置数据库PRAGMA失败: database is locked"), 1u);
    EXPECT_EQ(slot.hold().error().message, "数据库未初始化");
    EXPECT_EQ(after, before);
    GameDb next;
    ASSERT_TRUE(init_purrnest_database(next, file(), fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z")));
    auto h = next.hold();
    EXPECT_EQ(columns_of(h->db(), "purrnest_cats"), kCatColumns);
  }
}

TEST_F(Migration, AFailedSetUpKeepsTheConnectionAlreadyInstalled) {
  ASSERT_TRUE(init());
  write_not_sqlite(dir_.path() / "other.sqlite3");
  // The set-up fails while opening the other file, before it reaches install, so the slot never
  // lets go of its first connection.
  ASSERT_FALSE(init_purrnest_database(slot_, dir_.path() / "other.sqlite3", fixed_env(dir_.path(), "2026-03-10T08:00:00Z")));
  EXPECT_TRUE(slot_.hold());
}

TEST(TimeText, OffsetAndFractionInGroupsOfThree) {
  using namespace std::chrono;
  const auto base = sys_days{2025y / January / 31} + 8h + 15min + 2s;
  // The fraction takes 3, 6 or 9 digits, the fewest groups that lose nothing: 123456700 ns needs
  // all nine, 120 ms gives .120, 5 µs gives .000005, and a whole second has no fraction at all.
  EXPECT_EQ(GameEnv::time_text(base + nanoseconds(123456700)), "2025-01-31T08:15:02.123456700+00:00");
  EXPECT_EQ(GameEnv::time_text(base + milliseconds(120)), "2025-01-31T08:15:02.120+00:00");
  EXPECT_EQ(GameEnv::time_text(base + microseconds(5)), "2025-01-31T08:15:02.000005+00:00");
  EXPECT_EQ(GameEnv::time_text(base), "2025-01-31T08:15:02+00:00");
}

}  // namespace
}  // namespace purrnest_store
