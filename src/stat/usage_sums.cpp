#include "stat/usage_sums.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "stat/usage.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSumsFileName = "usage_sums.cache";
constexpr const char* kStampFileName = "usage_sums.stamp";
constexpr char kMagic[8] = {'Z', 'V', 'U', 'S', 'U', 'M', 'S', '\n'};
constexpr char kStampMagic[8] = {'Z', 'V', 'U', 'S', 'T', 'M', 'P', '\n'};
constexpr std::uint32_t kFormatVersion = 2;
constexpr std::uint32_t kStampVersion = 1;
// A cache file behind by fewer rows than this is caught up by the next process in well under a
// millisecond; past it, the file is written again.
constexpr std::int64_t kSaveAfterRows = 256;
constexpr std::size_t kHourKey = 13;  // "2025-03-10T12"
constexpr std::size_t kDayKey = 10;   // "2025-03-10"

// The columns every fold reads, in this order.
#define ZV_USAGE_SUM_COLUMNS                                                                                     \
  "id, created_at, provider_name, protocol, model_id, currency, character_id, prompt_tokens, completion_tokens, " \
  "total_tokens, total_cost, event_id"
constexpr const char* kRowsAboveSql =
    "SELECT " ZV_USAGE_SUM_COLUMNS " FROM usage_events WHERE id > ?1 ORDER BY id LIMIT ?2";
// The edge hours' rows: the start's [?1, ?2), the end's [?1, ?2]. One bound on each side: with
// two on one side the index's range may take the wider one and filter the whole window.
constexpr const char* kStartRowsSql =
    "SELECT " ZV_USAGE_SUM_COLUMNS " FROM usage_events WHERE created_at >= ?1 AND created_at < ?2";
constexpr const char* kStartRowsOfRoleSql =
    "SELECT " ZV_USAGE_SUM_COLUMNS " FROM usage_events WHERE created_at >= ?1 AND created_at < ?2 AND character_id = ?3";
constexpr const char* kEndRowsSql =
    "SELECT " ZV_USAGE_SUM_COLUMNS " FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2";
constexpr const char* kEndRowsOfRoleSql =
    "SELECT " ZV_USAGE_SUM_COLUMNS " FROM usage_events WHERE created_at >= ?1 AND created_at <= ?2 AND character_id = ?3";
#undef ZV_USAGE_SUM_COLUMNS
constexpr const char* kRowAtSql = "SELECT event_id FROM usage_events WHERE id = ?1";
constexpr const char* kAllRowsSql = "SELECT count(*) FROM usage_events";
constexpr const char* kRowsAboveCountSql = "SELECT count(*) FROM usage_events WHERE id > ?1";
constexpr const char* kRowsBetweenCountSql = "SELECT count(*) FROM usage_events WHERE id > ?1 AND id <= ?2";
constexpr const char* kDatesSql =
    "SELECT strftime('%Y-%m-%d', ?1), strftime('%Y-W%W', ?1), strftime('%Y-%m', ?1), strftime('%Y', ?1)";

struct Counters {
  std::atomic<std::uint64_t> answered{0}, left_to_rows{0}, loaded{0}, rebuilt{0}, counted{0};
};
Counters& counters() {
  static Counters c;
  return c;
}

enum Col { kId, kCreatedAt, kProvider, kProtocol, kModel, kCurrency, kCharacter, kPrompt, kCompletion, kTotal, kCost, kEventId };

// One integer column summed as stored: while `magnitude` stays within int64, `sum` is exact in any
// order; past it (saturated) the window's rows answer.
struct IntSum {
  std::int64_t sum = 0;
  std::uint64_t magnitude = 0;
  bool any = false;
  void add(std::int64_t v) {
    any = true;
    const std::uint64_t size = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const std::uint64_t next = magnitude > std::numeric_limits<std::uint64_t>::max() - size
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : magnitude + size;
    magnitude = next;
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) sum += v;
  }
  void merge(const IntSum& o) {
    if (!o.any) return;
    any = true;
    magnitude = magnitude > std::numeric_limits<std::uint64_t>::max() - o.magnitude ? std::numeric_limits<std::uint64_t>::max()
                                                                                    : magnitude + o.magnitude;
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) sum += o.sum;
  }
};

// hi + v as hi' + lo' exactly (Knuth's two-sum), the rounding part gathered in lo.
void add_exact(double& hi, double& lo, double v) {
  const double s = hi + v;
  const double back = s - hi;
  lo += (hi - (s - back)) + (v - back);
  hi = s;
}

struct Cell {
  std::uint32_t group = 0;
  std::uint32_t dates = 0;
  std::int64_t events = 0;
  IntSum prompt, completion, total;
  double cost_hi = 0, cost_lo = 0;
  std::int64_t cost_rows = 0;
  bool odd = false;  // a value SUM() would not add as an integer (tokens) or a finite real (cost)
  void merge(const Cell& o) {
    events += o.events;
    prompt.merge(o.prompt);
    completion.merge(o.completion);
    total.merge(o.total);
    add_exact(cost_hi, cost_lo, o.cost_hi);
    cost_lo += o.cost_lo;
    cost_rows += o.cost_rows;
    odd = odd || o.odd;
  }
};

