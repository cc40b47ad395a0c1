/*
 * Keeps memory entries as rows of the memory_entries table and turns those rows back into
 * MemoryEntry values. Writes normalise an entry and bind it to one shared INSERT text; reads of
 * whole entries go through query_memory_rows, which decodes by column position and normalises
 * again. Scope searches first call ensure_memory_store_migrated, which looks at entries.json at
 * most once per folder and process, then build their WHERE clause in scope_filter. MemoryFolder
 * reads the memory directory through one open descriptor. Where both mutexes are held, the store
 * lock is taken before the one guarding the set of visited folders.
 */
#include "memory/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "memory/text.hpp"
#include "usage_db/usage_db.hpp"

namespace memory {

// The five req fields are the same five that entry_from_row insists on as text columns; the opt
// ones have a fallback there too. A new field has to be added here, in the column list, in
// kUpsert, in entry_params and in entry_from_row together.
ZV_RECORD(MemoryEntry,
          req("id", &Self::id),
          req("title", &Self::title),
          req("content", &Self::content),
          opt("tags", &Self::tags),
          opt("enabled", &Self::enabled),
          opt("source", &Self::source),
          opt("source_session_id", &Self::source_session_id),
          opt("memory_type", &Self::memory_type),
          opt("scope", &Self::scope),
          opt("workspace_id", &Self::workspace_id),
          opt("salience", &Self::salience),
          opt("confidence", &Self::confidence),
          opt("hit_count", &Self::hit_count),
          opt("last_used_at", &Self::last_used_at),
          opt("invalidated_at", &Self::invalidated_at),
          req("created_at", &Self::created_at),
          req("updated_at", &Self::updated_at),
          opt("character_id", &Self::character_id))

namespace {


// The JSON root of entries.json, filled by the codec in ensure_memory_store_migrated. Both members
// are declared opt and start from defaults, so an empty entries list is a normal outcome that ends
// the migration early rather than an error.
struct LegacyStore {
  std::uint32_t version = 1;
  std::vector<MemoryEntry> entries;
  static const core::RecordDesc& record();
};
ZV_RECORD(LegacyStore, opt("version", &Self::version), opt("entries", &Self::entries))

// The memory folders whose legacy file this process has looked at (the program has one: its data
// folder's; a folder it was not asked about before is looked at once too).
struct LookedAt {
  // Guards dirs. It is held just for a lookup or an insert, not during file or database work, so
  // callers whose folder was already looked at pass quickly.
  std::mutex mu;
  std::set<std::filesystem::path> dirs;
};
// A function-local static is built on the first call, and C++ makes that construction thread-safe,
// so no other static object's initialisation order matters here.
LookedAt& legacy_looked_at() {
  static LookedAt l;
  return l;
}

// Matches after trimming and ASCII lower-casing, and returns the lower-case form: " Semantic "
// gives "semantic". A missing, blank or unlisted text gives the fallback, which is returned as
// passed in, without being checked against the words.
std::string pick_word(const std::optional<std::string>& text, std::string_view fallback,
                      std::initializer_list<std::string_view> words) {
  if (!text || core::is_blank(*text)) return std::string(fallback);
  const std::string lower = core::ascii_lower(core::trim(*text));
  for (auto w : words)
    if (lower == w) return lower;
  return std::string(fallback);
}


// Puts params[0] into ?1, params[1] into ?2 and so on, since SQLite numbers parameters from 1. The
// order of the vector is therefore part of the contract with the SQL text. The first failed bind
// ends the loop and is returned.
core::Status bind_all(core::Stmt& stmt, const std::vector<SqlParam>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i + 1);
    auto r = std::visit([&](const auto& v) { return stmt.bind(at, v); }, params[i]);
    if (!r) return r;
  }
  return {};
}

