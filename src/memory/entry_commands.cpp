/*
 * Carries out the page's requests on memory files and on stored memory entries. File requests make
 * sure that the folder exists and then work through a MemoryFolder; entry requests first run
 * ensure_memory_store_migrated and stop if it fails. Create, update and delete hold
 * structured_memory_lock from their first look at the stored entries until the change is written,
 * while listing takes no lock here. Create and update bring the sent values into range field by
 * field, then pass the whole entry through normalize_memory_entry before save_memory_entry.
 */
#include "memory/entry_commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "character/store.hpp"
#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "memory/text.hpp"
#include "settings/config.hpp"

namespace memory {

// The names in the last list are kept out of the request: create sets id and both times itself.
// Source, session and role can be sent here but not in an update, so they are settled when the
// entry is made.
ZV_RECORD(CreateMemoryEntryRequest,
          req("content", &Self::content),
          opt("tags", &Self::tags),
          fields_of(&Self::fields, {"id", "hit_count", "last_used_at", "invalidated_at", "created_at", "updated_at"}))

ZV_RECORD(UpdateMemoryEntryRequest,
          req("id", &Self::id),
          fields_of(&Self::changes, {"source", "source_session_id", "hit_count", "last_used_at", "invalidated_at",
                                     "created_at", "updated_at", "character_id"}),
          opt("invalidate", &Self::invalidate))

namespace {

// Absent, NaN and infinite values all give the fallback, so clamp01 is handed a finite number as
// long as the fallback is finite.
double finite_or(const std::optional<double>& v, double fallback) {
  return v && std::isfinite(*v) ? *v : fallback;
}

core::Status ensure_memory_folder() {
  if (auto r = core::ensure_dir(memory_dir()); !r)
    return core::with_context(core::underlying(r.error()), "创建记忆目录失败: {}");
  return {};
}

// Only builds the name; get_memory decides whether it may be used. "notes" becomes "notes.md". The
// suffix test minds case, so "A.MD" becomes "A.MD.md".
std::string resolve_memory_file_name(const std::optional<std::string>& name) {
  if (!name) return "memory.md";
  std::string n(core::trim(*name));
  if (n.empty() || core::ascii_iequals(n, "main")) return "memory.md";
  if (n.size() < 3 || !n.ends_with(".md")) n += ".md";
  return n;
}

}  // namespace

// The limit is counted in bytes after trimming: 128 pass, 129 fail. Look entries up by the
// returned ID, not by the argument, which may still have blanks around it.
core::Result<std::string> validate_memory_id(std::string_view id) {
  const std::string_view t = core::trim(id);
  if (t.empty()) return core::fail("记忆 ID 不能为空");
  if (t.size() > 128) return core::fail("记忆 ID 过长");
  return std::string(t);
}

// The trim comes before the cut, so leading blanks use up none of the limit: with a limit of 5, "
// 一二三四五六七" gives "一二三四五".
core::Result<std::string> normalize_memory_content(std::string_view content) {
  const auto limit = settings::load_global_config().general.memory_strategy.max_entry_content_chars;
  std::string c = std::string(core::utf8_prefix(core::trim(content), limit));
  if (c.empty()) return core::fail("记忆内容不能为空");
  return c;
}

// A blank title counts as absent. The fallback is cut but not trimmed here, so callers pass
// content that is already normalised.
std::string normalize_memory_title(const std::optional<std::string>& title, std::string_view fallback) {
  const std::string_view base = title && !core::is_blank(*title) ? core::trim(*title) : fallback;
  std::string t = std::string(core::utf8_prefix(base, 64));
  return t.empty() ? "未命名记忆" : t;
}

core::Result<std::string> get_memory(std::optional<std::string> file_name) {
  ZV_CHECK(ensure_memory_folder());
  const std::string name = resolve_memory_file_name(file_name);
  // A NUL or another control character would name some other file (the name ends at a NUL).
  const bool control = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  // Tested on the resolved name, suffix included: "x." arrives as "x..md" and is refused for its
  // "..".
  if (control || name.find_first_of("/\\:") != std::string::npos || name.find("..") != std::string::npos)
    return core::fail("记忆文件名不合法");
  // By the folder's descriptor, never through a link planted in it.
  const MemoryFolder folder;
  // Two layers: an error fails the command, while success without a text means that there is no
  // such file and is answered with an empty string.
  auto text = folder.read(name);
  if (!text) return core::with_context(text.error(), "读取记忆失败: {}");
  return text->value_or("");
}

core::Result<core::Json> list_memories() {
  ZV_CHECK(ensure_memory_folder());
  const auto dir = memory_dir();
  const MemoryFolder folder;
  auto files = folder.files();
  if (!files) return core::with_context(files.error(), "读取记忆目录失败: {}");
  struct Item {
    std::string name;
    std::uint64_t size;
    std::string updated_at;
  };
  std::vector<Item> items;
  for (const auto& f : *files) {
    if (f.name.size() < 3 || !f.name.ends_with(".md")) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(f.mtime_secs));
    items.push_back({f.name, f.size, core::format_local(mtime, "%Y-%m-%d %H:%M:%S")});
  }
  // The rest go in descending byte order, which puts dated names newest first: "2024-05-03.md"
  // before "2024-05-01.md". Letters rank above digits, so "notes.md" comes before both.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const bool am = a.name == "memory.md", bm = b.name == "memory.md";
    if (am != bm) return am;
    return a.name > b.name;
  });
  core::Json out = core::Json::array();
  // Relies on the sort: if memory.md exists it is at the front, so one look is enough.
  if (items.empty() || items.front().name != "memory.md")
    out.push(core::Json::object({{"name", "memory.md"}, {"kind", "main"}, {"size_bytes", 0u}, {"updated_at", core::Json()},
                                 {"path", (dir / "memory.md").string()}}));
  for (const auto& i : items)
    out.push(core::Json::object({{"name", i.name}, {"kind", i.name == "memory.md" ? "main" : "daily"},
                                 {"size_bytes", static_cast<unsigned long long>(i.size)}, {"updated_at", i.updated_at},
                                 {"path", (dir / i.name).string()}}));
  return out;
}