void add_to(std::vector<Cell>& cells, const Cell& c) {
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (it->group == c.group && it->dates == c.dates) {
      it->merge(c);
      return;
    }
  }
  cells.push_back(c);
}

using WindowIndex = std::unordered_map<std::uint64_t, std::size_t>;

// The cell's rows join the window's cell of the same group and day.
void add_to_window(std::vector<WindowCell>& out, WindowIndex& index, const Cell& c) {
  const std::uint64_t key = (static_cast<std::uint64_t>(c.group) << 32) | c.dates;
  auto [it, added] = index.emplace(key, out.size());
  if (added) {
    WindowCell w;
    w.group = c.group;
    w.dates = c.dates;
    out.push_back(w);
  }
  WindowCell& w = out[it->second];
  w.events += c.events;
  for (auto [to, from] : {std::pair{&w.prompt, &c.prompt}, {&w.completion, &c.completion}, {&w.total, &c.total}}) {
    if (!from->any) continue;
    to->any = true;
    to->sum += from->sum;
    to->magnitude += from->magnitude;
  }
  add_exact(w.cost_hi, w.cost_lo, c.cost_hi);
  w.cost_lo += c.cost_lo;
  w.cost_rows += c.cost_rows;
}

struct Day {
  std::vector<Cell> cells;  // every hour's, together
  std::map<std::string, std::vector<Cell>, std::less<>> hours;
};

// ---- the stored form of a UTC day -------------------------------------------------------------

int digits(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The UTC date of a time in the stored form ("YYYY-MM-DDTHH:MM:SS[.f…]" and "+00:00" or "Z"),
// which is its first ten characters; none for anything else, which SQLite reads itself. The
// second before midnight is left to SQLite too: it rounds the time to the millisecond, so from
// 23:59:59.9995 on its date is the next day's.
bool plain_utc_time(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
  if (h == 23 && mi == 59 && s == 59) return false;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t from = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == from || at - from > 9) return false;
  }
  const std::string_view zone = t.substr(at);
  return zone == "+00:00" || zone == "Z";
}

// ---- the cache file's bytes: its checksum, writer and reader ---------------------------------

std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0x100000001B3ULL;
    h ^= h >> 29;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001B3ULL;
  return h ^ (h >> 32);
}