// Column types through the raw value kinds: a non-text value in a text column is a parse error
// for the required columns and a fallback for the others.
core::Result<MemoryEntry> entry_from_row(core::Stmt& s, const std::vector<int>& kinds) {
  // SQLite's own type codes as returned by column_type; the row readers compare against these
  // before they ask for a value.
  enum { kInt = 1, kFloat = 2, kText = 3, kNull = 5 };
  auto text_col = [&](int c) -> core::Result<std::string> {
    if (kinds[c] != kText) return core::fail(fmt::format("column {} is not text", c));
    return s.column_text(c);
  };
  MemoryEntry e;
  // Columns 0, 1, 2, 7 and 8 must hold text, and one that doesn't fails the whole row. The numbers
  // are positions in the SELECT list, so reordering that list without changing them would put
  // values in the wrong fields.
  for (auto [col, field] : {std::pair{0, &e.id}, {1, &e.title}, {2, &e.content}, {7, &e.created_at}, {8, &e.updated_at}}) {
    ZV_TRY(t, text_col(col));
    *field = std::move(*t);
  }
  const std::string tags = kinds[3] == kText ? s.column_text(3) : "[]";
  // Tags are stored as a JSON array in a text column. Text that doesn't parse, or isn't an array,
  // leaves the list empty, and a single non-string item drops the tags already collected: ["a", 1]
  // yields no tags, not "a".
  if (auto j = core::parse_json(tags); j && j->is_array()) {
    for (const auto& t : j->items()) {
      if (!t.is_string()) {
        e.tags.clear();
        break;
      }
      e.tags.push_back(t.as_string());
    }
  }
  e.enabled = kinds[4] == kInt ? s.column_int64(4) != 0 : true;
  e.source = kinds[5] == kText ? s.column_text(5) : "manual";
  auto opt_text = [&](int c) { return kinds[c] == kText ? std::optional(s.column_text(c)) : std::nullopt; };
  e.source_session_id = opt_text(6);
  e.memory_type = kinds[9] == kText ? s.column_text(9) : "semantic";
  e.scope = kinds[10] == kText ? s.column_text(10) : "global";
  e.workspace_id = opt_text(11);
  // An integer is accepted as well as a real, because a stored 1 is still a usable weight. Other
  // kinds take the default, and the normalisation at the end clamps whatever was read.
  e.salience = kinds[12] == kFloat || kinds[12] == kInt ? s.column_double(12) : 0.6;
  e.confidence = kinds[13] == kFloat || kinds[13] == kInt ? s.column_double(13) : 0.7;
  // The field is unsigned, so a negative stored count becomes 0; cast directly, -1 would turn into
  // the largest 64-bit value.
  e.hit_count = kinds[14] == kInt ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.column_int64(14))) : 0;
  e.last_used_at = opt_text(15);
  e.invalidated_at = opt_text(16);
  e.character_id = opt_text(17);
  return normalize_memory_entry(std::move(e));
}

// Ends in a space and without a conflict clause, because each user appends its own: the import
// skips ids that exist, while save_memory_entry updates them. The ?1 to ?18 order must match
// entry_params.
constexpr std::string_view kUpsert =
    "INSERT INTO memory_entries (id, title, content, tags, enabled, source, source_session_id, created_at, "
    "updated_at, memory_type, scope, workspace_id, salience, confidence, hit_count, last_used_at, invalidated_at, "
    "character_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ";

// Builds the values in the order of kUpsert. Positions 13 and 14, salience and confidence, are
// null placeholders here that keep the later values at their numbers, so this vector should reach
// a statement through bind_entry and not through bind_all alone.
std::vector<SqlParam> entry_params(const MemoryEntry& e) {
  auto opt = [](const std::optional<std::string>& o) -> SqlParam {
    if (o) return *o;
    return std::nullopt;
  };
  core::Json tags = core::Json::array();
  for (const auto& t : e.tags) tags.push(core::Json(t));
  // SQLite integers are signed 64-bit, so hit_count is capped at INT64_MAX before the cast; a
  // larger count would otherwise come out negative and be read back as 0.
  return {e.id, e.title, e.content, tags.dump(), std::int64_t(e.enabled ? 1 : 0), e.source, opt(e.source_session_id),
          e.created_at, e.updated_at, e.memory_type, e.scope, opt(e.workspace_id),
          // doubles travel as text-free reals: see bind_entry
          std::nullopt, std::nullopt, static_cast<std::int64_t>(std::min<std::uint64_t>(e.hit_count, INT64_MAX)),
          opt(e.last_used_at), opt(e.invalidated_at), opt(e.character_id)};
}

// Fills all 18 parameters: bind_all sets the list first, then the two reals replace the nulls it
// left at 13 and 14. Reversing the order would overwrite the reals with null, and the reader would
// then report the defaults 0.6 and 0.7.
core::Status bind_entry(core::Stmt& stmt, const MemoryEntry& e) {
  if (auto b = bind_all(stmt, entry_params(e)); !b) return b;
  if (auto b = stmt.bind(13, clamp01(e.salience)); !b) return b;
  return stmt.bind(14, clamp01(e.confidence));
}