core::Result<core::Json> list_memory_entries_cmd(std::optional<bool> include_disabled, std::optional<std::uint32_t> limit,
                                                 std::optional<std::uint32_t> cursor,
                                                 std::optional<std::string> character_id) {
  ZV_CHECK(ensure_memory_store_migrated());
  const bool all = include_disabled.value_or(false);
  // Counted with the same filters as the page below; otherwise the comparison that ends the paging
  // would be wrong.
  ZV_TRY(total, count_memory_entries(all, character_id));
  std::optional<std::int64_t> page;
  // No limit means no page size. 0 is raised to 1 because an empty page would give back its own
  // cursor as next_cursor, and a caller following it would never advance.
  if (limit) page = *limit == 0 ? 1 : std::min<std::int64_t>(*limit, kMaxMemoryPage);
  const std::int64_t offset = cursor.value_or(0);
  ZV_TRY(items, list_memory_entries(all, page, offset, character_id));
  // The offset just past this page. With 25 entries, cursor 10 and limit 10 give 20, which is
  // below 25 and becomes next_cursor; cursor 20 yields 5 items, reaches 25 and gives null. The cap
  // is the largest value the 32-bit cursor parameter can take back.
  const std::int64_t n = offset + static_cast<std::int64_t>(items->size());
  core::Json list = core::Json::array();
  for (const auto& e : *items) list.push(core::Codec<MemoryEntry>::write(e));
  core::Json next = n < *total ? core::Json(static_cast<unsigned long long>(std::min<std::int64_t>(n, 4294967295LL)))
                               : core::Json();
  return core::Json::object({{"items", std::move(list)}, {"next_cursor", std::move(next)},
                             {"total_count", static_cast<unsigned long long>(*total)}});
}

