#include "core/sqlite.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

class SqliteTest : public testing::Test {
 protected:
  core::Db open() {
    auto db = core::Db::open(path_);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }

  // Runs a one-value query and gives its text.
  static std::string scalar_text(core::Db& db, std::string_view sql) {
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error().message;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row);
    return stmt->column_text(0);
  }

  zv_testing::TempDir tmp_{"sql"};
  const fs::path dir_ = tmp_.path();
  const fs::path path_ = dir_ / "nested" / "data" / "store.db";
};

TEST_F(SqliteTest, OpensPrivateWalFileWithForeignKeys) {
  core::Db db = open();
  EXPECT_EQ(scalar_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar_text(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar_text(db, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(db.main_file_path(), fs::canonical(path_));

  ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER)"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path_.string() + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto custom = core::Db::open(dir_ / "other.db", 250);
  ASSERT_TRUE(custom);
  EXPECT_EQ(scalar_text(*custom, "PRAGMA busy_timeout"), "250");
}

TEST_F(SqliteTest, BindsEveryKindAndReadsItBack) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE v(id INTEGER PRIMARY KEY, val)"));
  const std::string hostile = "x'); DROP TABLE v; --\"";
  const std::vector<std::uint8_t> blob{0x00, 0xFF, 0x27, 0x00, 0x5C};
  const std::optional<std::string> some_text = "可选";
  const std::optional<std::int64_t> no_int;

  auto ins = db.prepare("INSERT INTO v(id, val) VALUES (?, ?)");
  ASSERT_TRUE(ins) << ins.error().message;
  int id = 0;
  auto add = [&](auto value) {
    ins->reset();
    ASSERT_TRUE(ins->bind(1, ++id));
    auto st = ins->bind(2, value);
    ASSERT_TRUE(st) << st.error().message;
    auto done = ins->step();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_FALSE(*done);
    EXPECT_EQ(db.last_insert_rowid(), id);
    EXPECT_EQ(db.changes(), 1);
  };
  add(std::nullopt);                                       // 1
  add(nullptr);                                            // 2
  add(std::numeric_limits<std::int64_t>::min());           // 3
  add(std::numeric_limits<std::uint32_t>::max());          // 4
  add(-0.25);                                              // 5
  add(std::string_view(hostile));                          // 6
  add(std::string());                                      // 7: empty text stays text
  add(std::span<const std::uint8_t>(blob));                // 8
  add(std::vector<std::uint8_t>{});                        // 9: empty blob stays a blob
  add(some_text);                                          // 10
  add(no_int);                                             // 11
  add("литерал 😀");                                        // 12
  add(std::optional<double>(1e300));                       // 13

  auto sel = db.prepare("SELECT typeof(val), val FROM v ORDER BY id");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->column_count(), 2);
  EXPECT_EQ(sel->column_name(0), "typeof(val)");
  EXPECT_EQ(sel->column_name(1), "val");
  const char* types[] = {"null", "null", "integer", "integer", "real", "text", "text",
                         "blob", "blob", "text", "null", "text", "real"};
  std::vector<std::string> seen;
  while (true) {
    auto row = sel->step();
    ASSERT_TRUE(row);
    if (!*row) break;
    seen.push_back(sel->column_text(0));
  }
  EXPECT_EQ(seen, std::vector<std::string>(std::begin(types), std::end(types)));

  auto one = db.prepare("SELECT val FROM v WHERE id = ?");
  ASSERT_TRUE(one);
  auto value_of = [&](int row_id) {
    one->reset();
    EXPECT_TRUE(one->bind(1, row_id));
    auto row = one->step();
    EXPECT_TRUE(row && *row);
  };
  value_of(1);
  EXPECT_TRUE(one->column_is_null(0));
  value_of(3);
  EXPECT_EQ(one->column_int64(0), std::numeric_limits<std::int64_t>::min());
  value_of(4);
  EXPECT_EQ(one->column_int64(0), 4294967295);
  value_of(5);
  EXPECT_EQ(one->column_double(0), -0.25);
  value_of(6);
  EXPECT_EQ(one->column_text(0), hostile);
  value_of(7);
  EXPECT_FALSE(one->column_is_null(0));
  EXPECT_EQ(one->column_text(0), "");
  value_of(8);
  EXPECT_EQ(one->column_blob(0), blob);
  value_of(9);
  EXPECT_FALSE(one->column_is_null(0));
  EXPECT_TRUE(one->column_blob(0).empty());
  value_of(10);
  EXPECT_EQ(one->column_text(0), "可选");
  value_of(12);
  EXPECT_EQ(one->column_text(0), "литерал 😀");

  // The hostile text did nothing but get stored.
  EXPECT_EQ(scalar_text(db, "SELECT count(*) FROM v"), "13");
}