class Writer {
 public:
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
  }
  void put_text(std::string_view s) {
    put(static_cast<std::uint32_t>(s.size()));
    out.append(s);
  }
  std::string out;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <class T>
  bool get(T& v) {
    if (in_.size() - at_ < sizeof(T)) return false;
    std::memcpy(&v, in_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  bool get_text(std::string& s) {
    std::uint32_t n = 0;
    if (!get(n) || in_.size() - at_ < n) return false;
    s.assign(in_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

void put_sum(Writer& w, const IntSum& s) {
  w.put(s.sum);
  w.put(s.magnitude);
  w.put(static_cast<std::uint8_t>(s.any));
}

bool get_sum(Reader& r, IntSum& s) {
  std::uint8_t any = 0;
  if (!r.get(s.sum) || !r.get(s.magnitude) || !r.get(any)) return false;
  s.any = any != 0;
  return true;
}

bool get_key(Reader& r, SumKey& k) {
  std::uint8_t kind = 0;
  if (!r.get(kind) || kind > SumKey::Blob || !r.get_text(k.bytes)) return false;
  k.kind = static_cast<SumKey::Kind>(kind);
  return true;
}

// A side file written whole under a temporary name and renamed over the old one. A cache, not a
// store: no sync. A file a power cut left torn fails its checksum, and an older one is caught up
// or not trusted; either way what it stood for is taken from the rows again.
core::Status write_side_file(const fs::path& file, std::string_view bytes) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path tmp = file.parent_path() / fmt::format(".{}.{}.{}.tmp", file.filename().string(), ::getpid(), nanos);
  core::UniqueFd fd(::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
  core::Status st = fd ? core::write_all(fd.get(), bytes) : core::fail(std::strerror(errno));
  if (st && fd.reset() != 0) st = core::fail(std::strerror(errno));
  if (st && ::rename(tmp.c_str(), file.c_str()) != 0) st = core::fail(std::strerror(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// ---- the database's files as this program last left them ----------------------------------------

// What a write to a file changes: its size, its modification time or, for the write-ahead log,
// the header it starts again with. (Not the change time: opening the log can change its owner.)
struct FileState {
  bool present = false;
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

struct DbFiles {
  FileState main, wal;
  std::array<char, 32> wal_header{};
  bool operator==(const DbFiles&) const = default;
};

FileState state_of(const struct stat& st) {
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

DbFiles files_of(const fs::path& db_file) {
  DbFiles f;
  struct stat st {};
  if (::stat(db_file.c_str(), &st) == 0) f.main = state_of(st);
  const std::string wal = db_file.string() + "-wal";
  core::UniqueFd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd && ::fstat(fd.get(), &st) == 0) {
    f.wal = state_of(st);
    if (::pread(fd.get(), f.wal_header.data(), f.wal_header.size(), 0) < 0) f.wal_header.fill('\xff');
  }
  return f;
}

void put_files(Writer& w, const DbFiles& f) {
  for (const FileState* s : {&f.main, &f.wal}) {
    w.put(static_cast<std::uint8_t>(s->present));
    w.put(s->dev);
    w.put(s->ino);
    w.put(s->size);
    w.put(s->mtime_ns);
  }
  w.out.append(f.wal_header.data(), f.wal_header.size());
}

bool get_files(Reader& r, DbFiles& f) {
  for (FileState* s : {&f.main, &f.wal}) {
    std::uint8_t present = 0;
    if (!r.get(present) || !r.get(s->dev) || !r.get(s->ino) || !r.get(s->size) || !r.get(s->mtime_ns)) return false;
    s->present = present != 0;
  }
  return r.get(f.wal_header);
}

// What the rows were when the files were as `files`: `rows` rows up to id `id`, the one at `id`
// with event id `event`.
struct Stamp {
  DbFiles files;
  std::int64_t id = 0, rows = 0;
  std::string event;
};


core::Result<std::int64_t> data_version(core::Db& db) {
  ZV_TRY(stmt, db.cached("PRAGMA data_version"));
  ZV_TRY(row, (*stmt)->step());
  return *row ? (*stmt)->column_int64(0) : -1;
}

// What the rows are known to be, kept in a small file beside the cache for the next process: the
// number of rows up to an id, as of the database's files as this program last left them. A
// process that finds the files as the stamp says knows that count without counting, and the sums
// it loads are checked against it in a moment at any size. Any other program's commit changes
// the files (the log grows or starts again with a new header, the times move) and makes the
// stamp worthless; this program's own writes only add rows above the ids it knows, so after each
// of them, while no other program committed (the data version says so), the stamp is written again
// with the files as they now are.
class RowsStamp {
 public:
  // Whether the stamp beside the database file describes its files as they are now: they are as
  // this program left them.
  static bool describes(const fs::path& db_file) {
    auto read = core::read_store_file(db_file.parent_path() / kStampFileName);
    Stamp found;
    return read && *read && parse(**read, found) && found.files == files_of(db_file);
  }

  // On a connection just opened: the file is trusted when the database's files are as it says.
  void open(core::Db& db, const fs::path& db_file) {

    db_file_ = db_file;
    file_ = db_file.parent_path() / kStampFileName;
    trusted_ = false;
    written_.reset();
    auto version = data_version(db);  // first: the files looked at after it are of this moment or later
    if (!version) return;
    const DbFiles now = files_of(db_file_);
    auto read = core::read_store_file(file_);
    if (!read || !*read) return;
    Stamp found;
    if (!parse(**read, found) || found.files != now) return;
    claim_ = std::move(found);
    version_ = *version;
    trusted_ = true;
    written_ = now;
    written_id_ = claim_.id;
  }

  // The rows with an id up to `id`, when the stamp knows them: no other program committed since
  // it was trusted, and the row at its id is the one it saw. Run inside the read it answers for.
  core::Result<std::optional<std::int64_t>> rows_up_to(core::Db& db, std::int64_t id) {
    if (!trusted_) return std::nullopt;
    ZV_TRY(version, data_version(db));
    if (*version != version_) {
      trusted_ = false;
      return std::nullopt;
    }
    if (claim_.id > 0) {
      ZV_TRY(at, db.cached(kRowAtSql));
      ZV_CHECK((*at)->bind(1, claim_.id));
      ZV_TRY(row, (*at)->step());
      if (!*row || (*at)->column_type(0) != 3 || (*at)->column_view(0) != claim_.event) {
        trusted_ = false;
        return std::nullopt;
      }
    }
    ZV_TRY(between, db.cached(kRowsBetweenCountSql));
    ZV_CHECK((*between)->bind(1, std::min(id, claim_.id)));
    ZV_CHECK((*between)->bind(2, std::max(id, claim_.id)));
    ZV_TRY(row, (*between)->step());
    const std::int64_t n = *row ? (*between)->column_int64(0) : 0;
    return id >= claim_.id ? claim_.rows + n : claim_.rows - n;
  }

  // The rows up to `id` are `rows`, the one at `id` has `event`: read at data version `version`.
  void know(std::int64_t id, std::int64_t rows, std::string_view event, std::int64_t version) {
    if (trusted_ && claim_.id == id && version_ == version) return;
    claim_.id = id;
    claim_.rows = rows;
    claim_.event.assign(event);
    version_ = version;
    trusted_ = true;
  }

  // Outside any transaction: writes the file again when the files or what is known moved and no
  // other program committed in the meantime.
  void keep(core::Db& db) {
    if (!trusted_ || db.in_transaction()) return;
    const DbFiles now = files_of(db_file_);  // first: a commit after this shows in the version
    auto version = data_version(db);
    if (!version || *version != version_) {
      trusted_ = false;
      return;
    }
    if (written_ && *written_ == now && written_id_ == claim_.id) return;
    Writer w;
    w.out.append(kStampMagic, sizeof kStampMagic);
    w.put(kStampVersion);
    put_files(w, now);
    w.put(claim_.id);
    w.put(claim_.rows);
    w.put_text(claim_.event);
    w.put(checksum(w.out));
    if (auto st = write_side_file(file_, w.out); !st) {
      core::log::warn(kTarget, fmt::format("写入用量记录标记失败: {}", st.error().message));
      return;
    }
    written_ = now;
    written_id_ = claim_.id;
  }

 private:
  static bool parse(std::string_view bytes, Stamp& out) {
    std::uint64_t sum = 0;
    if (bytes.size() < sizeof kStampMagic + sizeof sum || std::memcmp(bytes.data(), kStampMagic, sizeof kStampMagic) != 0) {
      return false;
    }
    std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
    const std::string_view body = bytes.substr(0, bytes.size() - sizeof sum);
    if (checksum(body) != sum) return false;
    Reader r(body.substr(sizeof kStampMagic));
    std::uint32_t version = 0;
    return r.get(version) && version == kStampVersion && get_files(r, out.files) && r.get(out.id) &&
           r.get(out.rows) && r.get_text(out.event) && r.done();
  }

  fs::path db_file_, file_;
  bool trusted_ = false;
  std::int64_t version_ = -1;  // the data version the claim holds at
  Stamp claim_;
  std::optional<DbFiles> written_;  // what the file says
  std::int64_t written_id_ = -1;
};

// A read of one moment (none of its own inside another's).
class ReadTransaction {
 public:
  explicit ReadTransaction(core::Db& db) : db_(db) { open_ = !db.in_transaction() && static_cast<bool>(db.exec("BEGIN")); }
  ~ReadTransaction() {
    if (open_) (void)db_.exec("COMMIT");
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  core::Db& db_;
  bool open_ = false;
};

// ---- the sums ---------------------------------------------------------------------------------

class UsageSums {
 public:
  // Brings the sums up to date by at most max_rows rows. True once they are (or once they cannot
  // be: `usable()` says which).
  bool advance(core::Db& db, std::int64_t max_rows);
  bool usable() const { return usable_; }
  // Adds the window's cells of whole hours and days; false when one of them only the rows add up.
  bool add_window(std::string_view start, std::string_view end, const std::optional<std::string>& character,
                  std::vector<WindowCell>& out, WindowIndex& index) const;
  // Folds the row the statement is on into a cell of its own (interning its group and day).
  // False for a row whose stored time is not text (a blob is never in a window; other kinds
  // make every window read its rows).
  bool fold_row(core::Db& db, const core::Stmt& row, Cell& cell);
  // A connection was opened: what the stamp file says is looked at.
  void connection_opened(core::Db& db) { stamp_.open(db, db.main_file_path()); }
  // Outside any transaction, after rows were read or written: the stamp file kept current.
  void keep_stamp(core::Db& db) { stamp_.keep(db); }

  const std::vector<UsageGroup>& groups() const { return groups_; }
  const std::vector<UsageDates>& dates() const { return dates_; }

 private:
  void clear_sums();
  void attach(core::Db& db);
  core::Status verify(core::Db& db);
  core::Result<bool> catch_up(core::Db& db, std::int64_t max_rows);
  void load_file();
  void save_file();
  std::uint32_t intern(UsageGroup g);
  core::Result<std::uint32_t> dates_of(core::Db& db, std::string_view created_at);
  std::uint32_t intern_dates(UsageDates d);
  void add_row(std::string_view created_at, const Cell& c);

  std::uint64_t opened_ = 0;  // the connection the sums were taken on
  bool attached_ = false;
  bool usable_ = false;
  bool must_verify_ = true;
  std::int64_t data_version_ = -1;
  fs::path file_;

  std::int64_t covered_id_ = 0;    // every row up to this id is summed
  std::int64_t covered_rows_ = 0;  // how many rows that is (those whose time is a blob too)
  std::string covered_event_;      // the event id of the row at covered_id_
  bool odd_times_ = false;         // a stored time neither text nor blob: the rows answer
  std::int64_t saved_id_ = -1;     // what the cache file covers (-1: no good file)
  RowsStamp stamp_;

  std::vector<UsageGroup> groups_;
  std::map<UsageGroup, std::uint32_t> group_ids_;
  std::vector<UsageDates> dates_;
  std::map<UsageDates, std::uint32_t> dates_ids_;
  // The buckets of the times of the stored form, by their day (they depend on nothing else).
  std::map<std::string, std::uint32_t, std::less<>> plain_days_;
  std::map<std::string, Day, std::less<>> days_;
  // The last hour folded into, for rows that come in time order.
  std::string last_hour_;
  Day* last_day_ = nullptr;
  std::vector<Cell>* last_cells_ = nullptr;
};

UsageSums& usage_sums() {
  static auto* sums = new UsageSums();  // never destroyed, as the connection slot it follows
  return *sums;
}

// Every connection on usage.sqlite3 and every write through it tell the sums (the slot's lock held).
[[maybe_unused]] const bool kFollowingConnection = [] {
  auto& slot = usage_db::usage_db_connection();
  slot.after_open = [](core::Db& db) { usage_sums().connection_opened(db); };
  slot.after_changes = [](core::Db& db) { usage_sums().keep_stamp(db); };
  // A file as this program left it is not checked whole at its open (0.18 s at 200,000 rows).
  slot.files_as_left = [](const fs::path& db_file) { return RowsStamp::describes(db_file); };
  return true;
}();

void UsageSums::clear_sums() {
  covered_id_ = covered_rows_ = 0;
  covered_event_.clear();
  odd_times_ = false;
  days_.clear();
  last_hour_.clear();
  last_day_ = nullptr;
  last_cells_ = nullptr;
}

void UsageSums::attach(core::Db& db) {
  const std::uint64_t opened = usage_db::usage_db_connection().opened;
  if (attached_ && opened == opened_) return;
  // Another connection: perhaps another file. Everything is taken again.
  clear_sums();
  groups_.clear();
  group_ids_.clear();
  dates_.clear();
  dates_ids_.clear();
  plain_days_.clear();
  saved_id_ = -1;
  opened_ = opened;
  attached_ = true;
  must_verify_ = true;
  usable_ = false;
  data_version_ = -1;
  file_ = db.main_file_path().parent_path() / kSumsFileName;
  load_file();
}

std::uint32_t UsageSums::intern(UsageGroup g) {
  auto [it, added] = group_ids_.emplace(std::move(g), static_cast<std::uint32_t>(groups_.size()));
  if (added) groups_.push_back(it->first);
  return it->second;
}

std::uint32_t UsageSums::intern_dates(UsageDates d) {
  auto [it, added] = dates_ids_.emplace(std::move(d), static_cast<std::uint32_t>(dates_.size()));
  if (added) dates_.push_back(it->first);
  return it->second;
}

core::Result<std::uint32_t> UsageSums::dates_of(core::Db& db, std::string_view created_at) {
  const bool plain = plain_utc_time(created_at);
  if (plain) {
    if (auto it = plain_days_.find(created_at.substr(0, kDayKey)); it != plain_days_.end()) return it->second;
  }
  ZV_TRY(stmt, db.cached(kDatesSql));
  ZV_CHECK((*stmt)->bind(1, created_at));
  ZV_TRY(row, (*stmt)->step());
  UsageDates d;
  if (*row) {
    for (auto [col, to] : {std::pair{0, &d.day}, {1, &d.week}, {2, &d.month}, {3, &d.year}}) {
      if (!(*stmt)->column_is_null(col)) *to = (*stmt)->column_text(col);
    }
  }
  const std::uint32_t id = intern_dates(std::move(d));
  if (plain) plain_days_.emplace(std::string(created_at.substr(0, kDayKey)), id);
  return id;
}

SumKey key_of(const core::Stmt& s, int col, bool& odd) {
  switch (s.column_type(col)) {
    case 5: return {};  // NULL
    case 3: return {SumKey::Text, std::string(s.column_view(col))};
    case 4: return {SumKey::Blob, std::string(s.column_view(col))};
    default:
      // A number in a text column: grouped and ordered apart from texts by SQLite.
      odd = true;
      return {SumKey::Text, std::string(s.column_view(col))};
  }
}

void add_tokens(const core::Stmt& s, int col, IntSum& sum, bool& odd) {
  const int type = s.column_type(col);
  if (type == 5) return;
  if (type == 1) sum.add(s.column_int64(col));
  else odd = true;  // SUM() turns to a real
}

bool UsageSums::fold_row(core::Db& db, const core::Stmt& row, Cell& c) {
  c = Cell{};
  const int time_type = row.column_type(kCreatedAt);
  if (time_type == 4) return false;  // a blob is never inside a window
  if (time_type != 3) {
    odd_times_ = true;
    return false;
  }
  UsageGroup g;
  g.provider = key_of(row, kProvider, c.odd);
  g.protocol = key_of(row, kProtocol, c.odd);
  g.model = key_of(row, kModel, c.odd);
  g.currency = key_of(row, kCurrency, c.odd);
  g.character = key_of(row, kCharacter, c.odd);
  c.group = intern(std::move(g));
  auto dates = dates_of(db, row.column_view(kCreatedAt));
  if (!dates) {
    c.odd = true;
    c.dates = intern_dates({});
  } else {
    c.dates = *dates;
  }
  c.events = 1;
  add_tokens(row, kPrompt, c.prompt, c.odd);
  add_tokens(row, kCompletion, c.completion, c.odd);
  add_tokens(row, kTotal, c.total, c.odd);
  const int cost_type = row.column_type(kCost);
  if (cost_type == 2) {
    const double v = row.column_double(kCost);
    if (!std::isfinite(v)) c.odd = true;
    c.cost_hi = v;
    c.cost_rows = 1;
  } else if (cost_type != 5) {
    c.odd = true;
    c.cost_rows = 1;
  }
  return true;
}

void UsageSums::add_row(std::string_view created_at, const Cell& c) {
  const std::string_view hour = created_at.substr(0, std::min(kHourKey, created_at.size()));
  if (!last_cells_ || hour != last_hour_) {
    const std::string_view day = created_at.substr(0, std::min(kDayKey, created_at.size()));
    auto d = days_.find(day);
    if (d == days_.end()) d = days_.emplace(std::string(day), Day{}).first;
    auto h = d->second.hours.find(hour);
    if (h == d->second.hours.end()) h = d->second.hours.emplace(std::string(hour), std::vector<Cell>{}).first;
    last_hour_.assign(hour);
    last_day_ = &d->second;
    last_cells_ = &h->second;
  }
  add_to(*last_cells_, c);
  add_to(last_day_->cells, c);
}

core::Status UsageSums::verify(core::Db& db) {
  // The row the sums end at must be the one they saw, and every row below it still there: a
  // file of another database, rows removed or put back make the sums start again.
  bool same = true;
  if (covered_id_ > 0) {
    ZV_TRY(at, db.cached(kRowAtSql));
    ZV_CHECK((*at)->bind(1, covered_id_));
    ZV_TRY(row, (*at)->step());
    same = *row && (*at)->column_type(0) == 3 && (*at)->column_view(0) == covered_event_;
  }
  if (same) {
    // What the stamp knows, else every row counted (the cost of a first look after another
    // program wrote).
    ZV_TRY(known, stamp_.rows_up_to(db, covered_id_));
    std::int64_t below = 0;
    if (*known) {
      below = **known;
    } else {
      ZV_TRY(all, db.cached(kAllRowsSql));
      ZV_TRY(all_row, (*all)->step());
      ZV_TRY(above, db.cached(kRowsAboveCountSql));
      ZV_CHECK((*above)->bind(1, covered_id_));
      ZV_TRY(above_row, (*above)->step());
      below = (*all_row ? (*all)->column_int64(0) : 0) - (*above_row ? (*above)->column_int64(0) : 0);
      ++counters().counted;
    }
    same = below == covered_rows_;
  }
  if (!same) {
    if (covered_id_ > 0 || covered_rows_ > 0) {
      core::log::info(kTarget, "用量汇总缓存与用量记录不符，从记录重新汇总");
    }
    clear_sums();
    saved_id_ = -1;
  }
  return core::ok();
}

core::Result<bool> UsageSums::catch_up(core::Db& db, std::int64_t max_rows) {
  ZV_TRY(stmt, db.cached(kRowsAboveSql));
  ZV_CHECK((*stmt)->bind(1, covered_id_));
  ZV_CHECK((*stmt)->bind(2, max_rows));
  const bool from_first = covered_id_ == 0 && covered_rows_ == 0;
  std::int64_t n = 0;
  for (;;) {
    ZV_TRY(row, (*stmt)->step());
    if (!*row) break;
    ++n;
    Cell c;
    if (fold_row(db, **stmt, c)) add_row((*stmt)->column_view(kCreatedAt), c);
    covered_id_ = (*stmt)->column_int64(kId);
    covered_event_.assign((*stmt)->column_view(kEventId));
    ++covered_rows_;
  }
  if (from_first && n > 0) ++counters().rebuilt;
  return n < max_rows;
}

bool UsageSums::advance(core::Db& db, std::int64_t max_rows) {
  attach(db);
  ReadTransaction read(db);  // the version, the check and the rows read at one moment
  auto warn = [&](const core::Error& e) {
    core::log::warn(kTarget, fmt::format("用量汇总缓存不可用，改为逐行统计: {}", e.message));
    usable_ = false;
    must_verify_ = true;
    return true;
  };
  auto version = data_version(db);
  if (!version) return warn(version.error());
  // Another connection's commit (another program) may have removed rows: look again.
  if (must_verify_ || *version != data_version_) {
    if (auto st = verify(db); !st) return warn(st.error());
    must_verify_ = false;
    data_version_ = *version;
  }
  auto done = catch_up(db, max_rows);
  if (!done) return warn(done.error());
  stamp_.know(covered_id_, covered_rows_, covered_event_, data_version_);
  if (!*done) return false;
  usable_ = !odd_times_;
  if (saved_id_ < 0 || covered_id_ - saved_id_ >= kSaveAfterRows) save_file();
  return true;
}

bool UsageSums::add_window(std::string_view start, std::string_view end, const std::optional<std::string>& character,
                           std::vector<WindowCell>& out, WindowIndex& index) const {
  const std::string_view s10 = start.substr(0, kDayKey), e10 = end.substr(0, kDayKey);
  const std::string_view s13 = start.substr(0, kHourKey), e13 = end.substr(0, kHourKey);
  bool ok = true;
  auto take = [&](const std::vector<Cell>& cells) {
    for (const Cell& c : cells) {
      if (character) {
        const SumKey& role = groups_[c.group].character;
        if (role.kind != SumKey::Text || role.bytes != *character) continue;
      }
      if (c.odd) ok = false;
      add_to_window(out, index, c);
    }
  };
  // A day key shorter than a day is a whole stored time, and so is an hour key shorter than an
  // hour: those compare with the bounds as they are. Otherwise a key strictly between the
  // bounds' own keys holds only rows inside the window; the bounds' own hours are read as rows.
  for (auto d = days_.lower_bound(s10); d != days_.end() && std::string_view(d->first) <= e10; ++d) {
    const std::string_view day = d->first;
    if (day.size() < kDayKey) {
      if (start <= day && day <= end) take(d->second.cells);
    } else if (day > s10 && day < e10) {
      take(d->second.cells);
    } else {
      for (const auto& [hour_key, cells] : d->second.hours) {
        const std::string_view hour = hour_key;
        if (hour.size() < kHourKey) {
          if (start <= hour && hour <= end) take(cells);
        } else if (hour > s13 && hour < e13) {
          take(cells);
        }
      }
    }
  }
  return ok;
}

// ---- the cache file saved and loaded -----------------------------------------------------------

void UsageSums::save_file() {
  Writer w;
  w.out.append(kMagic, sizeof kMagic);
  w.put(kFormatVersion);
  w.put(covered_id_);
  w.put(covered_rows_);
  w.put_text(covered_event_);
  w.put(static_cast<std::uint8_t>(odd_times_));
  w.put(static_cast<std::uint32_t>(groups_.size()));
  for (const auto& g : groups_) {
    for (const SumKey* k : {&g.provider, &g.protocol, &g.model, &g.currency, &g.character}) {
      w.put(static_cast<std::uint8_t>(k->kind));
      w.put_text(k->bytes);
    }
  }
  w.put(static_cast<std::uint32_t>(dates_.size()));
  for (const auto& d : dates_) {
    for (const auto* b : {&d.day, &d.week, &d.month, &d.year}) {
      w.put(static_cast<std::uint8_t>(b->has_value()));
      w.put_text(b->value_or(""));
    }
  }
  auto put_cells = [&](const std::vector<Cell>& cells) {
    w.put(static_cast<std::uint32_t>(cells.size()));
    for (const Cell& c : cells) {
      w.put(c.group);
      w.put(c.dates);
      w.put(c.events);
      put_sum(w, c.prompt);
      put_sum(w, c.completion);
      put_sum(w, c.total);
      w.put(c.cost_hi);
      w.put(c.cost_lo);
      w.put(c.cost_rows);
      w.put(static_cast<std::uint8_t>(c.odd));
    }
  };
  w.put(static_cast<std::uint32_t>(days_.size()));
  for (const auto& [day, d] : days_) {
    w.put_text(day);
    put_cells(d.cells);
    w.put(static_cast<std::uint32_t>(d.hours.size()));
    for (const auto& [hour, cells] : d.hours) {
      w.put_text(hour);
      put_cells(cells);
    }
  }
  w.put(checksum(w.out));

  if (auto st = write_side_file(file_, w.out); !st) {
    core::log::warn(kTarget, fmt::format("写入用量汇总缓存失败: {}", st.error().message));
    return;
  }
  saved_id_ = covered_id_;
}

void UsageSums::load_file() {
  auto read = core::read_store_file(file_);
  if (!read || !*read) {
    if (!read) core::log::info(kTarget, fmt::format("用量汇总缓存不可读，从记录重新汇总: {}", read.error().message));
    return;
  }
  const std::string& bytes = **read;
  auto bad = [&](const char* why) {
    core::log::info(kTarget, fmt::format("用量汇总缓存不可读，从记录重新汇总: {}", why));
    clear_sums();
    groups_.clear();
    group_ids_.clear();
    dates_.clear();
    dates_ids_.clear();
    plain_days_.clear();
  };
  std::uint64_t sum = 0;
  if (bytes.size() < sizeof kMagic + sizeof sum || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return bad("文件头不符");
  std::memcpy(&sum, bytes.data() + bytes.size() - sizeof sum, sizeof sum);
  const std::string_view body(bytes.data(), bytes.size() - sizeof sum);
  if (checksum(body) != sum) return bad("校验和不符");
  Reader r(body.substr(sizeof kMagic));
  std::uint32_t version = 0;
  if (!r.get(version) || version != kFormatVersion) return bad("版本不符");
  std::uint8_t odd = 0;
  std::uint32_t n = 0;
  if (!r.get(covered_id_) || !r.get(covered_rows_) || !r.get_text(covered_event_) || !r.get(odd) || !r.get(n)) {
    return bad("内容不完整");
  }
  odd_times_ = odd != 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    UsageGroup g;
    if (!get_key(r, g.provider) || !get_key(r, g.protocol) || !get_key(r, g.model) || !get_key(r, g.currency) ||
        !get_key(r, g.character)) {
      return bad("内容不完整");
    }
    if (intern(std::move(g)) != i) return bad("分组重复");
  }
  if (!r.get(n)) return bad("内容不完整");
  for (std::uint32_t i = 0; i < n; ++i) {
    UsageDates d;
    for (auto* b : {&d.day, &d.week, &d.month, &d.year}) {
      std::uint8_t has = 0;
      std::string text;
      if (!r.get(has) || !r.get_text(text)) return bad("内容不完整");
      if (has) *b = std::move(text);
    }
    if (intern_dates(std::move(d)) != i) return bad("日期重复");
  }
  auto get_cells = [&](std::vector<Cell>& cells) {
    std::uint32_t count = 0;
    if (!r.get(count)) return false;
    cells.reserve(count);
    for (std::uint32_t j = 0; j < count; ++j) {
      Cell c;
      std::uint8_t odd_cell = 0;
      if (!r.get(c.group) || !r.get(c.dates) || !r.get(c.events) || !get_sum(r, c.prompt) ||
          !get_sum(r, c.completion) || !get_sum(r, c.total) || !r.get(c.cost_hi) || !r.get(c.cost_lo) ||
          !r.get(c.cost_rows) || !r.get(odd_cell) || c.group >= groups_.size() || c.dates >= dates_.size()) {
        return false;
      }
      c.odd = odd_cell != 0;
      cells.push_back(c);
    }
    return true;
  };
  std::uint32_t days = 0;
  if (!r.get(days)) return bad("内容不完整");
  for (std::uint32_t i = 0; i < days; ++i) {
    std::string day;
    std::uint32_t hours = 0;
    if (!r.get_text(day) || day.size() > kDayKey || (!days_.empty() && day <= days_.rbegin()->first)) {
      return bad("内容不符");
    }
    Day& d = days_.emplace_hint(days_.end(), std::move(day), Day{})->second;
    if (!get_cells(d.cells) || !r.get(hours)) return bad("内容不完整");
    const std::string_view key = days_.rbegin()->first;
    for (std::uint32_t j = 0; j < hours; ++j) {
      std::string hour;
      if (!r.get_text(hour) || hour.size() > kHourKey || hour.substr(0, std::min(kDayKey, hour.size())) != key ||
          (!d.hours.empty() && hour <= d.hours.rbegin()->first)) {
        return bad("内容不符");
      }
      auto& cells = d.hours.emplace_hint(d.hours.end(), std::move(hour), std::vector<Cell>{})->second;
      if (!get_cells(cells)) return bad("内容不完整");
    }
  }
  if (!r.done()) return bad("内容多余");
  saved_id_ = covered_id_;
  ++counters().loaded;
}

}  // namespace

std::string usage_sums_file_name() { return kSumsFileName; }
std::string usage_sums_stamp_file_name() { return kStampFileName; }

UsageSumsCounts usage_sums_counts() {
  const Counters& c = counters();
  return {c.answered.load(), c.left_to_rows.load(), c.loaded.load(), c.rebuilt.load(), c.counted.load()};
}

bool advance_usage_sums(core::Db& db, std::int64_t max_rows) {
  const bool done = usage_sums().advance(db, max_rows);
  usage_sums().keep_stamp(db);
  return done;
}

namespace {

core::Result<std::optional<WindowSums>> window_sums(core::Db& db, std::string_view start_at, std::string_view end_at,
                                                    const std::optional<std::string>& character) {
  UsageSums& sums = usage_sums();
  ReadTransaction read(db);
  sums.advance(db, std::numeric_limits<std::int64_t>::max());
  if (!sums.usable()) return std::nullopt;
  WindowSums out;
  WindowIndex index;
  const std::string_view start_hour = start_at.substr(0, kHourKey), end_hour = end_at.substr(0, kHourKey);
  if (start_hour.size() < kHourKey || start_hour >= end_hour) return std::nullopt;  // not a window of ours
  if (!sums.add_window(start_at, end_at, character, out.cells, index)) return std::nullopt;

  // The rows of the two hours the window's ends fall in: [start, the least text above every one
  // of its hour) and [the end's hour, end].
  auto after = [](std::string_view hour) {
    std::string h(hour);
    h.back() = static_cast<char>(h.back() + 1);
    return h;
  };
  bool plain = true;
  struct Edge {
    const char* sql;
    std::string from, to;
  };
  const Edge edges[] = {{character ? kStartRowsOfRoleSql : kStartRowsSql, std::string(start_at), after(start_hour)},
                        {character ? kEndRowsOfRoleSql : kEndRowsSql, std::string(end_hour), std::string(end_at)}};
  for (const Edge& edge : edges) {
    ZV_TRY(stmt, db.cached(edge.sql));
    ZV_CHECK((*stmt)->bind(1, edge.from));
    ZV_CHECK((*stmt)->bind(2, edge.to));
    if (character) ZV_CHECK((*stmt)->bind(3, *character));
    for (;;) {
      ZV_TRY(row, (*stmt)->step());
      if (!*row) break;
      Cell c;
      if (!sums.fold_row(db, **stmt, c)) continue;
      plain = plain && !c.odd;
      add_to_window(out.cells, index, c);
    }
  }
  // Past these sizes some order of adding could overflow, and SUM() fails where it does.
  constexpr SumSize kLimit = std::numeric_limits<std::int64_t>::max();
  SumSize prompt = 0, completion = 0, total = 0;
  for (const WindowCell& c : out.cells) {
    prompt += c.prompt.magnitude;
    completion += c.completion.magnitude;
    total += c.total.magnitude;
  }
  if (!plain || !sums.usable() || prompt > kLimit || completion > kLimit || total > kLimit) return std::nullopt;
  out.groups = &sums.groups();
  out.dates = &sums.dates();
  return out;
}

}  // namespace

core::Result<std::optional<WindowSums>> usage_window_sums(core::Db& db, std::string_view start_at,
                                                          std::string_view end_at,
                                                          const std::optional<std::string>& character) {
  auto sums = window_sums(db, start_at, end_at, character);
  if (sums) ++(*sums ? counters().answered : counters().left_to_rows);
  usage_sums().keep_stamp(db);
  return sums;
}

}  // namespace zv_stat