core::Result<MemoryEntry> create_memory_entry_cmd(CreateMemoryEntryRequest req) {
  ZV_CHECK(ensure_memory_store_migrated());
  ZV_TRY(content, normalize_memory_content(req.content));
  // What was sent over the entry's defaults; an absent scope follows the workspace.
  MemoryEntry e;
  // Held apart because e.scope is a plain string and could not show whether a scope was sent.
  const std::optional<std::string> scope = req.fields.take(&MemoryEntry::scope);
  req.fields.apply_to(e);
  if (e.character_id) {
    if (auto role = character::find_character_by_id(*e.character_id); !role)
      return core::fail(fmt::format("聊天对象未找到: {}", *e.character_id));
  }
  e.content = *content;
  // Must follow the content, which is the title's fallback.
  e.title = normalize_memory_title(e.title, e.content);
  e.tags = normalize_memory_tags(req.tags);
  const std::string source(core::utf8_prefix(core::trim(e.source), 24));
  e.source = source.empty() ? "manual" : source;
  e.source_session_id = truncate_chars(e.source_session_id, 128);
  e.workspace_id = truncate_chars(e.workspace_id, 256);
  // Must follow the workspace cut, since the default depends on whether a workspace is left. The
  // next two lines then keep the pair consistent: scope "workspace" without a path ends as
  // "global", and "session" with "/p" loses the path.
  e.scope = normalize_memory_scope(scope, e.workspace_id ? "workspace" : "global");
  if (e.scope == "workspace" && !e.workspace_id) e.scope = "global";
  if (e.scope != "workspace") e.workspace_id.reset();
  e.memory_type = normalize_memory_kind(e.memory_type, "semantic");
  e.salience = clamp01(finite_or(e.salience, 0.6));
  e.confidence = clamp01(finite_or(e.confidence, 0.7));
  const std::string now = memory_now_text();

  // Covers the duplicate search, the count and the save together. Without it, two creates of the
  // same content could both find no duplicate and both add an entry.
  std::lock_guard lock(structured_memory_lock());
  ZV_TRY(dup, find_duplicate_memory_entry(memory_content_key(e.content), e.memory_type, e.scope, e.workspace_id,
                                          e.source_session_id, e.character_id));
  if (*dup) {
    // What is not assigned below stays as stored, such as id, created_at, hit_count and
    // character_id. The title is replaced even when none was sent: it then comes from the new
    // content.
    MemoryEntry d = std::move(**dup);
    d.title = e.title;
    d.content = e.content;
    d.enabled = e.enabled;
    d.source = e.source;
    d.memory_type = e.memory_type;
    d.scope = e.scope;
    d.workspace_id = e.workspace_id;
    d.salience = e.salience;
    d.confidence = e.confidence;
    d.invalidated_at.reset();
    d.updated_at = now;
    if (e.source_session_id) d.source_session_id = e.source_session_id;
    if (!e.tags.empty()) {
      // Stored tags go first: ["style","x"] and ["y"] give ["style","x","y"]. A create without
      // tags leaves the stored ones alone.
      std::vector<std::string> merged = d.tags;
      merged.insert(merged.end(), e.tags.begin(), e.tags.end());
      d.tags = normalize_memory_tags(merged);
    }
    d = normalize_memory_entry(std::move(d));
    ZV_CHECK(save_memory_entry(d));
    return d;
  }
  // Counts disabled entries and those of all roles. It comes after the duplicate branch, so a full
  // store can still refresh an entry it holds.
  ZV_TRY(n, count_memory_entries(true, std::nullopt));
  if (*n >= kMaxMemoryEntries)
    return core::fail(fmt::format("结构化记忆已达上限（{} 条），请先删除不再需要的记忆", kMaxMemoryEntries));
  e.id = core::uuid_v4();
  e.created_at = now;
  e.updated_at = now;
  e = normalize_memory_entry(std::move(e));
  ZV_CHECK(save_memory_entry(e));
  ZV_CHECK(enforce_entry_limit());
  return e;
}