// A database error as these texts show it: SQLite's own words after the step's, its kind kept.
core::Error db_error(core::Error e) {
  if (!e.cause.empty()) e.message += ": " + e.cause;
  return e;
}

// Inserts all entries in one transaction and returns how many rows were really added. An entry
// that fails to prepare, bind or step rolls back the ones before it, so the table is not left with
// half a file. The error names the entry counted from 1.
core::Result<std::int64_t> import_legacy_entries(const std::vector<MemoryEntry>& entries) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    if (auto r = db.exec("BEGIN TRANSACTION"); !r) return core::with_context(db_error(r.error()), "开始事务失败: {}");
    std::int64_t total = 0;
    auto rollback = [&] { (void)db.exec("ROLLBACK"); };
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto s = [&]() -> core::Status {
        ZV_TRY(stmt, db.prepare(std::string(kUpsert) + "ON CONFLICT(id) DO NOTHING"));
        ZV_CHECK(bind_entry(*stmt, entries[i]));
        return usage_db::step_done(*stmt);
      }();
      if (!s) {
        rollback();
        return core::with_context(db_error(s.error()), "导入第 {} 条记忆失败: {}", i + 1);
      }
      // An id that already exists hits DO NOTHING and counts as 0 changes. Three entries of which
      // two share an id therefore give a total of 2, and the first of the pair is the one kept.
      total += db.changes();
    }
    if (auto r = db.exec("COMMIT"); !r) return core::with_context(db_error(r.error()), "提交事务失败: {}");
    return total;
  });
}

}  // namespace

// ---- normalisation ---------------------------------------------------------------------------

std::string normalize_memory_kind(const std::optional<std::string>& kind, std::string_view fallback) {
  return pick_word(kind, fallback, {"episodic", "semantic", "procedural"});
}

std::string normalize_memory_scope(const std::optional<std::string>& scope, std::string_view fallback) {
  return pick_word(scope, fallback, {"global", "session", "workspace"});
}

// Run both before a write and after a row is read, so rows holding unknown words or out-of-range
// weights still reach callers in canonical form. An unknown kind becomes "semantic" and an unknown
// scope "global"; id, title, content and tags pass through untouched.
MemoryEntry normalize_memory_entry(MemoryEntry e) {
  e.memory_type = normalize_memory_kind(e.memory_type, "semantic");
  e.scope = normalize_memory_scope(e.scope, "global");
  e.workspace_id = truncate_chars(e.workspace_id, 256);
  e.last_used_at = truncate_chars(e.last_used_at, 128);
  e.invalidated_at = truncate_chars(e.invalidated_at, 128);
  e.salience = clamp01(e.salience);
  e.confidence = clamp01(e.confidence);
  return e;
}

// A blank invalidated_at counts as not set, so an empty string in that column does not retire an
// entry.
bool is_memory_entry_active(const MemoryEntry& e) {
  return e.enabled && (!e.invalidated_at || core::is_blank(*e.invalidated_at));
}

// The entry's scope is normalised but the argument is not, so it must already be a lower-case
// scope word: "Global" matches nothing. The ids are compared as optionals, so a session entry
// without an id matches a missing session_id. This is stricter than scope_filter, where a missing
// session id selects the entries of every session.
bool memory_entry_matches_scope(const MemoryEntry& e, std::string_view scope,
                                const std::optional<std::string>& workspace_id,
                                const std::optional<std::string>& session_id) {
  if (normalize_memory_scope(e.scope, "global") != scope) return false;
  if (scope == "session") return e.source_session_id == session_id;
  if (scope == "workspace") return e.workspace_id == workspace_id;
  return true;
}

std::string memory_now_text() { return core::format_local(core::clock().now(), "%Y-%m-%d %H:%M:%S"); }

std::filesystem::path memory_dir() { return core::work_root_dir() / "memory"; }

