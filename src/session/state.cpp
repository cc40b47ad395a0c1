// Session folders, ids, timestamps and the state.json record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "session/hooks_internal.hpp"
#include "session/session.hpp"
#include "session/state_internal.hpp"

namespace session {

namespace fs = std::filesystem;

// Turns a session id into folders under the work root, and a session record into state.json and
// back, with the JSON objects the page gets. A write makes the folder, keeps a damaged file aside,
// replaces state.json atomically and then updates the cached list. Reading is lenient: a bad field
// falls back to its default and the rest of the record stands. Lookups go from the staged state to
// the cached list and then to disk, since a staged state is newer than both. Ids become path
// parts, so they must pass the id check before a path is built.
std::filesystem::path sessions_dir() { return core::work_root_dir() / "sessions"; }
std::filesystem::path archive_dir() { return sessions_dir() / "archive"; }
std::filesystem::path workspace_dir() { return core::work_root_dir() / "workspace"; }
// Joins the id as it stands, with no check of its own; the id has to have passed
// is_valid_session_id, or it could name a place outside the sessions folder.
std::filesystem::path session_dir(std::string_view id) { return sessions_dir() / std::string(id); }

// The id becomes one folder name, so dots and slashes are refused, which rules out "../x". The
// limit is 128 bytes, and every byte of a non-ASCII character falls outside the ranges, so such an
// id fails too.
bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string new_session_id() { return core::uuid_v4(); }

// A missing id and a blank one both get a fresh UUID; other text is trimmed and then checked, so "
// abc \t" gives "abc" while "a/b" is an error and is not replaced by a new id.
core::Result<std::string> resolve_session_id(const std::optional<std::string>& id) {
  std::string out;
  if (id) out = std::string(core::trim(*id));
  if (out.empty()) out = new_session_id();
  if (!is_valid_session_id(out)) return core::fail("会话 ID 不合法");
  return out;
}

core::Result<std::filesystem::path> ensure_session_workspace_dir(std::string_view id) {
  if (!is_valid_session_id(id)) return core::fail("会话 ID 不合法");
  fs::path dir = workspace_dir() / std::string(id);
  if (auto r = core::ensure_dir(dir); !r)
    return core::with_context(core::underlying(r.error()), "创建会话工作目录失败 {}: {}", core::path_display_string(dir));
  return dir;
}

// The fraction is kept exactly, in 0, 3, 6 or 9 digits: .120 stays .120, while .1234567 becomes
// .123456700.
std::string timestamp_text(std::chrono::system_clock::time_point t) { return core::rfc3339_utc_exact(t); }

std::string now_timestamp() { return timestamp_text(core::clock().now()); }

// Rounds down, not towards zero, so half a second before 1970 gives -1 and not 0. Text that does
// not parse gives nullopt.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text) {
  auto t = core::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// ---- SessionInfo -----------------------------------------------------------------------------

const core::EnumWords& enum_words(SessionStatus*) {
  // These lower-case words are what state.json holds. session_info_from_text compares against its
  // own copies of them, so a changed or added word has to be changed there as well. The unnamed
  // pointer parameter serves to pick this overload by type.
  static const auto w = core::make_enum_words(
      "SessionStatus", {{0, "active"}, {1, "paused"}, {2, "completed"}, {3, "crashed"}});
  return w;
}

// The page's capitalised words, distinct from the lower-case ones in the file.
std::string_view status_display(SessionStatus s) {
  switch (s) {
    case SessionStatus::Active: return "Active";
    case SessionStatus::Paused: return "Paused";
    case SessionStatus::Completed: return "Completed";
    case SessionStatus::Crashed: return "Crashed";
  }
  // Reached when the value is none of the four, as after a cast from a bad number.
  return "Active";
}

// The order of the fields counts twice: it is the order of keys in the file, and an array is read
// by position, so ["x",1,"at",null,5] sets the completion tokens to 5. An object without one of
// the three required fields fails to parse, and the session is then read as having no compression.
ZV_RECORD(ContextCompression,
          req("summary", &Self::summary),
          req("compressed_up_to_message_index", &Self::compressed_up_to_message_index),
          req("compressed_at", &Self::compressed_at),
          opt("total_compressed_prompt_tokens", &Self::total_compressed_prompt_tokens),
          opt("total_compressed_completion_tokens", &Self::total_compressed_completion_tokens))

ZV_RECORD(SessionInfo,
          req("id", &Self::id),
          req("state", &Self::state),
          opt("created_at", &Self::created_at),
          opt("updated_at", &Self::updated_at),
          opt("project_path", &Self::project_path),
          opt("message_count", &Self::message_count),
          opt("steps", &Self::steps),
          opt("title", &Self::title),
          opt("pid", &Self::pid),
          opt("source", &Self::source),
          opt("source_label", &Self::source_label),
          opt("source_platform", &Self::source_platform),
          opt("source_chat_id", &Self::source_chat_id),
          opt("pinned", &Self::pinned),
          opt("character_id", &Self::character_id),
          opt("context_compression", &Self::context_compression),
          opt("parent_session_id", &Self::parent_session_id),
          opt("fork_at_message_index", &Self::fork_at_message_index),
          opt("child_session_ids", &Self::child_session_ids, core::kOmitIfNone),
          opt("folder_id", &Self::folder_id),
          opt("read_only", &Self::read_only))

std::string serialize_session_info(const SessionInfo& info) { return core::to_json(info).dump_pretty(); }

namespace {

// A value of another type and a blank string both read as none; " t " reads as "t".
std::optional<std::string> lenient_text(const core::Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  auto t = core::trim(v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Takes an unsigned integer or text that spells one. A float such as 2.0, a negative number or a
// value past 32 bits gives none; it is not rounded or clamped.
std::optional<std::uint32_t> lenient_u32(const core::Json* v) {
  if (!v) return std::nullopt;
  if (v->type() == core::Json::Type::UInt) {
    if (v->as_uint() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v->as_uint());
    return std::nullopt;
  }
  if (v->is_string()) {
    std::string_view t = core::trim(v->as_string());
    // from_chars accepts no leading plus sign, so one is dropped by hand: " +12 " is trimmed to
    // "+12" and read as 12.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Parsing into 64 bits lets 4294967296 be read and then refused by the range test. The pointer
    // must have reached the end, so "12x" is refused and not read as 12.
    if (ec != std::errc() || p != t.data() + t.size() || n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}


// Numbers count when they are unsigned and above zero, so 2 is true, while -1 and 1.5 are of other
// types and end in the default. Text is trimmed and lowered first: "Yes " is true, "no" is false.
bool lenient_flag(const core::Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case core::Json::Type::Bool: return v->as_bool();
    case core::Json::Type::UInt: return v->as_uint() > 0;
    case core::Json::Type::String: {
      const std::string t = core::ascii_lower(core::trim(v->as_string()));
      return t == "1" || t == "y" || t == "on" || t == "yes" || t == "true";
    }
    default: return false;
  }
}

}  // namespace

namespace {
SessionInfo session_info_from_text(std::string_view text, std::string_view id);
}  // namespace

// Gives back a record in every case, at worst a bare one with just the id, so a caller cannot tell
// a damaged file from an empty record by the result.
SessionInfo parse_session_info(const std::filesystem::path& path, std::string_view id) {
  SessionInfo info;
  info.id = std::string(id);
  auto text = core::read_store_file(path);
  if (!text) {
    core::log::warn(kTarget, "读取会话状态失败", {{"path", core::path_display_string(path)}, {"error", text.error().message}});
    return info;
  }
  // The read succeeded but there was no text to return: the bare record is given without a
  // warning, unlike the failure above.
  if (!*text) return info;
  return session_info_from_text(**text, id);
}

namespace {

// The id comes from the caller, and an "id" in the text is ignored: {"id":"other"} read for the
// folder "folder" gives "folder". Text that is not a JSON object gives the bare record.
SessionInfo session_info_from_text(std::string_view text, std::string_view id) {
  SessionInfo info;
  info.id = std::string(id);
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return info;
  const core::Json& j = *parsed;
  if (const core::Json* s = j.find("state"); s && s->is_string()) {
    // Case is ignored but spaces are not: "PAUSED" is Paused, while " Paused " matches nothing and
    // leaves the default, Active.
    const std::string w = core::ascii_lower(s->as_string());
    if (w == "completed") info.state = SessionStatus::Completed;
    else if (w == "crashed") info.state = SessionStatus::Crashed;
    else if (w == "paused") info.state = SessionStatus::Paused;
  }
  info.created_at = lenient_text(j.find("created_at"));
  info.updated_at = lenient_text(j.find("updated_at"));
  info.project_path = lenient_text(j.find("project_path"));
  info.title = lenient_text(j.find("title"));
  info.source = lenient_text(j.find("source"));
  info.source_label = lenient_text(j.find("source_label"));
  info.source_platform = lenient_text(j.find("source_platform"));
  info.source_chat_id = lenient_text(j.find("source_chat_id"));
  info.character_id = lenient_text(j.find("character_id"));
  info.parent_session_id = lenient_text(j.find("parent_session_id"));
  info.folder_id = lenient_text(j.find("folder_id"));
  // Zero also stands for "not known" here: the folder readers below take it as a sign to count the
  // lines of messages.jsonl.
  info.message_count = lenient_u32(j.find("message_count")).value_or(0);
  info.steps = lenient_u32(j.find("steps")).value_or(0);
  // Kept optional, without a fallback to 0, so that a missing pid or fork index stays distinct
  // from zero.
  info.pid = lenient_u32(j.find("pid"));
  info.fork_at_message_index = lenient_u32(j.find("fork_at_message_index"));
  info.pinned = lenient_flag(j.find("pinned"));
  info.read_only = lenient_flag(j.find("read_only"));
  // This part is parsed strictly and taken whole or not at all; a failure costs the compression
  // and leaves the other fields as read.
  if (const core::Json* c = j.find("context_compression"); c && !c->is_null()) {
    if (auto cc = core::from_json<ContextCompression>(*c)) info.context_compression = std::move(*cc);
  }
  // An empty list reads as none, and the next write then leaves the key out. One element that is
  // not text drops the whole list: ["a",1] gives none, not ["a"].
  if (const core::Json* c = j.find("child_session_ids"); c && c->is_array() && c->size() > 0) {
    std::vector<std::string> ids;
    bool all_text = true;
    for (const auto& e : c->items()) {
      if (!e.is_string()) {
        all_text = false;
        break;
      }
      ids.push_back(e.as_string());
    }
    if (all_text) info.child_session_ids = std::move(ids);
  }
  return info;
}

}  // namespace

namespace detail {

// Broken means not JSON, or JSON of the wrong outer kind: "[]" is broken where an object is
// wanted. A missing or sound file is success with nothing moved. A failed read or move is returned
// as an error, which stops the caller before it replaces the file.
core::Status move_aside_if_broken_json(const fs::path& path, bool want_object) {
  ZV_TRY(text, core::read_store_file(path));
  if (!*text) return {};
  auto parsed = core::parse_json(**text);
  const bool ok = parsed && (want_object ? parsed->is_object() : parsed->is_array());
  if (ok) return {};
  ZV_TRY(moved, core::move_aside_broken(path));
  core::log::warn(kTarget, "已备份损坏的文件", {{"path", core::path_display_string(path)},
                                                {"backup", core::path_display_string(*moved)}});
  return {};
}

}  // namespace detail

namespace detail {

core::Result<StoreFile> prepare_session_state(const SessionInfo& info) {
  const fs::path dir = session_dir(info.id);
  if (auto r = core::ensure_dir(dir); !r)
    return core::with_context(core::underlying(r.error()), "创建会话目录失败 {}: {}", core::path_display_string(dir));
  const fs::path file = dir / "state.json";
  // Has to come before the write: the atomic replacement would otherwise leave nothing of the
  // damaged file to recover.
  ZV_CHECK(detail::move_aside_if_broken_json(file, true));
  return StoreFile{file, serialize_session_info(info)};
}

}  // namespace detail

core::Status write_session_state(const SessionInfo& info) {
  ZV_TRY(prepared, detail::prepare_session_state(info));
  if (auto r = core::write_file_atomically(prepared->path, prepared->bytes); !r) return r;
  // The cache follows a write that succeeded; after a failure the list goes on showing the earlier
  // record.
  update_cached_session(info);
  return {};
}

// The staged state is looked up when the task runs, not when it is posted, so the task writes what
// is staged by then, or nothing if the staging is gone. The id is copied into the task because the
// caller's view may end before it runs. A failure has no caller to go to and is logged.
void post_staged_state_write(std::string_view id) {
  post_session_write(id, [id = std::string(id)] {
    auto staged = detail::staged_session_state(id);
    if (!staged) return;
    if (auto r = write_session_state(*staged); !r)
      core::log::warn(kTarget, "写入会话状态失败", {{"session_id", id}, {"error", r.error().message}});
  });
}

namespace detail {

std::optional<SessionInfo> read_session_from_disk(std::string_view id) {
  const fs::path dir = session_dir(id);
  std::error_code ec;
  // Links are not followed, so a link to a folder is no session here; a missing path gives none
  // without throwing.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
  const fs::path state = dir / "state.json";
  const fs::path messages = dir / "messages.jsonl";
  // A link named state.json counts as present even when its target is gone; it is then read
  // through parse_session_info, which yields at least the bare record.
  const bool has_state = fs::exists(fs::symlink_status(state, ec));
  const bool has_messages = fs::exists(fs::symlink_status(messages, ec));
  if (!has_state && !has_messages) return std::nullopt;
  SessionInfo info;
  if (has_state) {
    info = parse_session_info(state, id);
    if (info.message_count == 0 && has_messages) info.message_count = count_nonblank_lines(messages);
  } else {
    info.id = std::string(id);
    info.message_count = count_nonblank_lines(messages);
  }
  return info;
}

// The record is reset and given its id before anything is read, so it has been overwritten even
// when the result is false.
bool read_session_in_folder(int sessions_fd, std::string_view id, SessionInfo& info) {
  // As read_session_from_disk, relative to the open sessions folder and in as few calls as the
  // common folder needs: state.json opened and read once. Only a folder without a readable
  // state.json looks further.
  const std::string name(id);
  auto has = [&](const char* file) {
    struct stat st{};
    return ::fstatat(sessions_fd, (name + "/" + file).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  auto count_log = [&] { return count_nonblank_lines(session_dir(id) / "messages.jsonl"); };
  info = SessionInfo{};
  info.id = name;
  if (core::UniqueFd fd(::openat(sessions_fd, (name + "/state.json").c_str(), O_RDONLY | O_CLOEXEC)); fd) {
    // A regular file's short read is its end: one read for the usual small file.
    std::string text;
    char buf[16384];
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      // A signal can interrupt the read before any bytes arrive; that is no failure and the read
      // is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // A file of exactly 16384 bytes fills the buffer, so a second read is made, returns 0 and
      // ends the loop above.
      if (static_cast<std::size_t>(n) < sizeof buf) break;
    }
    fd.reset();
    // After a failed read the partial text is dropped and the file is read again by path, which
    // logs a warning if it fails there too.
    info = failed ? parse_session_info(session_dir(id) / "state.json", id) : session_info_from_text(text, id);
    if (info.message_count == 0 && has("messages.jsonl")) info.message_count = count_log();
    return true;
  }
  // Saved at once, because the fstatat calls below may overwrite errno with their own result.
  const int err = errno;
  struct stat st{};
  if (::fstatat(sessions_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  // An error such as EACCES means something is there that could not be opened, so it counts as a
  // state file and the read below reports it. ENOENT is unclear, being given for a missing file
  // and for a dangling link alike, and the check without following links tells them apart.
  const bool has_state = (err != ENOENT && err != ENOTDIR) || has("state.json");  // a link to nowhere still counts
  const bool has_messages = has("messages.jsonl");
  if (!has_state && !has_messages) return false;
  if (has_state) {
    info = parse_session_info(session_dir(id) / "state.json", id);  // the usual read, with its report
    if (info.message_count == 0 && has_messages) info.message_count = count_log();
  } else {
    info.message_count = count_log();
  }
  return true;
}

}  // namespace detail

// The staged state comes first because state.json and the cached list may still hold the older
// one. An id the cached list lacks is still looked for on disk, so a folder the list has not
// picked up is found.
std::optional<SessionInfo> find_session_entry(std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  if (auto staged = detail::staged_session_state(id)) return staged;
  if (auto list = cached_session_list()) {
    for (const auto& s : *list)
      if (s.id == id) return s;
  }
  return detail::read_session_from_disk(id);
}

// Repeated calls are harmless: a session that exists is returned as found and its file is not
// rewritten. The prefix takes 8 of the 128 characters an id may have, so a role id of 120
// characters fits and one of 121 is refused.
core::Result<SessionInfo> ensure_default_session(std::string_view character_id) {
  ZV_CHECK(detail::check_character_id(character_id));
  const std::string id = fmt::format("default_{}", character_id);
  if (!is_valid_session_id(id)) return core::fail(fmt::format("无效的默认会话 ID: {}", id));
  if (auto found = find_session_entry(id)) return *found;
  // The write below would make the folder too; making it here gives a failure its own message
  // about the default session.
  if (auto r = core::ensure_dir(session_dir(id)); !r)
    return core::with_context(core::underlying(r.error()), "创建默认会话目录失败: {}");
  // Taken once, so created_at and updated_at are the same in a new session.
  const std::string now = now_timestamp();
  SessionInfo info;
  info.id = id;
  info.created_at = now;
  info.updated_at = now;
  // The role store is not reachable from here yet; the role's own title is set by whoever
  // knows the role, and the fallback title names the role id.
  info.title = fmt::format("默认会话 ({})", character_id);
  // There may be no hook installed, and the hook may know no title for this role; in both cases
  // the fallback title stays.
  if (auto lookup = detail::character_title_hook()) {
    if (auto t = lookup(character_id)) info.title = *t;
  }
  info.character_id = std::string(character_id);
  info.pinned = true;
  ZV_CHECK(write_session_state(info));
  return info;
}

// ---- page forms ------------------------------------------------------------------------------

namespace {

// Missing text becomes a default Json value, so the key is set in the object either way.
core::Json opt_text(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); }

void put_common_head(core::Json& o, const SessionInfo& info) {
  o.set("id", info.id);
  o.set("state", std::string(status_display(info.state)));
  o.set("created_at", opt_text(info.created_at));
  o.set("updated_at", opt_text(info.updated_at));
  o.set("project_path", opt_text(info.project_path));
  o.set("message_count", info.message_count);
  o.set("steps", info.steps);
  o.set("title", opt_text(info.title));
}

// Where the session came from, its pin and its role: the same keys in the list and the detail.
void put_source_and_role(core::Json& o, const SessionInfo& info) {
  o.set("source", opt_text(info.source));
  o.set("source_label", opt_text(info.source_label));
  o.set("source_platform", opt_text(info.source_platform));
  o.set("source_chat_id", opt_text(info.source_chat_id));
  o.set("pinned", info.pinned);
  o.set("character_id", opt_text(info.character_id));
}

// Unlike the keys of the head, the first four are left out when unset, so the page has to allow
// for their absence; read_only is set in every case.
void put_fork_tail(core::Json& o, const SessionInfo& info) {
  if (info.parent_session_id) o.set("parent_session_id", *info.parent_session_id);
  if (info.fork_at_message_index) o.set("fork_at_message_index", *info.fork_at_message_index);
  if (info.child_session_ids) o.set("child_session_ids", core::to_json(*info.child_session_ids));
  if (info.folder_id) o.set("folder_id", *info.folder_id);
  o.set("read_only", info.read_only);
}

}  // namespace

// The list's form leaves out the pid and the context compression, which the detail adds.
core::Json session_list_item(const SessionInfo& info) {
  core::Json o = core::Json::object();
  put_common_head(o, info);
  put_source_and_role(o, info);
  put_fork_tail(o, info);
  return o;
}

// Here pid is present even when unset, while context_compression appears just when there is one.
core::Json session_detail_info(const SessionInfo& info) {
  core::Json o = core::Json::object();
  put_common_head(o, info);
  o.set("pid", info.pid ? core::Json(*info.pid) : core::Json());
  put_source_and_role(o, info);
  if (info.context_compression) o.set("context_compression", core::to_json(*info.context_compression));
  put_fork_tail(o, info);
  return o;
}

}  // namespace session