core::Result<MemoryEntry> update_memory_entry_cmd(UpdateMemoryEntryRequest req) {
  ZV_CHECK(ensure_memory_store_migrated());
  ZV_TRY(id, validate_memory_id(req.id));
  std::lock_guard lock(structured_memory_lock());
  ZV_TRY(found, find_memory_entry(*id));
  if (!*found) return core::fail(fmt::format("记忆不存在: {}", *id));
  // Changes go into this local entry and only save_memory_entry stores them, so an early return on
  // bad input leaves the stored entry as it was.
  MemoryEntry e = std::move(**found);
  // Every field sent is normalised here; apply_to sets what needs no care (none today).
  auto& changes = req.changes;
  // Taken before the content, because the content branch must know whether a title was sent.
  const auto title = changes.take(&MemoryEntry::title);
  if (title) e.title = normalize_memory_title(title, e.content);
  if (auto content = changes.take(&MemoryEntry::content)) {
    ZV_TRY(c, normalize_memory_content(*content));
    e.content = *c;
    // A stored title survives a change of content; only a blank one is replaced from the new
    // content.
    if (!title) e.title = normalize_memory_title(e.title, e.content);
  }
  if (auto tags = changes.take(&MemoryEntry::tags)) e.tags = normalize_memory_tags(*tags);
  // Kept for the invalidate step below. The switch and the time move together: on clears
  // invalidated_at, off stamps it.
  const auto enabled = changes.take(&MemoryEntry::enabled);
  if (enabled) {
    e.enabled = *enabled;
    if (*enabled) e.invalidated_at.reset();
    else e.invalidated_at = memory_now_text();
  }
  // An unknown kind falls back to the stored one, not to "semantic" as in create.
  if (auto kind = changes.take(&MemoryEntry::memory_type)) e.memory_type = normalize_memory_kind(kind, e.memory_type);
  if (auto scope = changes.take(&MemoryEntry::scope)) {
    // Dropping the path here is not final: the workspace step runs later, so "global" sent
    // together with "/w" ends as a workspace entry.
    e.scope = normalize_memory_scope(scope, e.scope);
    if (e.scope != "workspace") e.workspace_id.reset();
  }
  // A sent workspace is never null: null reads as not sent.
  if (auto workspace = changes.take(&MemoryEntry::workspace_id)) {
    e.workspace_id = truncate_chars(*workspace, 256);
    if (e.workspace_id) e.scope = "workspace";
  }
  // A workspace entry needs its workspace: one left without it would never be injected.
  if (e.scope == "workspace" && !e.workspace_id) e.scope = "global";
  // A number that is not finite keeps the stored value.
  if (auto salience = changes.take(&MemoryEntry::salience)) e.salience = clamp01(finite_or(salience, e.salience));
  if (auto confidence = changes.take(&MemoryEntry::confidence))
    e.confidence = clamp01(finite_or(confidence, e.confidence));
  changes.apply_to(e);
  // Runs after enabled and so has the last word when true. When false it clears the time, but
  // leaves the switch to enabled if that was sent too.
  if (req.invalidate) {
    if (*req.invalidate) {
      e.enabled = false;
      e.invalidated_at = memory_now_text();
    } else {
      e.invalidated_at.reset();
      if (!enabled) e.enabled = true;
    }
  }
  e.updated_at = memory_now_text();
  e = normalize_memory_entry(std::move(e));
  ZV_CHECK(save_memory_entry(e));
  return e;
}

core::Status delete_memory_entry_cmd(std::string memory_id) {
  if (auto m = ensure_memory_store_migrated(); !m) return m;
  ZV_TRY(id, validate_memory_id(memory_id));
  // Under the same lock as update, so an update that read the entry cannot store it again.
  std::lock_guard lock(structured_memory_lock());
  ZV_TRY(removed, delete_memory_entry(*id));
  if (!*removed) return core::fail(fmt::format("记忆不存在: {}", *id));
  return {};
}

}  // namespace memory