// Opens the directory once so that later lookups are relative to this descriptor and stay with the
// same directory even if the path is renamed or replaced. The errno is kept because read and files
// treat a missing folder differently from one that can't be opened.
MemoryFolder::MemoryFolder() : fd_(::open(memory_dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  if (!fd_) open_errno_ = errno;
}

// Returns the whole content, or an empty optional when the folder or the file does not exist;
// absence is a success, and the other failures are errors. Callers can thus tell a missing file
// from an empty one, which gives an empty string.
core::Result<std::optional<std::string>> MemoryFolder::read(std::string_view name) const {
  if (!fd_) {
    if (open_errno_ == ENOENT) return std::optional<std::string>();
    return core::fail(core::errno_text(open_errno_));
  }
  const std::string n(name);
  // O_NOFOLLOW makes a symbolic link as the final name fail with ELOOP, reported below as not a
  // regular file. O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
  // type check after it then rejects the FIFO.
  const core::UniqueFd file(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return core::fail(fmt::format("记忆文件不是普通文件: {}", n));
    return core::fail(core::errno_text(errno));
  }
  struct stat st {};
  // The type is asked of the open descriptor, not of the name, so the answer holds for the very
  // file that is read next, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return core::fail(core::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("记忆文件不是普通文件: {}", n));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    // A read interrupted by a signal is retried; other errors discard the text gathered so far, so
    // a partial file is not returned. A result of 0 is the end of the file and leaves the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::fail(core::errno_text(errno));
    break;
  }
  return std::optional<std::string>(std::move(text));
}