TEST_F(SqliteTest, InjectionAttemptsInLookupsMatchNothing) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE users(name TEXT); INSERT INTO users VALUES ('alice'), ('bob');"));
  auto find = db.prepare("SELECT count(*) FROM users WHERE name = ?");
  ASSERT_TRUE(find);
  for (const char* probe : {"' OR '1'='1", "alice' --", "\" OR 1=1 --", "alice; DELETE FROM users"}) {
    find->reset();
    ASSERT_TRUE(find->bind(1, probe));
    ASSERT_TRUE(find->step());
    EXPECT_EQ(find->column_int64(0), 0) << probe;
  }
  find->reset();
  ASSERT_TRUE(find->bind(1, "alice"));
  ASSERT_TRUE(find->step());
  EXPECT_EQ(find->column_int64(0), 1);
  EXPECT_EQ(scalar_text(db, "SELECT count(*) FROM users"), "2");
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE u(k TEXT UNIQUE); CREATE TABLE child(p TEXT REFERENCES u(k));"));

  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  auto missing = db.prepare("SELECT * FROM nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nope");

  auto two = db.prepare("SELECT 1; DELETE FROM u");
  EXPECT_FALSE(two);
  EXPECT_TRUE(db.prepare("SELECT 1; -- trailing comment\n"));
  EXPECT_FALSE(db.prepare("  "));

  auto ins = db.prepare("INSERT INTO u(k) VALUES (?)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, "a"));
  ASSERT_TRUE(ins->step());
  ins->reset();
  auto dup = ins->step();  // same bound value again
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
  EXPECT_EQ(dup.error().code, core::ErrorKind::sqlite_constraint);

  ins->reset();
  auto range = ins->bind(2, 1);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message, "column index out of range");
  EXPECT_FALSE(ins->bind(1, std::numeric_limits<std::uint64_t>::max()));

  auto orphan = db.prepare("INSERT INTO child(p) VALUES ('nobody')");
  ASSERT_TRUE(orphan);
  auto fk = orphan->step();
  ASSERT_FALSE(fk);
  EXPECT_EQ(fk.error().message, "FOREIGN KEY constraint failed");

  ins->reset();
  ins->clear_bindings();
  ASSERT_TRUE(ins->step());  // NULL is allowed under UNIQUE
  EXPECT_EQ(scalar_text(db, "SELECT count(*) FROM u WHERE k IS NULL"), "1");

  auto blocked = core::Db::open(dir_);  // a folder, not a file
  EXPECT_FALSE(blocked);
}

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x INTEGER)"));
  {
    auto tx = db.transaction_immediate();
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  EXPECT_EQ(scalar_text(db, "SELECT count(*) FROM t"), "0");
  {
    auto tx = db.transaction_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // only once
  }
  // A second connection to the same file sees only the committed row.
  auto other = core::Db::open(path_);
  ASSERT_TRUE(other);
  EXPECT_EQ(scalar_text(*other, "SELECT group_concat(x) FROM t"), "2");

  // While one connection holds the write lock, another cannot start writing.
  auto other_short = core::Db::open(path_, 0);
  ASSERT_TRUE(other_short);
  auto tx = db.transaction_immediate();
  ASSERT_TRUE(tx);
  auto second = other_short->transaction_immediate();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, core::ErrorKind::sqlite_busy);
}

