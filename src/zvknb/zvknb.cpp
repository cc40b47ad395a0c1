/*
 * Turns a stored session into a JSON notebook and writes it to a new file. The command passes its
 * request to export_session_zvknb, which has build_zvknb_notebook collect the session's metadata
 * and turn its messages into cells, and then settles the target path. A path given by the caller
 * must pass the file access check and must not exist yet; without one, a name is derived from the
 * title and numbered until it is free. The file is created exclusively, so an existing one is not
 * overwritten, and its path is returned.
 */
#include "zvknb/zvknb.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"
#include "session/session.hpp"

namespace zvknb {

namespace fs = std::filesystem;

namespace {

// An object written with its keys in ascending byte order.
core::Json ordered(std::map<std::string, core::Json> m) {
  core::JsonObject o;
  for (auto& [k, v] : m) o.emplace_back(k, std::move(v));
  return core::Json(std::move(o));
}

// Text passes unchanged and null becomes empty. Other content is written out as JSON, so a list of
// parts still ends up in the cell as readable text.
std::string text_of(const core::Json& content) {
  if (content.is_string()) return content.as_string();
  if (content.is_null()) return {};
  return content.dump();
}

// Takes a null pointer or a value that is not an object, so callers can pass on the result of a
// failed lookup. A missing key, a key of another type and an empty string look the same to the
// caller.
std::string str_or_empty(const core::Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return {};
  const core::Json* v = obj->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Optional parts are left out instead of being written as null. Empty metadata is dropped too, so
// callers may pass the result of copy_keys without checking whether it found anything.
core::Json cell(std::string type, std::string id, const std::optional<std::string>& ts,
                std::optional<core::Json> metadata, core::Json content) {
  core::Json c = core::Json::object();
  c.set("cell_type", std::move(type));
  c.set("cell_id", std::move(id));
  if (ts) c.set("timestamp", *ts);
  if (metadata && metadata->size() > 0) c.set("metadata", std::move(*metadata));
  c.set("content", std::move(content));
  return c;
}

// Copies the listed extra fields that the message has, with their values unchanged; absent ones
// leave no key.
core::Json copy_keys(const session::SessionMessage& m, std::initializer_list<const char*> keys) {
  std::map<std::string, core::Json> out;
  for (const char* k : keys)
    if (auto it = m.extra.find(k); it != m.extra.end()) out.emplace(k, it->second);
  return ordered(std::move(out));
}

void segment_cells(const session::SessionMessage& m, const std::string& msg_id, const core::JsonArray& segments,
                   core::JsonArray& cells) {
  // Counts the cells made, not the segments read, and runs across all kinds. In msg-4, a text, a
  // tool call with a result, an empty text and another text give msg-4-text-0, msg-4-tc-1,
  // msg-4-tr-2 and msg-4-text-3.
  std::size_t k = 0;
  for (const auto& seg : segments) {
    if (!seg.is_object()) continue;
    const core::Json* type_v = seg.find("type");
    // A segment without a usable type is taken as text. A type that is neither text nor tool-call
    // matches no branch below and gives no cell.
    const std::string type = type_v && type_v->is_string() ? type_v->as_string() : "text";
    if (type == "tool-call") {
      const core::Json* tc = seg.find("toolCall");
      if (!tc) continue;
      // A toolCall that is present but not an object still gives a cell, with empty strings in its
      // fields; only a missing one is skipped.
      const core::Json* obj = tc->is_object() ? tc : nullptr;
      const std::string call_id = str_or_empty(obj, "callId");
      const core::Json* ra = obj ? obj->find("requiresApproval") : nullptr;
      // Only a real JSON true counts as approval required; a missing value or the string "true"
      // gives false.
      std::map<std::string, core::Json> meta{{"requires_approval", ra && ra->is_bool() && ra->as_bool()},
                                             {"status", str_or_empty(obj, "status")}};
      // Copied with whatever type it has, and left out when absent, unlike the status, which falls
      // back to an empty string.
      if (const core::Json* rr = obj ? obj->find("rejectedReason") : nullptr) meta.emplace("rejected_reason", *rr);
      cells.push_back(cell("tool_call", fmt::format("{}-tc-{}", msg_id, k), m.timestamp, ordered(std::move(meta)),
                           ordered({{"arguments", str_or_empty(obj, "arguments")},
                                    {"call_id", call_id},
                                    {"name", str_or_empty(obj, "name")}})));
      ++k;
      // The result becomes a cell of its own, tied to the call by the same call_id. A result that
      // is not an object still gives one, with empty output, a null error and success false.
      if (const core::Json* result = obj ? obj->find("result") : nullptr) {
        const core::Json* ro = result->is_object() ? result : nullptr;
        const core::Json* success = ro ? ro->find("success") : nullptr;
        const core::Json* error = ro ? ro->find("error") : nullptr;
        cells.push_back(cell("tool_result", fmt::format("{}-tr-{}", msg_id, k), m.timestamp, std::nullopt,
                             ordered({{"call_id", call_id},
                                      {"error", error && error->is_string() ? core::Json(error->as_string()) : core::Json()},
                                      {"output", str_or_empty(ro, "output")},
                                      {"success", success && success->is_bool() && success->as_bool()}})));
        ++k;
      }
    } else if (type == "text") {
      const core::Json* c = seg.find("content");
      if (!c || !c->is_string() || c->as_string().empty()) continue;
      cells.push_back(cell("assistant", fmt::format("{}-text-{}", msg_id, k), m.timestamp, std::nullopt, *c));
      ++k;
    }
  }
}

// Both markers are 17 bytes long in UTF-8: five Chinese characters of three bytes plus two
// brackets, and 17 ASCII characters. The text may end right after the marker.
bool is_context_summary(const std::string& text) {
  return text.size() >= 17 && (text.starts_with("[上下文摘要]") || text.starts_with("[Context Summary]"));
}

// Looks at the name itself without following a link, so a dangling symbolic link counts as taken.
// A lookup error reads as "not there", and the exclusive open then decides.
bool lexists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// An unknown session is an error, but messages that cannot be loaded are not: the notebook then
// has its metadata and an empty cell list.
core::Result<core::Json> build_zvknb_notebook(std::string_view session_id) {
  auto info = session::find_session_entry(session_id);
  if (!info) return core::fail(fmt::format("会话不存在: {}", session_id));
  core::Json meta = core::Json::object();
  meta.set("session_id", info->id);
  // Absent values leave their key out, so a reader has to expect missing keys and not nulls.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) meta.set(key, *v);
  };
  put("title", info->title);
  put("character_id", info->character_id);
  put("created_at", info->created_at);
  put("updated_at", info->updated_at);
  put("source", info->source);
  put("source_label", info->source_label);
  put("source_platform", info->source_platform);
  put("source_chat_id", info->source_chat_id);
  meta.set("message_count", info->message_count);
  if (const auto& cc = info->context_compression) {
    meta.set("context_compression", core::Json::object({{"summary", cc->summary},
                                                        {"compressed_up_to_message_index", cc->compressed_up_to_message_index},
                                                        {"compressed_at", cc->compressed_at}}));
  }
  put("project_path", info->project_path);
  put("parent_session_id", info->parent_session_id);
  if (info->fork_at_message_index) meta.set("fork_at_message_index", *info->fork_at_message_index);

  core::JsonArray cells;
  const auto messages = session::load_session_messages_or_empty(session_id);
  for (std::size_t n = 0; n < messages.size(); ++n) {
    const auto& m = messages[n];
    // Numbered by position in the loaded messages, starting at msg-0. Cells made from segments put
    // their own suffix behind this id.
    const std::string id = fmt::format("msg-{}", n);
    const std::string text = text_of(m.content);
    if (m.role == "system") {
      std::optional<core::Json> md;
      if (is_context_summary(text)) md = ordered({{"system_type", "compression_summary"}});
      cells.push_back(cell("system", id, m.timestamp, md, text));
    } else if (m.role == "user") {
      cells.push_back(cell("user", id, m.timestamp,
                           copy_keys(m, {"attachments", "source_event_id", "source_message_id"}), text));
    } else if (m.role == "assistant") {
      auto seg = m.extra.find("segments");
      // When segments exist they replace the message's content, which may hold the same text in
      // one piece.
      if (seg != m.extra.end() && seg->second.is_array()) {
        const std::size_t before = cells.size();
        segment_cells(m, id, seg->second.items(), cells);
        // No segment gave a cell, for example because all were empty texts. The plain content is
        // used so that the message does not vanish from the notebook.
        if (cells.size() == before) cells.push_back(cell("assistant", id, m.timestamp, std::nullopt, text));
      } else {
        cells.push_back(cell("assistant", id, m.timestamp,
                             copy_keys(m, {"model", "usage_completion_tokens", "usage_prompt_tokens"}), text));
      }
    } else {
      // Any other role becomes the cell type as it stands.
      cells.push_back(cell(m.role, id, m.timestamp, std::nullopt, text));
    }
  }
  return core::Json::object({{"zvknb_version", "1.0"}, {"metadata", std::move(meta)}, {"cells", core::Json(std::move(cells))}});
}

// Keeps letters, digits and hyphens of any script and turns the rest into underscores, path
// separators included. The title "Plan v1.2" with the id "abcdef123456" gives
// "Plan_v1_2_abcdef12.zvknb"; without a title the name begins with "session".
std::string default_file_name(const std::optional<std::string>& title, std::string_view session_id) {
  std::string first;
  if (!title) {
    first = "session";
  } else {
    const std::string& t = *title;
    for (int32_t i = 0; i < static_cast<int32_t>(t.size());) {
      const int32_t start = i;
      UChar32 c = 0;
      // Moves i past a whole character, or past an ill-formed sequence with c negative. Such a
      // sequence becomes a single underscore.
      U8_NEXT(t.data(), i, static_cast<int32_t>(t.size()), c);
      const int8_t type = c < 0 ? 0 : u_charType(c);
      const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      if (c >= 0 && (c == '-' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || numeric))
        first.append(t, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      else first.push_back('_');
    }
  }
  // The part of the id tells apart sessions with equal titles; an id shorter than eight bytes is
  // used whole.
  return fmt::format("{}_{}.zvknb", first, session_id.substr(0, 8));
}

std::filesystem::path default_export_dir() {
  // An empty variable counts as unset. A set one is taken without checking that the folder exists,
  // so a wrong value shows up when the file is opened.
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x) return fs::path(x);
  const fs::path downloads = core::home_dir() / "Downloads";
  std::error_code ec;
  if (fs::is_directory(downloads, ec)) return downloads;
  return core::home_dir();
}

namespace {

// The user's download folder when it really exists and lies outside the data folder: the one
// place a chosen path needs no grant, being where exports go by default.
std::optional<fs::path> exempt_download_dir() {
  std::optional<fs::path> dir;
  std::error_code ec;
  // If the variable is set but names no folder, there is no fallback to Downloads and so no
  // exemption.
  if (const char* x = std::getenv("XDG_DOWNLOAD_DIR"); x && *x) {
    if (fs::is_directory(x, ec)) dir = fs::path(x);
  } else if (fs::is_directory(core::home_dir() / "Downloads", ec)) {
    dir = core::home_dir() / "Downloads";
  }
  if (!dir) return std::nullopt;
  auto canon = file_manager::canonicalize_path_or_ancestor(*dir);
  if (!canon) return std::nullopt;
  auto data = file_manager::canonicalize_path_or_ancestor(core::data_dir());
  // Checked in both directions: a download folder inside the data folder is ruled out, and so is
  // one that contains it, since the exemption would then cover the data as well.
  if (!data || file_manager::path_within_roots(*canon, {*data}) || file_manager::path_within_roots(*data, {*canon}))
    return std::nullopt;
  return *canon;
}

}  // namespace

core::Result<std::string> export_session_zvknb(std::string_view session_id, const std::optional<std::string>& output_path) {
  ZV_TRY(notebook, build_zvknb_notebook(session_id));
  const std::string bytes = notebook->dump_pretty();
  auto write_fail = [](const std::string& why) { return core::fail(fmt::format("写入 .zvknb 失败: {}", why)); };

  // A failure here is reported only in the branch that needs the default folder, so it does not
  // block an export to a chosen path.
  auto default_dir = file_manager::canonicalize_path_or_ancestor(default_export_dir());
  fs::path target;
  if (output_path) {
    // The checks and the open below all use this resolved path, so the file written is at the path
    // that was judged.
    auto canon = file_manager::canonicalize_path_or_ancestor(fs::path(*output_path));
    if (!canon) return write_fail(canon.error().message);
    auto decision = file_manager::check_path_access(*canon);
    if (!decision) return write_fail(decision.error().message);
    const auto downloads = exempt_download_dir();
    const bool in_default = downloads && file_manager::path_within_roots(*canon, {*downloads});
    // A denial stands even inside the download folder; the exemption replaces a missing
    // confirmation and nothing more.
    if (decision->kind == file_manager::FileAccessDecision::Kind::Denied) return write_fail(decision->message);
    if (decision->kind == file_manager::FileAccessDecision::Kind::NeedsConfirmation && !in_default) {
      // This call ends without writing whatever the answer is. The error text of
      // require_path_access is passed on if there is one.
      auto r = file_manager::require_path_access(*canon);
      return write_fail(r ? std::string("未授权") : r.error().message);
    }
    // A chosen name that is taken is an error; numbering is for derived names.
    if (lexists(*canon)) return write_fail(fmt::format("文件已存在: {}", core::path_display_string(*canon)));
    target = *canon;
  } else {
    if (!default_dir) return write_fail(default_dir.error().message);
    auto title = session::find_session_entry(session_id);
    const std::string name = default_file_name(title ? title->title : std::nullopt, session_id);
    target = *default_dir / name;
    // Six is the length of ".zvknb", so the number goes before the extension: "a.zvknb", then "a
    // (1).zvknb", "a (2).zvknb". If all names up to 9999 are taken, the last one is kept and the
    // exclusive open fails on it.
    const std::string stem = name.substr(0, name.size() - 6);
    for (int n = 1; lexists(target) && n <= 9999; ++n) target = *default_dir / fmt::format("{} ({}).zvknb", stem, n);
  }
  // O_EXCL: a file that appeared meanwhile is not replaced either.
  core::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return write_fail(core::errno_text(errno));
  std::size_t done = 0;
  // A write may take fewer bytes than asked. If 4096 of 10000 go out first, the next call starts
  // at offset 4096 with 5904 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    // Interrupted by a signal before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return write_fail(core::errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // The file system may report a failed write-back only at the close.
  if (fd.reset() != 0) return write_fail(core::errno_text(errno));
  return core::path_display_string(target);
}

// A request without session_id is not valid; leaving out output_path selects the default folder
// and a derived name.
ZV_RECORD(ExportZvknbRequest, req("session_id", &Self::session_id), opt("output_path", &Self::output_path))

core::Result<core::Json> export_session_zvknb_cmd(const ExportZvknbRequest& req) {
  ZV_TRY(path, export_session_zvknb(req.session_id, req.output_path));
  return core::Json::object({{"path", *path}});
}

}  // namespace zvknb