// A missing folder gives an empty list, as read gives an empty optional. Sizes are in bytes and
// times in whole seconds since the epoch.
core::Result<std::vector<MemoryFolder::File>> MemoryFolder::files() const {
  std::vector<File> out;
  if (!fd_) {
    if (open_errno_ == ENOENT) return out;
    return core::fail(core::errno_text(open_errno_));
  }
  ZV_TRY(names, core::list_dir_names_at(fd_.get()));
  for (const auto& n : *names) {
    struct stat st {};
    // Links, directories and other non-regular names are left out, and so is a name that vanished
    // between the listing and this call; neither fails the listing.
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({n, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  return out;
}

// ---- store -------------------------------------------------------------------------------------

std::mutex& structured_memory_lock() {
  static std::mutex mu;
  return mu;
}

namespace {
// A turn's memory query may give up to 400 entries of half a KiB each, and most give none.
constexpr std::size_t kRoomMadeAtOnce = 16;
}  // namespace

// The SELECT must yield the 18 columns in the order entry_from_row expects. Failures in preparing
// or binding carry query_error, while failures in stepping or decoding carry parse_error. One bad
// row fails the whole query instead of being skipped.
core::Result<std::vector<MemoryEntry>> query_memory_rows(core::Db& db, std::string_view sql,
                                                         const std::vector<SqlParam>& params,
                                                         std::string_view query_error, std::string_view parse_error,
                                                         std::size_t expected_rows, Prepared prepared) {
  // Just one of the two is filled, and stmt points into it. Both are declared at function level so
  // the statement outlives the branch that made it.
  std::optional<core::Stmt> own;
  std::optional<core::CachedStmt> kept;
  core::Stmt* stmt = nullptr;
  if (prepared == Prepared::kept) {
    auto c = db.cached(sql);
    if (!c) return core::with_context(db_error(c.error()), "{}: {}", query_error);
    stmt = &*kept.emplace(std::move(*c));
  } else {
    auto o = db.prepare(sql);
    if (!o) return core::with_context(db_error(o.error()), "{}: {}", query_error);
    stmt = &own.emplace(std::move(*o));
  }
  if (auto b = bind_all(*stmt, params); !b) return core::with_context(db_error(b.error()), "{}: {}", query_error);
  std::vector<MemoryEntry> out;
  // expected_rows is only a hint: a guess of 64 reserves room for 16, and the vector grows past
  // that if more rows come.
  out.reserve(std::min<std::size_t>(expected_rows, kRoomMadeAtOnce));
  std::vector<int> kinds(18);
  for (;;) {
    auto row = stmt->step();
    if (!row) return core::with_context(db_error(row.error()), "{}: {}", parse_error);
    if (!*row) break;
    // The kinds are taken before any value is read, because SQLite may convert a column when it is
    // fetched as another type, after which its reported type is no longer defined.
    for (int c = 0; c < 18; ++c) kinds[c] = stmt->column_type(c);
    auto e = entry_from_row(*stmt, kinds);
    if (!e) return core::with_context(e.error(), "{}: {}", parse_error);
    out.push_back(std::move(*e));
  }
  return out;
}

// Imports entries.json into the database when the table has no rows, then renames the file. The
// folder is marked before the work starts, so an error reaches only the call that met it, and
// later calls in the process return success without trying again.
core::Status ensure_memory_store_migrated() {
  const auto dir = memory_dir();
  auto& looked = legacy_looked_at();
  {
    std::lock_guard lock(looked.mu);
    // The quick path takes just the small lock. That lock is released before the store lock is
    // taken, which keeps the order the same for every thread: store lock first, then this one.
    if (looked.dirs.contains(dir)) return {};
  }
  std::lock_guard lock(structured_memory_lock());
  {
    // Only this first call looks at the file, whatever it finds.
    std::lock_guard seen(looked.mu);
    // Checked again because another thread may have entered the folder between the first check and
    // getting the store lock; insert then reports false and this call leaves the work to the
    // earlier one.
    if (!looked.dirs.insert(dir).second) return {};
  }
  const auto path = dir / "entries.json";
  const MemoryFolder folder;
  struct stat st {};
  // No folder or no file means there is nothing to migrate, which is the normal case and not an
  // error.
  if (folder.fd() < 0 || ::fstatat(folder.fd(), "entries.json", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  // A link is not followed: it is not the file.
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("结构化记忆迁移失败，路径不是文件: {}", path.string()));
  auto read = folder.read("entries.json");
  if (!read) return core::with_context(read.error(), "读取旧版结构化记忆失败 {}: {}", path.string());
  // The file may disappear between the check above and the read; read then gives an empty
  // optional, which is treated like a blank file.
  const std::string text = read->value_or("");
  if (core::is_blank(text)) return {};
  LegacyStore legacy;
  {
    auto json = core::parse_json(text);
    std::string err;
    // The comma expression copies the parser's message into err and yields false, so bad JSON and
    // JSON of the wrong shape end in the same error below.
    const bool ok = json ? core::Codec<LegacyStore>::read(*json, legacy, err) : (err = json.error().message, false);
    if (!ok)
      return core::fail(fmt::format("解析旧版结构化记忆失败 {}: {}", path.string(), err));
  }
  if (legacy.entries.empty()) return {};
  ZV_TRY(n, count_memory_entries(true, std::nullopt));
  // Disabled rows count too, so one existing row of any kind is enough to leave the file
  // unimported. The file keeps its name in this case, and a later process will look at it again.
  if (*n > 0) return {};
  for (auto& e : legacy.entries) {
    e = normalize_memory_entry(std::move(e));
    // Imported entries belong to no role, whatever the file says, so role-bound searches find them
    // only when asked for entries without a role.
    e.character_id.reset();
  }
  ZV_TRY(imported, import_legacy_entries(legacy.entries));
  core::log::info(kTarget, "已从 entries.json 迁移结构化记忆到 SQLite",
                  {{"imported", static_cast<long long>(*imported)},
                   {"total", static_cast<long long>(legacy.entries.size())}});
  auto backup = path;
  // Drops ".json" and adds the missing dot itself, so entries.json becomes entries.json.bak. The
  // rename comes after the commit, so a failed import leaves the file in place. A failed rename is
  // just logged, as the rows are already stored and a table with rows stops a second import.
  backup.replace_extension("json.bak");
  std::error_code ec;
  std::filesystem::rename(path, backup, ec);
  if (ec)
    core::log::warn(kTarget, fmt::format("迁移后备份 entries.json 失败: {}", ec.message()),
                    {{"path", path.string()}, {"backup", backup.string()}});
  return {};
}

// Inserts the entry, or updates the row with the same id. created_at is absent from the update
// list, so the first value stays, and a null source_session_id keeps the stored one instead of
// erasing it. This does not run the migration: a row saved before it makes the table non-empty,
// and the import is then skipped.
core::Status save_memory_entry(const MemoryEntry& entry) {
  const MemoryEntry e = normalize_memory_entry(entry);
  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    auto stmt = db.prepare(std::string(kUpsert) +
                           "ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = excluded.content, "
                           "tags = excluded.tags, enabled = excluded.enabled, source = excluded.source, "
                           "updated_at = excluded.updated_at, memory_type = excluded.memory_type, "
                           "scope = excluded.scope, workspace_id = excluded.workspace_id, "
                           "salience = excluded.salience, confidence = excluded.confidence, "
                           "hit_count = excluded.hit_count, last_used_at = excluded.last_used_at, "
                           "invalidated_at = excluded.invalidated_at, character_id = excluded.character_id, "
                           "source_session_id = COALESCE(excluded.source_session_id, memory_entries.source_session_id)");
    if (!stmt) return core::with_context(db_error(stmt.error()), "写入记忆失败: {}");
    auto s = bind_entry(*stmt, e);
    if (s) s = usage_db::step_done(*stmt);
    if (!s) return core::with_context(db_error(s.error()), "写入记忆失败: {}");
    return {};
  });
}

namespace {

// The WHERE clause of one scope; only the entries of one role (none with none) when a role is
// given. Empty when the scope cannot hold any entry (workspace scope without a workspace).
struct ScopeFilter {
  std::string where;
  std::vector<SqlParam> params;
  std::string_view query_error, parse_error;
};

// role has three states: a null pointer adds no condition, a pointer to an empty optional selects
// rows without a role, and a pointer to a value selects that role. A scope other than "session" or
// "workspace" is handled as global. A session scope without a usable id covers the entries of all
// sessions.
std::optional<ScopeFilter> scope_filter(std::string_view scope, const std::optional<std::string>& workspace_id,
                                        const std::optional<std::string>& session_id,
                                        const std::optional<std::string>* role) {
  ScopeFilter f;
  f.where = " WHERE scope = ";
  auto& p = f.params;
  if (scope == "session") {
    f.where += "'session'";
    if (session_id && !core::is_blank(*session_id)) {
      p.push_back(*session_id);
      // The value is pushed first, so the vector's size is its parameter number. For a session id
      // and a role this gives source_session_id = ?1 AND character_id = ?2; without the session id
      // the role becomes ?1.
      f.where += " AND source_session_id = ?" + std::to_string(p.size());
    }
    f.query_error = "按会话查询记忆失败";
    f.parse_error = "解析会话记忆失败";
  } else if (scope == "workspace") {
    if (!workspace_id || core::is_blank(*workspace_id)) return std::nullopt;
    p.push_back(*workspace_id);
    f.where += "'workspace' AND workspace_id = ?1";
    f.query_error = "按工作区查询记忆失败";
    f.parse_error = "解析工作区记忆失败";
  } else {
    f.where += "'global'";
    f.query_error = "按全局作用域查询记忆失败";
    f.parse_error = "解析全局记忆失败";
  }
  if (role && *role) {
    p.push_back(**role);
    f.where += " AND character_id = ?" + std::to_string(p.size());
  } else if (role) {
    f.where += " AND character_id IS NULL";
  }
  return f;
}

// The entries of one scope, of every role, newest first.
core::Result<std::vector<MemoryEntry>> query_scope_entries(std::string_view scope,
                                                           const std::optional<std::string>& workspace_id,
                                                           const std::optional<std::string>& session_id) {
  ZV_CHECK(ensure_memory_store_migrated());
  auto f = scope_filter(scope, workspace_id, session_id, nullptr);
  if (!f) return std::vector<MemoryEntry>{};
  const std::string sql = "SELECT " + std::string(kMemoryEntryColumns) + " FROM memory_entries" + f->where +
                          " ORDER BY updated_at DESC";
  return usage_db::with_usage_db(
      [&](core::Db& db) { return query_memory_rows(db, sql, f->params, f->query_error, f->parse_error, 64); });
}

}  // namespace

core::Result<std::vector<MemoryEntry>> query_memory_entries_by_scope(std::string_view scope,
                                                                     const std::optional<std::string>& workspace_id,
                                                                     const std::optional<std::string>& session_id) {
  return query_scope_entries(scope, workspace_id, session_id);
}

// Newest first by updated_at. Here an empty character_id means entries of every role, unlike in
// find_duplicate_memory_entry, where it means entries without one.
core::Result<std::vector<MemoryEntry>> list_memory_entries(bool include_disabled, std::optional<std::int64_t> limit,
                                                           std::optional<std::int64_t> offset,
                                                           const std::optional<std::string>& character_id) {
  if (limit && *limit == 0) return std::vector<MemoryEntry>{};
  // A missing limit becomes -1, which SQLite reads as no limit; a LIMIT is needed in any case
  // because OFFSET can't stand without it. A given limit is capped at kMaxMemoryPage, and 0 has
  // already returned an empty list without a query.
  const std::int64_t lim = limit ? std::min(*limit, kMaxMemoryPage) : -1;
  const std::int64_t off = offset.value_or(0);
  std::string sql = "SELECT " + std::string(kMemoryEntryColumns) + " FROM memory_entries";
  std::vector<SqlParam> p;
  if (character_id) {
    sql += " WHERE character_id = ?1";
    if (!include_disabled) sql += " AND enabled = 1";
    sql += " ORDER BY updated_at DESC LIMIT ?2 OFFSET ?3";
    p = {*character_id, lim, off};
  } else {
    if (!include_disabled) sql += " WHERE enabled = 1";
    sql += " ORDER BY updated_at DESC LIMIT ?1 OFFSET ?2";
    p = {lim, off};
  }
  return usage_db::with_usage_db([&](core::Db& db) {
    return query_memory_rows(db, sql, p, "查询记忆失败", "解析记忆失败", static_cast<std::size_t>(std::max<std::int64_t>(lim, 0)));
  });
}

core::Result<std::int64_t> count_memory_entries(bool include_disabled, const std::optional<std::string>& character_id) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::int64_t> {
    std::string_view sql;
    if (character_id)
      sql = include_disabled ? "SELECT COUNT(*) FROM memory_entries WHERE character_id = ?1"
                             : "SELECT COUNT(*) FROM memory_entries WHERE character_id = ?1 AND enabled = 1";
    else
      sql = include_disabled ? "SELECT COUNT(*) FROM memory_entries" : "SELECT COUNT(*) FROM memory_entries WHERE enabled = 1";
    auto failed = [](const core::Error& e) { return core::with_context(db_error(e), "统计记忆数量失败: {}"); };
    auto stmt = db.prepare(sql);
    if (!stmt) return failed(stmt.error());
    if (character_id)
      if (auto b = stmt->bind(1, *character_id); !b) return failed(b.error());
    auto row = stmt->step();
    if (!row) return failed(row.error());
    // COUNT(*) gives one row even for an empty table, so having no row is reported as a failure
    // and not as zero.
    if (!*row) return core::fail("统计记忆数量失败: no row");
    return stmt->column_int64(0);
  });
}