TEST_F(SqliteTest, MovedConnectionKeepsStatementsAndVersion) {
  core::Db first = open();
  ASSERT_TRUE(first.exec("CREATE TABLE t(x TEXT)"));
  auto stmt = first.prepare("INSERT INTO t VALUES (?)");
  ASSERT_TRUE(stmt);
  core::Db moved = std::move(first);
  ASSERT_TRUE(stmt->bind(1, "after move"));
  ASSERT_TRUE(stmt->step());
  EXPECT_EQ(moved.main_file_path(), fs::canonical(path_));

  auto v = moved.user_version();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0);
  ASSERT_TRUE(moved.set_user_version(7));
  EXPECT_FALSE(moved.set_user_version(std::int64_t{1} << 40));

  stmt = core::fail("finalised");  // statement gone before the connection closes
  moved = open();                  // reopen the same file in place
  EXPECT_EQ(*moved.user_version(), 7);
  EXPECT_EQ(scalar_text(moved, "SELECT x FROM t"), "after move");
}

// A kept statement is prepared once, and each use starts clean: no values of the last use, and
// no read left open by a use that stopped after its first row (its next use sees new rows).
TEST_F(SqliteTest, CachedStatementsAreKeptAndStartClean) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t(x TEXT)"));
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('a'), ('b')"));
  core::Stmt* kept = nullptr;
  {
    auto first = db.cached("SELECT count(*), ?1 IS NULL FROM t");
    ASSERT_TRUE(first) << first.error().message;
    kept = &**first;
    ASSERT_TRUE((*first)->bind(1, "value"));
    ASSERT_TRUE((*first)->step());
    EXPECT_EQ((*first)->column_int64(0), 2);
    EXPECT_EQ((*first)->column_int64(1), 0);
    // The same text while this use holds it: a statement of its own.
    auto nested = db.cached("SELECT count(*), ?1 IS NULL FROM t");
    ASSERT_TRUE(nested);
    EXPECT_NE(&**nested, kept);
  }
  auto other = core::Db::open(path_);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES ('c')"));
  auto again = db.cached("SELECT count(*), ?1 IS NULL FROM t");
  ASSERT_TRUE(again);
  EXPECT_EQ(&**again, kept);
  auto row = (*again)->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*again)->column_int64(0), 3);
  EXPECT_EQ((*again)->column_int64(1), 1);  // the last use's value is gone

  // Past the kept number every text still runs, on a statement of its own.
  for (int i = 0; i < 80; ++i) {
    auto s = db.cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(s && (*s)->step());
    EXPECT_EQ((*s)->column_int64(0), i);
  }
  EXPECT_FALSE(db.cached("SELECT nope FROM t"));
}

// A commit that takes the log past its threshold leaves the copy back to whom it hands it (the
// file keeps its size; SQLite's own hook, set here at the same threshold, copies in the commit),
// and the copy made after the commit, on the same connection, puts the pages in the file; a log
// that still grows to the backlog is copied back by its commit.
TEST_F(SqliteTest, CommitsHandTheLogsCopyBackOffUntilItsBacklog) {
  core::Db db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v BLOB)"));
  constexpr int kPages = 8;
  ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint = 8"));
  int handed = 0;
  db.hand_off_checkpoints(kPages, [&] { ++handed; });
  const auto file_size = [&] { return fs::file_size(path_); };
  ASSERT_TRUE(db.checkpoint()) << "the table in the file";
  const auto before = file_size();
  const std::vector<std::uint8_t> page(4096, 7);  // a page and more a row
  auto insert_row = [&] {
    auto stmt = db.prepare("INSERT INTO t (v) VALUES (?)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, page));
    ASSERT_TRUE(stmt->step());
  };
  for (int i = 0; i < 2 * kPages; ++i) insert_row();
  EXPECT_GT(handed, 0);
  EXPECT_EQ(file_size(), before) << "no commit copied the log back";
  EXPECT_GT(fs::file_size(fs::path(path_.string() + "-wal")), static_cast<std::uintmax_t>(kPages) * 4096);

  ASSERT_TRUE(db.checkpoint());
  const auto copied = file_size();
  EXPECT_GE(copied, before + static_cast<std::uintmax_t>(2 * kPages) * 4096) << "the rows' pages in the file";
  EXPECT_EQ(scalar_text(db, "SELECT count(*) FROM t"), std::to_string(2 * kPages));

  // Nobody copies now: the commits go on handing off until the log holds the backlog, which its
  // commit copies back itself.
  handed = 0;
  for (int i = 0; i < core::Db::kCheckpointBacklog * kPages && file_size() == copied; ++i) insert_row();
  EXPECT_GT(file_size(), copied) << "the backlog was copied back";
  EXPECT_GT(handed, 0);
}

}  // namespace
