// write_file, update_file, update_file_by_range and the tree operations.

#include "agent/fs_write_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <chrono>
#include <system_error>

#include "agent/file_places.hpp"
#include "agent/fs_read_tools.hpp"
#include "file_manager/checked_dirs.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/files.hpp"
#include "file_manager/reached.hpp"

namespace agent {

namespace fs = std::filesystem;
using file_manager::DirFd;
using file_manager::LastLink;
using file_manager::open_checked_dir;
using Access = file_manager::RuntimeRootAccess;

// The JSON shapes of the two edit tools. Only replace_all may be left out; a missing required
// field makes the decoding fail before a file is touched.
ZV_RECORD(UpdateFileEditInput, req("old_text", &Self::old_text), req("new_text", &Self::new_text),
          opt("replace_all", &Self::replace_all))
ZV_RECORD(UpdateFileByRangeInput, req("path", &Self::path), req("start_line", &Self::start_line),
          req("end_line", &Self::end_line), req("new_text", &Self::new_text))

namespace {

// Looks at the entry itself, so a link whose target is gone still exists here. A path that cannot
// be examined for another reason also gives false.
bool lexists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// What a whole-file edit reads at most: the text is held, normalised and rebuilt in memory.
constexpr std::uint64_t kEditReadLimit = 64ull << 20;

// Non-overlapping hits, left to right.
std::vector<std::size_t> find_hits(std::string_view text, std::string_view needle) {
  // Searching goes on after the whole hit, so "aa" in "aaa" is found once, at 0. The needle must
  // not be empty: the search would then find the same position forever. apply_text_edits refuses
  // an empty old_text for that reason.
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    out.push_back(at);
  return out;
}

// Replaces the first `count` hits and copies the text between them unchanged. The hits must be
// ascending, must not overlap, and must be at least `count` in number, as find_hits returns them.
// With "abcabc", needle "b", replacement "XY" and count 1 the result is "aXYcabc".
std::string replace_hits(std::string_view text, std::string_view needle, std::string_view with,
                         const std::vector<std::size_t>& hits, std::size_t count) {
  std::string out;
  // An upper bound that ignores the bytes taken out, so the appends below need no further
  // allocation.
  out.reserve(text.size() + count * with.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < count; ++i) {
    out.append(text.substr(from, hits[i] - from));
    out.append(with);
    from = hits[i] + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

// Curly single and double quotes read as straight ones. `offsets`, when given, receives for
// every byte position of the result that starts a character (and for its end) the byte offset
// in `text` of the character it came from.
std::string normalize_quotes(std::string_view text, std::vector<std::size_t>* offsets) {
  // A curly-quoted letter a takes 3 + 1 + 3 = 7 bytes and becomes 3 bytes, with offsets 0, 3, 4
  // and a final 7. apply_text_edits uses them to turn a hit in the normalised text back into a
  // range of the real text.
  std::string out;
  out.reserve(text.size());
  if (offsets) offsets->clear();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0xF0) len = 4;
    else if (b >= 0xE0) len = 3;
    else if (b >= 0xC0) len = 2;
    // A character cut off at the end of the text is shortened to the bytes that are there.
    len = std::min(len, text.size() - i);
    const std::string_view ch = text.substr(i, len);
    std::string_view repl = ch;
    if (ch == "\u2018" || ch == "\u2019") repl = "'";
    else if (ch == "\u201C" || ch == "\u201D") repl = "\"";
    // Grows the table by as many places as the character adds to the result, all set to where the
    // character began. Must run before the append, since it counts from the old size of `out`.
    if (offsets) offsets->resize(out.size() + repl.size(), i);
    out.append(repl);
    i += len;
  }
  // The entry for the end lets a hit that reaches the end of the text be mapped back like others.
  if (offsets) offsets->push_back(text.size());
  return out;
}

std::string preview(std::string_view old_text) {
  // Keeps the error text short. The limit is in bytes, and the cut respects character boundaries.
  if (old_text.size() <= 60) return std::string(old_text);
  return std::string(core::utf8_cut(old_text, 60)) + "...";
}

// A path of a call reached through descriptors as the gate reached it (file_places.hpp), with
// the directory policy applied to where it leads.
struct ReachedArg {
  // What the access decision and the confirmation work with: the path as named, and the place it
  // led to. `at` holds the opened folder and the entry name that the later system calls use, so
  // the path text is not walked again for the change.
  FilePath path;
  file_manager::ReachedPath at;
};

// Reaches first and judges second: the decision is made on the place actually arrived at, not on
// the text of the call. `last` chooses whether a link at the end is followed or taken as the entry
// itself. Either failure returns its error, and nothing has been changed by then.
core::Result<ReachedArg> reach_allowed(const fs::path& resolved, LastLink last, const ToolExecutionContext& ctx) {
  ZV_TRY(at, file_manager::reach_path(resolved, last));
  const fs::path place = at->place();
  ZV_CHECK(decide_tool_path_access(place, ctx, Access::Write));
  return ReachedArg{FilePath{resolved.lexically_normal(), place}, std::move(*at)};
}

bool entry_exists(const file_manager::ReachedPath& at, struct stat& st) {
  // Parts still missing from the path mean that the entry cannot exist yet. An empty name means
  // that the path came out at the opened folder itself, so the descriptor is examined. Otherwise
  // the entry is looked up in that folder without following a link. `st` is meaningful only when
  // the result is true.
  if (!at.missing.empty()) return false;
  if (at.name.empty()) return ::fstat(at.holder.get(), &st) == 0;
  return ::fstatat(at.holder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Just before the change: the folders reached still lie where they were judged.
core::Status still_in_place(const file_manager::ReachedPath& at, const fs::path& shown) {
  // The checks and the confirmation lie between reaching a folder and changing it, and the folder
  // could be moved meanwhile. The descriptor would then still work but point to another place than
  // the one judged, hence this last comparison.
  return file_manager::still_at(at.holder, at.holder_path, shown);
}

// The file to edit, reached and read whole as UTF-8 text.
struct EditedFile {
  // Keeps the opened folder together with the text, so write_back puts the result in the folder
  // the text was read from.
  ReachedArg file;
  std::string text;
};

// Shared first half of both edit tools: reach and judge the path, demand an existing regular file
// within the size limit, then read it whole. Nothing is written here, and the confirmation comes
// later in write_back.
core::Result<EditedFile> read_text_for_edit(const fs::path& resolved, const ToolExecutionContext& ctx) {
  ZV_TRY(file, reach_allowed(resolved, LastLink::Follow, ctx));
  struct stat st{};
  if (!entry_exists(file->at, st)) return core::fail(fmt::format("文件不存在: {}", core::path_display_string(resolved)));
  if (!S_ISREG(st.st_mode)) return core::fail(fmt::format("目标不是文件: {}", core::path_display_string(resolved)));
  if (static_cast<std::uint64_t>(st.st_size) > kEditReadLimit)
    return core::fail(fmt::format("读取文件失败（仅支持 UTF-8 文本）: 文件过大（{}），最多 64 MB",
                                  format_file_size(static_cast<std::uint64_t>(st.st_size))));
  // The path was already followed to its end, so a link found at this name now was put there
  // later; O_NOFOLLOW makes the open fail on it.
  core::UniqueFd f(::openat(file->at.holder.get(), file->at.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.get() < 0) return core::fail(fmt::format("读取文件失败（仅支持 UTF-8 文本）: {}", core::errno_text(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is repeated and is no error.
      if (errno == EINTR) continue;
      return core::fail(fmt::format("读取文件失败（仅支持 UTF-8 文本）: {}", core::errno_text(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, not on each chunk, because a character may be split between two
  // reads.
  if (!core::is_valid_utf8(text)) return core::fail("读取文件失败（仅支持 UTF-8 文本）: stream did not contain valid UTF-8");
  return EditedFile{std::move(*file), std::move(text)};
}

// Places whose removal (or move) would take away a root of the policy, the data folder, the
// home folder or the whole tree: the allowed roots themselves, and any folder that holds a
// protected root, the data folder, the home folder or `/`.
core::Status refuse_root_removal(const fs::path& entry) {
  // The roots are compared in two ways. With an allowed root /w, taking /w itself is refused while
  // /w/a passes. With a protected root /w/p/q, taking /w/p is refused too, because q would go with
  // it.
  auto canon = [](const fs::path& p) {
    // A path that cannot be made canonical is compared as it was given.
    auto c = file_manager::canonicalize_path_or_ancestor(p);
    return c ? *c : p;
  };
  std::vector<fs::path> itself = file_manager::add_builtin_allowed_roots();
  std::vector<fs::path> held = file_manager::builtin_protected_roots();
  // When the configured roots cannot be loaded, the comparison uses the built-in ones alone.
  if (auto roots = file_manager::load_effective_file_roots()) {
    for (const auto& p : roots->allowed) itself.push_back(p);
    for (const auto& p : roots->runtime_allowed) itself.push_back(p);
    for (const auto& p : roots->protected_roots) held.push_back(p);
  }
  for (const fs::path& p : {canon(core::data_dir()), canon(core::home_dir()), fs::path("/")}) held.push_back(p);
  bool refused = false;
  for (const auto& r : itself) refused = refused || file_manager::paths_equal(entry, r);
  // The arguments are turned round on purpose: the question is whether the root lies within the
  // entry, so the entry plays the part of the root.
  for (const auto& r : held) refused = refused || file_manager::path_within_roots(r, {entry});
  if (refused) return core::fail(fmt::format("禁止删除或移动授权根目录、受保护目录、数据目录、用户主目录或根目录: {}", core::path_display_string(entry)));
  return {};
}

}  // namespace

namespace {

// A call the turn has given up on (cancelled, or past a sub-agent's time limit) must not change
// anything: each tool asks just before its first write.
std::optional<ToolResult> given_up(const ToolExecutionContext& ctx) {
  // An empty result means go on; a filled one is the answer the tool returns at once.
  if (!is_cancelled(ctx.cancel_flag)) return std::nullopt;
  return tool_result_failure("工具已取消，未做任何修改");
}

}  // namespace

namespace {

// Replaces the entry `name` of the opened folder: a temporary file beside it, then a rename, both
// relative to the folder's descriptor, so the file lands in the folder that was checked. A new
// file is made with `mode` (before the umask); one that existed keeps its own.
core::Status replace_file_in(const DirFd& dir, const std::string& name, std::string_view bytes, mode_t mode) {
  // The order matters: examine the old entry, fill a temporary file, copy owner and mode, flush,
  // and rename last. Until the rename the old content stays in place, and a failure after the
  // temporary file is made removes that file again.
  struct stat st{};
  const bool existed = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // The entry is examined without following it, so a link, a device or a pipe is refused here and
  // not replaced by a regular file.
  if (existed && !S_ISREG(st.st_mode)) return core::fail(S_ISDIR(st.st_mode) ? "Is a directory (os error 21)" : "目标不是普通文件");
  // Replacing by rename needs only the folder's permission: a file we may not write stays as it is.
  if (existed && ::faccessat(dir.get(), name.c_str(), W_OK, 0) != 0) return core::fail(core::errno_text(errno));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The name starts with a dot and joins the target's name, the process id and the time in
  // nanoseconds. If it exists all the same, O_EXCL makes the open fail, and no other file is
  // overwritten.
  const std::string tmp = fmt::format(".{}.{}.{}.tmp", name, ::getpid(), nanos);
  core::UniqueFd f(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (f.get() < 0) return core::fail(core::errno_text(errno));
  // Use only once the temporary file has been created: before that, the name could belong to
  // somebody else's file.
  auto fail_and_clean = [&](std::string why) {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return core::fail(std::move(why));
  };
  if (existed) {
    if (::fchown(f.get(), st.st_uid, st.st_gid) != 0) {
      // only root may give a file away; the new content is then ours
    }
    // Comes after the change of owner, because fchown can clear the set-id bits. fchmod ignores
    // the umask, so the old permission bits return exactly; the mask drops the file type bits from
    // st_mode.
    if (::fchmod(f.get(), st.st_mode & 07777) != 0) return fail_and_clean(core::errno_text(errno));
  }
  if (auto r = core::write_all(f.get(), bytes); !r) return fail_and_clean(r.error().message);
  // Flushed before the rename, so that after a crash the name does not point to content that never
  // reached the disk.
  if (::fsync(f.get()) != 0) return fail_and_clean(core::errno_text(errno));
  // Both names are in the same folder, so the rename replaces the old file in one step: a reader
  // sees the old content or the new, not a mixture.
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return fail_and_clean(core::errno_text(errno));
  ::fsync(dir.get());
  return {};
}

}  // namespace

// The same replacement for a plain path. It receives no tool context, so it asks for no
// confirmation and does not look at cancellation; a caller that needs those must see to them
// first.
core::Status replace_file_content(const fs::path& path, std::string_view bytes) {
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  ZV_TRY(dir, open_checked_dir(absolute.parent_path(), false));
  return replace_file_in(*dir, absolute.filename().string(), bytes, file_manager::new_file_mode(absolute));
}

// Edits run in order, each on the result of the one before. From "a b", replacing a with b gives
// "b b"; a second edit of b to c then needs replace_all and gives "c c", with counts 1 and 2. The
// work is done on a copy, so one failing edit discards them all.
core::Result<TextEditOutcome> apply_text_edits(std::string_view original, const std::vector<UpdateFileEditInput>& edits) {
  if (edits.empty()) return core::fail("参数 edits 不能为空");
  if (edits.size() > kMaxEdits) return core::fail(fmt::format("单次 update_file 最多支持 {} 条 edits", kMaxEdits));
  TextEditOutcome out{std::string(original), {}};
  for (std::size_t n = 0; n < edits.size(); ++n) {
    // Counted from 1 for the messages.
    const std::size_t i = n + 1;
    const auto& e = edits[n];
    if (e.old_text.empty()) return core::fail(fmt::format("edits[{}].old_text 不能为空", i));
    auto hits = find_hits(out.text, e.old_text);
    if (!hits.empty()) {
      // Several hits without replace_all are refused instead of taking the first, since the wrong
      // place might be changed.
      if (!e.replace_all && hits.size() > 1)
        return core::fail(fmt::format(
            "edits[{}] 命中 {} 处。默认只允许替换 1 处，请提供更多上下文使 old_text 唯一，或设置 replace_all=true", i,
            hits.size()));
      const std::size_t count = e.replace_all ? hits.size() : 1;
      out.text = replace_hits(out.text, e.old_text, e.new_text, hits, count);
      out.counts.push_back(count);
      continue;
    }
    // No exact hit: the model often writes straight quotes where the file has curly ones.
    std::vector<std::size_t> offsets;
    // Both sides are normalised, so the quotes may differ in either direction. The result serves
    // only for finding: the text that is kept and written stays the original, with its other curly
    // quotes untouched.
    const std::string norm_text = normalize_quotes(out.text, &offsets);
    const std::string norm_old = normalize_quotes(e.old_text, nullptr);
    const std::size_t at = norm_text.find(norm_old);
    if (at == std::string::npos)
      return core::fail(fmt::format(
          "edits[{}] 未命中任何内容（old_text: \"{}\"）。请先 read_file 确认文件当前内容，注意:\n- old_text "
          "不包含行号前缀，只包含实际文件内容\n- 必须保留原始缩进（空格/tab）\n- 确保 old_text 与文件中的文本完全一致",
          i, preview(e.old_text)));
    // Maps the hit back to the original bytes. If the text is "say " and then hi in curly double
    // quotes, and old_text has straight ones, the hit is at 4 with length 4. offsets[4] is 4 and
    // offsets[8] is 12, so the spelling in the file is 8 bytes long.
    const std::size_t from = offsets[at];
    const std::size_t to = offsets[at + norm_old.size()];
    const std::string spelled = out.text.substr(from, to - from);
    // Hits are counted again by the spelling found in the file. From here on the edit behaves like
    // an exact one: the same uniqueness rule holds, and replace_all covers the places written in
    // just this way.
    hits = find_hits(out.text, spelled);
    if (hits.empty())
      return core::fail(fmt::format("edits[{}] 未命中任何内容。请先 read_file 确认文件当前内容，然后使用精确匹配的 old_text", i));
    if (!e.replace_all && hits.size() > 1)
      return core::fail(fmt::format(
          "edits[{}] 通过引号规范化后命中 {} 处。默认只允许替换 1 处，请提供更精确的 old_text 或设置 replace_all=true", i,
          hits.size()));
    const std::size_t count = e.replace_all ? hits.size() : 1;
    // new_text goes in as given; its quotes are not adapted to the curly ones it replaces.
    out.text = replace_hits(out.text, spelled, e.new_text, hits, count);
    out.counts.push_back(count);
  }
  return out;
}

// Creates or replaces a whole file. Access, confirmation and cancellation are settled before
// missing parent folders are made, so a refused call leaves no empty folders behind.
ToolResult write_file_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path = required_string_arg(args, "path");
  if (!path) return path.error();
  auto content = required_string_arg(args, "content");
  if (!content) return content.error();
  const fs::path resolved = resolve_user_path(*path, ctx.working_dir);
  // The root has no parent folder and no entry name to write to.
  if (resolved.empty() || resolved == resolved.root_path()) return tool_result_failure("无法获取父目录");
  // Follows a link at the end, so the file it leads to is judged and written, and the link itself
  // stays.
  auto target = reach_allowed(resolved, LastLink::Follow, ctx);
  if (!target) return tool_result_failure(target.error().message);
  if (auto ok = confirm_places(ctx, ToolGate::WritesPath, {target->path}); !ok) return tool_result_failure(ok.error().message);
  // Asked after the confirmation, so a turn cancelled while that was pending still changes
  // nothing.
  if (auto stop = given_up(ctx)) return *stop;
  file_manager::ReachedPath& at = target->at;
  // No entry name is left when the path came out at a folder, for example when it ends in "..".
  if (at.name.empty()) return tool_result_failure("写入文件失败: Is a directory (os error 21)");
  if (auto made = file_manager::make_missing_at(at); !made) return tool_result_failure(fmt::format("创建父目录失败: {}", made.error().message));
  // Runs after the missing folders were made, so the comparison covers the folder that will
  // receive the file.
  if (auto moved = still_in_place(at, resolved); !moved) return tool_result_failure(moved.error().message);
  if (auto r = replace_file_in(at.holder, at.name, *content, file_manager::new_file_mode(at.place())); !r)
    return tool_result_failure(fmt::format("写入文件失败: {}", r.error().message));
  return tool_text_result(fmt::format("已写入文件: {}\n大小: {} 字节", core::path_display_string(resolved), content->size()));
}

namespace {

// The edited text written back where it was read, once the places are confirmed.
std::optional<ToolResult> write_back(const ToolExecutionContext& ctx, EditedFile& file, std::string_view text, const fs::path& shown) {
  // Shared second half of both edit tools. An empty result means that the file was written;
  // otherwise the caller returns the failure as it is. The file is replaced in the folder kept
  // since reading, under the name used then.
  if (auto ok = confirm_places(ctx, ToolGate::WritesPath, {file.file.path}); !ok) return tool_result_failure(ok.error().message);
  if (auto stop = given_up(ctx)) return *stop;
  if (auto moved = still_in_place(file.file.at, shown); !moved) return tool_result_failure(moved.error().message);
  if (auto r = replace_file_in(file.file.at.holder, file.file.at.name, text, file_manager::new_file_mode(file.file.at.place())); !r)
    return tool_result_failure(fmt::format("写入文件失败: {}", r.error().message));
  return std::nullopt;
}

}  // namespace

ToolResult update_file_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path = required_string_arg(args, "path");
  if (!path) return path.error();
  // The arguments may be something other than an object, and find is called only on one.
  const core::Json* edits_json = args.is_object() ? args.find("edits") : nullptr;
  if (!edits_json) return tool_result_failure("缺少参数: edits");
  std::vector<UpdateFileEditInput> edits;
  std::string err;
  if (!core::Codec<std::vector<UpdateFileEditInput>>::read(*edits_json, edits, err))
    return tool_result_failure(fmt::format("参数 edits 格式错误: {}", err));
  const fs::path resolved = resolve_user_path(*path, ctx.working_dir);
  // Reading and matching come before the confirmation in write_back, so an edit that does not fit
  // is reported without asking for one.
  auto file = read_text_for_edit(resolved, ctx);
  if (!file) return tool_result_failure(file.error().message);
  const std::string& text = file->text;
  auto edited = apply_text_edits(text, edits);
  if (!edited) return tool_result_failure(edited.error().message);
  // Edits that cancel out or replace a text with itself count as success, but need no confirmation
  // and leave the file alone.
  if (edited->text == text)
    return tool_text_result(fmt::format("未写入文件（内容无变化）: {}\n执行 edits: {}", core::path_display_string(resolved), edits.size()));
  if (auto failed = write_back(ctx, *file, edited->text, resolved)) return *failed;
  std::size_t total = 0;
  for (auto c : edited->counts) total += c;
  std::string out = fmt::format("已增量更新文件: {}\n执行 edits: {}\n替换总次数: {}\n文件大小: {} -> {} 字节", core::path_display_string(resolved),
                                edits.size(), total, text.size(), edited->text.size());
  // counts holds one number per edit in the order of the call, so the index matches edits[i],
  // shown from 1.
  for (std::size_t i = 0; i < edited->counts.size(); ++i) out += fmt::format("\nedits[{}]: 替换 {} 处", i + 1, edited->counts[i]);
  return tool_text_result(std::move(out));
}

// Replaces whole lines start to end, both included and counted from 1. It shares the reading and
// writing steps with update_file_tool and differs only in how the new text is built.
ToolResult update_file_by_range_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto input = core::from_json<UpdateFileByRangeInput>(args);
  if (!input) return tool_result_failure(fmt::format("参数格式错误: {}", input.error().message));
  const fs::path resolved = resolve_user_path(input->path, ctx.working_dir);
  auto file = read_text_for_edit(resolved, ctx);
  if (!file) return tool_result_failure(file.error().message);
  const std::string& text = file->text;
  const std::uint64_t start = input->start_line, end = input->end_line;
  // Zero must be refused before the subtraction below: start - 1 would have no valid index.
  if (start == 0 || end == 0) return tool_result_failure("start_line 和 end_line 必须从 1 开始");
  if (end < start) return tool_result_failure("start_line 不能大于 end_line");
  // Line starts; a line keeps its own "\n".
  std::vector<std::size_t> starts;
  // "a\nb" gives the starts 0 and 2. A final "\n" opens no further line, so "a\n" has one line,
  // and an empty file has none.
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const std::size_t nl = text.find('\n', i);
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (starts.empty()) return tool_result_failure("目标文件为空，无法按行号范围编辑");
  const std::uint64_t lines = starts.size();
  // Together with the checks above this gives 1 <= start <= end <= lines, which keeps both
  // look-ups in `starts` within bounds.
  if (lines < end) return tool_result_failure(fmt::format("行号范围超出文件总行数 {}: L{}-L{}", lines, start, end));
  const std::size_t from = starts[start - 1];
  // The range ends where the next line starts, so the last line's "\n" is replaced too. In
  // "a\nb\nc\n" the range L2-L2 covers bytes 2 to 4: new_text "x\n" gives "a\nx\nc\n", while "x"
  // would join it to the next line as "xc".
  const std::size_t to = end < lines ? starts[end] : text.size();
  std::string next = text.substr(0, from) + input->new_text + text.substr(to);
  if (next == text)
    return tool_text_result(fmt::format("未写入文件（内容无变化）: {}\n替换范围: L{}-L{}", core::path_display_string(resolved), start, end));
  if (auto failed = write_back(ctx, *file, next, resolved)) return *failed;
  return tool_text_result(fmt::format("已按行号范围更新文件: {}\n替换范围: L{}-L{}\n替换行数: {}\n文件总行数: {}\n文件大小: {} -> {} 字节",
                                      core::path_display_string(resolved), start, end, end - start + 1, lines, text.size(), next.size()));
}

// Makes one folder under a parent that must already exist; unlike write_file_tool it does not
// create missing parents.
ToolResult create_directory_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path = required_string_arg(args, "path");
  if (!path) return path.error();
  auto name = required_string_arg(args, "name");
  if (!name) return name.error();
  const fs::path resolved = resolve_user_path(*path, ctx.working_dir);
  if (auto stop = given_up(ctx)) return *stop;
  // The policy's own texts for a parent that is missing, no folder, or not allowed.
  auto parent = file_manager::check_parent_directory_access(core::path_display_string(resolved));
  if (!parent) return tool_result_failure(parent.error().message);
  // `name` must pass as a single entry name before it is joined to the parent.
  auto entry = file_manager::validate_entry_name(*name);
  if (!entry) return tool_result_failure(entry.error().message);
  // The new folder reached as the gate reached it; it is made in the folder that holds it.
  auto made = reach_allowed(resolved / *entry, LastLink::Keep, ctx);
  if (!made) return tool_result_failure(made.error().message);
  file_manager::ReachedPath& at = made->at;
  const fs::path target = at.place();
  // The parent checked a moment ago is gone.
  if (!at.missing.empty() || at.name.empty()) return tool_result_failure(fmt::format("目录不存在: {}", core::path_display_string(resolved)));
  if (auto ok = confirm_places(ctx, ToolGate::WritesPath, {made->path}); !ok) return tool_result_failure(ok.error().message);
  // Looks at the entry without following it, so a link of that name counts as existing even when
  // its target is gone.
  if (struct stat st{}; entry_exists(at, st)) return tool_result_failure(fmt::format("目录已存在: {}", core::path_display_string(target)));
  if (auto moved = still_in_place(at, resolved); !moved) return tool_result_failure(moved.error().message);
  // Made relative to the opened parent. If something of that name appeared after the look above,
  // mkdirat fails and leaves it as it is.
  if (::mkdirat(at.holder.get(), at.name.c_str(), file_manager::new_folder_mode(target)) != 0)
    return tool_result_failure(fmt::format("创建目录失败 {}: {}", core::path_display_string(target), core::errno_text(errno)));
  return tool_text_result(fmt::format("已创建目录: {}/{}", *path, *name));
}

namespace {

// An entry the call takes away (removed, or the source of a move): reached as an entry, allowed
// where it stands and, for a link, where it leads, and no root of the policy. `prefix` goes
// before the policy's texts ("源路径" for a move).
core::Result<ReachedArg> entry_to_take(const fs::path& resolved, std::string_view prefix, const ToolExecutionContext& ctx) {
  // Shared by delete and move. The last part of the path is kept as an entry, so a link is taken
  // away as a link and its target is not.
  auto at = file_manager::reach_entry(resolved);
  if (!at) return core::with_context(at.error(), "{}{}", prefix);
  const fs::path place = at->place();
  if (auto a = decide_tool_path_access(place, ctx, Access::Write); !a) return core::with_context(a.error(), "{}{}", prefix);
  // A link has to pass twice: its own place was judged above, and the place it leads to is judged
  // here.
  struct stat st{};
  if (entry_exists(*at, st) && S_ISLNK(st.st_mode))
    if (auto a = check_tool_path_access(place); !a) return core::with_context(a.error(), "{}{}", prefix);
  // Comes after the access decision: being allowed to write in a place does not include taking
  // away a root of the policy.
  ZV_CHECK(refuse_root_removal(place));
  return ReachedArg{FilePath{resolved.lexically_normal(), place}, std::move(*at)};
}

}  // namespace

ToolResult delete_entry_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto path = required_string_arg(args, "path");
  if (!path) return path.error();
  const fs::path resolved = resolve_user_path(*path, ctx.working_dir);
  const std::string text = core::path_display_string(resolved);
  auto abs = file_manager::resolve_file_manager_path(text);
  if (!abs) return tool_result_failure(abs.error().message);
  // A link whose target is gone passes this look and can still be deleted.
  if (!lexists(*abs)) return tool_result_failure(fmt::format("路径不存在: {}", core::path_display_string(*abs)));
  auto entry = entry_to_take(*abs, "", ctx);
  if (!entry) return tool_result_failure(entry.error().message);
  if (auto ok = confirm_places(ctx, ToolGate::RemovesTree, {entry->path}); !ok) return tool_result_failure(ok.error().message);
  if (auto stop = given_up(ctx)) return *stop;
  const file_manager::ReachedPath& at = entry->at;
  struct stat st{};
  // Looked at again in the opened folder, since the entry may have gone during the confirmation.
  if (!entry_exists(at, st)) return tool_result_failure(fmt::format("路径不存在: {}", core::path_display_string(*abs)));
  if (auto moved = still_in_place(at, resolved); !moved) return tool_result_failure(moved.error().message);
  if (auto r = file_manager::remove_entry_tree(at.holder, at.name); !r)
    return tool_result_failure(fmt::format("删除失败 {}: {}", core::path_display_string(entry->path.place.value_or(resolved)), r.error().message));
  return tool_text_result(fmt::format("已删除: {}", *path));
}

namespace {

// A move's or a copy's two paths as the call names them, and resolved against its folder.
struct Ends {
  // The two strings are kept as the call wrote them and serve the messages; the resolved paths
  // serve the work.
  std::string source, destination;
  fs::path src, dst;
};

// The error type is a finished ToolResult, so the callers return it unchanged.
std::expected<Ends, ToolResult> source_and_destination(const core::Json& args, const ToolExecutionContext& ctx) {
  ZV_TRY(source, required_string_arg(args, "source"));
  ZV_TRY(destination, required_string_arg(args, "destination"));
  // Resolved before the strings are moved into the result, which would leave them empty for this
  // use.
  fs::path src = resolve_user_path(*source, ctx.working_dir), dst = resolve_user_path(*destination, ctx.working_dir);
  return Ends{std::move(*source), std::move(*destination), std::move(src), std::move(dst)};
}

}  // namespace

// Checks both ends fully before it makes the destination's missing folders, and then moves with a
// single rename. Nothing is copied and deleted instead: a move to another file system fails, and
// the error is reported.
ToolResult move_entry_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto ends = source_and_destination(args, ctx);
  if (!ends) return ends.error();
  const auto& [source, destination, src, dst] = *ends;
  if (!lexists(src)) return tool_result_failure(fmt::format("源路径不存在: {}", source));
  // Both ends as entries: a link moves as the link, into the folder reached for the destination.
  auto from = entry_to_take(src, "源路径", ctx);
  if (!from) return tool_result_failure(from.error().message);
  auto to = file_manager::reach_path(dst, LastLink::Keep);
  if (!to) return tool_result_failure(fmt::format("目标路径{}", to.error().message));
  const fs::path dst_place = to->place();
  if (auto a = decide_tool_path_access(dst_place, ctx, Access::Write); !a) return tool_result_failure(fmt::format("目标路径{}", a.error().message));
  // A destination that comes out at a folder, or whose entry exists, is refused. The source is not
  // moved into an existing folder under its own name.
  if (struct stat st{}; to->name.empty() || entry_exists(*to, st)) return tool_result_failure(fmt::format("目标路径已存在: {}", destination));
  const FilePath dst_path{dst.lexically_normal(), dst_place};
  if (auto ok = confirm_places(ctx, ToolGate::MovesTree, {from->path, dst_path}); !ok) return tool_result_failure(ok.error().message);
  if (auto stop = given_up(ctx)) return *stop;
  if (auto made = file_manager::make_missing_at(*to); !made) return tool_result_failure(fmt::format("创建目标目录失败: {}", made.error().message));
  // Both ends are compared again after the folders were made, because either could have been moved
  // since it was judged.
  for (const auto& [at, shown] : {std::pair{&from->at, &src}, std::pair{&*to, &dst}})
    if (auto moved = still_in_place(*at, *shown); !moved) return tool_result_failure(moved.error().message);
  // RENAME_NOREPLACE leaves the last word to the kernel: if the destination appeared after the
  // look above, the rename fails and does not overwrite it.
  if (::renameat2(from->at.holder.get(), from->at.name.c_str(), to->holder.get(), to->name.c_str(), RENAME_NOREPLACE) != 0)
    return tool_result_failure(fmt::format("移动失败: {}", core::errno_text(errno)));
  return tool_text_result(fmt::format("已移动: {} -> {}", source, destination));
}

ToolResult copy_entry_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  auto ends = source_and_destination(args, ctx);
  if (!ends) return ends.error();
  const auto& [source, destination, src, dst] = *ends;
  struct stat st{};
  // stat follows links, so a link to nothing is reported as a missing source. The lstat after it
  // sees the entry itself and finds a link that does lead somewhere.
  if (::stat(src.c_str(), &st) != 0) return tool_result_failure(fmt::format("源路径不存在: {}", source));
  if (::lstat(src.c_str(), &st) != 0) return tool_result_failure(fmt::format("读取源路径元信息失败: {}", core::errno_text(errno)));
  const std::string link_refusal = fmt::format("不支持复制符号链接（{}），请改为复制其实际文件/目录", source);
  if (S_ISLNK(st.st_mode)) return tool_result_failure(link_refusal);
  auto from_at = file_manager::reach_entry(src);
  if (!from_at) return tool_result_failure(fmt::format("源路径{}", from_at.error().message));
  // Looked at again in the folder reached: a link swapped in since is refused as one.
  if (!entry_exists(*from_at, st)) return tool_result_failure(fmt::format("源路径不存在: {}", source));
  if (S_ISLNK(st.st_mode)) return tool_result_failure(link_refusal);
  const fs::path src_place = from_at->place();
  // The source needs read access only; the destination below needs write access.
  if (auto a = decide_tool_path_access(src_place, ctx, Access::Read); !a) return tool_result_failure(fmt::format("源路径{}", a.error().message));
  auto to = file_manager::reach_path(dst, LastLink::Follow);
  // A destination that ends in `..` is the folder it comes to, merged into as an entry of its own.
  if (to && to->name.empty() && to->holder_path != to->holder_path.root_path()) to = file_manager::reach_path(to->holder_path, LastLink::Keep);
  if (!to) return tool_result_failure(fmt::format("目标路径{}", to.error().message));
  const fs::path dst_place = to->place();
  if (auto a = decide_tool_path_access(dst_place, ctx, Access::Write); !a) return tool_result_failure(fmt::format("目标路径{}", a.error().message));
  // A folder copy would read the protected folders inside it.
  if (S_ISDIR(st.st_mode)) {
    std::vector<fs::path> guarded = file_manager::builtin_protected_roots();
    if (auto roots = file_manager::load_effective_file_roots())
      guarded.insert(guarded.end(), roots->protected_roots.begin(), roots->protected_roots.end());
    // With a protected folder /w/p, copying /w is refused as a whole; the protected part is not
    // skipped. The refusal names the folder responsible.
    for (const auto& p : guarded)
      if (file_manager::path_within_roots(p, {src_place}))
        return tool_result_failure(fmt::format("源路径已拒绝：{} 内含受保护目录 {}，无法复制", core::path_display_string(src_place), core::path_display_string(p)));
  }
  // The two places are checked against each other while nothing has been created yet.
  if (auto r = file_manager::check_copy_paths(src_place, dst_place); !r)
    return tool_result_failure(fmt::format("复制路径无效: {}", r.error().message));
  if (auto ok = confirm_places(ctx, ToolGate::CopiesTree, {FilePath{src.lexically_normal(), src_place}, FilePath{dst.lexically_normal(), dst_place}}); !ok)
    return tool_result_failure(ok.error().message);
  if (auto stop = given_up(ctx)) return *stop;
  if (auto made = file_manager::make_missing_at(*to); !made) return tool_result_failure(fmt::format("创建目标目录失败: {}", made.error().message));
  // Done for both ends, since the copy reads through one opened folder and writes through the
  // other.
  for (const auto& [at, shown] : {std::pair{&*from_at, &src}, std::pair{&*to, &dst}})
    if (auto moved = still_in_place(*at, *shown); !moved) return tool_result_failure(moved.error().message);
  // The folder copy gets each side's descriptor together with its judged place.
  if (S_ISDIR(st.st_mode)) {
    if (auto r = file_manager::copy_dir_recursive(from_at->holder, src_place, to->holder, dst_place); !r)
      return tool_result_failure(fmt::format("复制目录失败: {}", r.error().message));
    return tool_text_result(fmt::format("已复制目录: {} -> {}", source, destination));
  }
  // One file, over an existing file of that name; never through a link at the destination.
  core::UniqueFd in(::openat(from_at->holder.get(), from_at->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) return tool_result_failure(fmt::format("复制文件失败: {}", core::errno_text(errno)));
  // An existing file is emptied and written in place, so it keeps its own mode; the mode given
  // here applies only when the file is created. O_NOFOLLOW makes the open fail if a link stands at
  // that name.
  core::UniqueFd out(::openat(to->holder.get(), to->name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                              file_manager::copied_file_mode(dst_place, st.st_mode)));
  if (out.get() < 0) return tool_result_failure(fmt::format("复制文件失败: {}", core::errno_text(errno)));
  std::uint64_t copied = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tool_result_failure(fmt::format("复制文件失败: {}", core::errno_text(errno)));
    }
    if (n == 0) break;
    // read may return less than the buffer holds, so only the n bytes received are passed on.
    if (auto r = core::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !r)
      return tool_result_failure(fmt::format("复制文件失败: {}", r.error().message));
    // Added up after each successful write, so the message gives the bytes really copied and not
    // the size seen earlier.
    copied += static_cast<std::uint64_t>(n);
  }
  return tool_text_result(fmt::format("已复制文件: {} -> {} ({} 字节)", source, destination, copied));
}

}  // namespace agent