core::Result<std::optional<MemoryEntry>> find_memory_entry(std::string_view id) {
  ZV_TRY(rows, usage_db::with_usage_db([&](core::Db& db) {
    return query_memory_rows(db, "SELECT " + std::string(kMemoryEntryColumns) + " FROM memory_entries WHERE id = ?1",
                             {std::string(id)}, "查询记忆失败", "查询记忆失败");
  }));
  if (rows->empty()) return std::optional<MemoryEntry>();
  return std::optional<MemoryEntry>(std::move(rows->front()));
}

// Returns whether a row was removed; an unknown id is false, not an error. The change count
// belongs to the connection's latest statement, so it is read before the connection is used for
// anything else.
core::Result<bool> delete_memory_entry(std::string_view id) {
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<bool> {
    auto s = [&]() -> core::Status {
      ZV_TRY(stmt, db.prepare("DELETE FROM memory_entries WHERE id = ?1"));
      ZV_CHECK(stmt->bind(1, id));
      return usage_db::step_done(*stmt);
    }();
    if (!s) return core::with_context(db_error(s.error()), "删除记忆失败: {}");
    return db.changes() > 0;
  });
}

// Brings the table back to kMaxMemoryEntries by deleting the entries with the oldest updated_at,
// disabled ones included in the count and the choice. The list is loaded without a limit, since a
// page cap could cut off the oldest entries at its end.
core::Status enforce_entry_limit() {
  ZV_TRY(n, count_memory_entries(true, std::nullopt));
  if (*n <= kMaxMemoryEntries) return {};
  ZV_TRY(all, list_memory_entries(true, std::nullopt, std::nullopt, std::nullopt));
  std::int64_t excess = *n - kMaxMemoryEntries;
  // The list is newest first, so walking it backwards starts at the oldest. With two entries too
  // many, the last two are tried. A failed delete is logged and still uses up one of the excess,
  // so no newer entry is deleted in its place and the table may stay over the limit.
  for (auto it = all->rbegin(); it != all->rend() && excess > 0; ++it, --excess) {
    if (auto d = delete_memory_entry(it->id); !d)
      core::log::warn(kTarget, fmt::format("enforce_entry_limit: 删除记忆条目 {} 失败: {}", it->id, d.error().message));
  }
  return {};
}

// Finds the newest entry of the same scope, role and kind whose content has the given key.
// content_key must come from memory_content_key and memory_type must be a normalised word, because
// both are compared as they are.
core::Result<std::optional<MemoryEntry>> find_duplicate_memory_entry(std::string_view content_key,
                                                                     std::string_view memory_type,
                                                                     std::string_view scope,
                                                                     const std::optional<std::string>& workspace_id,
                                                                     const std::optional<std::string>& session_id,
                                                                     const std::optional<std::string>& character_id) {
  ZV_CHECK(ensure_memory_store_migrated());
  // Kept to the same role: searched across roles, one role's new entry merged into (and changed)
  // another role's memory.
  auto f = scope_filter(scope, workspace_id, session_id, &character_id);
  if (!f) return std::optional<MemoryEntry>();
  // Only the two columns the comparison needs are read for the whole scope; the one row that
  // matches is then read in full.
  const std::string sql = "SELECT id, content, memory_type FROM memory_entries" + f->where + " ORDER BY updated_at DESC";
  ZV_TRY(id, usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::optional<std::string>> {
    auto stmt = db.prepare(sql);
    if (!stmt) return core::with_context(db_error(stmt.error()), "{}: {}", f->query_error);
    if (auto b = bind_all(*stmt, f->params); !b) return core::with_context(db_error(b.error()), "{}: {}", f->query_error);
    enum { kText = 3 };
    for (;;) {
      auto row = stmt->step();
      if (!row) return core::with_context(db_error(row.error()), "{}: {}", f->parse_error);
      if (!*row) return std::optional<std::string>();
      if (stmt->column_type(0) != kText || stmt->column_type(1) != kText)
        return core::fail(fmt::format("{}: column is not text", f->parse_error));
      const std::optional<std::string> kind =
          stmt->column_type(2) == kText ? std::optional(stmt->column_text(2)) : std::nullopt;
      // The stored kind is normalised the way the row reader does it, so a row with a missing or
      // unknown kind can match a search for "semantic". This can't be left to a plain SQL
      // comparison.
      if (normalize_memory_kind(kind, "semantic") != memory_type) continue;
      if (memory_content_key(stmt->column_text(1)) == content_key) return std::optional(stmt->column_text(0));
    }
  }));
  if (!*id) return std::optional<MemoryEntry>();
  // The second read is a separate query, so a row deleted in between gives an empty result, the
  // same as no match.
  return find_memory_entry(**id);
}

// Selects enabled entries that either have a source starting with "auto" and a possibly matching
// kind, or contain one of conflict_words, whatever their source and kind. Rows come newest first,
// and the caller still has to filter them.
core::Result<std::vector<MemoryEntry>> query_capture_candidates(std::string_view scope,
                                                                const std::optional<std::string>& workspace_id,
                                                                const std::optional<std::string>& session_id,
                                                                const std::optional<std::string>& character_id,
                                                                std::string_view memory_type,
                                                                const std::vector<std::string_view>& conflict_words) {
  ZV_CHECK(ensure_memory_store_migrated());
  auto f = scope_filter(scope, workspace_id, session_id, &character_id);
  if (!f) return std::vector<MemoryEntry>{};
  auto& p = f->params;
  // Names the parameter pushed last, so each value must be added before the SQL that refers to it
  // is built. With two values from the scope filter, memory_type is ?3 and the first conflict word
  // ?4.
  auto next = [&] { return "?" + std::to_string(p.size()); };
  // A superset of what the caller keeps: the row reader counts any non-integer `enabled` as on,
  // any non-text kind as semantic, and lower-cases and trims the kind before matching it.
  std::string sql = "SELECT " + std::string(kMemoryEntryColumns) + " FROM memory_entries" + f->where +
                    " AND (typeof(enabled) <> 'integer' OR enabled <> 0) AND (";
  p.emplace_back(std::string(memory_type));
  sql += "(typeof(source) = 'text' AND substr(source, 1, 4) = 'auto' AND (typeof(memory_type) <> 'text' OR "
         "memory_type NOT IN ('episodic', 'semantic', 'procedural') OR memory_type = " + next() + "))";
  for (auto w : conflict_words) {
    p.emplace_back(std::string(w));
    // instr looks for the word as literal, case-sensitive text, so % and _ in a word are not
    // wildcards as they would be with LIKE.
    sql += " OR (typeof(content) = 'text' AND instr(content, " + next() + ") > 0)";
  }
  sql += ") ORDER BY updated_at DESC";
  return usage_db::with_usage_db(
      [&](core::Db& db) { return query_memory_rows(db, sql, p, f->query_error, f->parse_error, 16); });
}

}  // namespace memory
