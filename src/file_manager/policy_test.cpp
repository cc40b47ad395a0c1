/*
 * Checks the path policy and the file commands against real folders and links. The fixture writes
 * a roots file with one allowed and one protected root and registers the commands in a table; its
 * tests then ask the policy, call the file operations, or run a command and compare the reply
 * text. The policy is changed by rewriting the roots file, so each decision depends on the last
 * rewrite and on grants still held in memory. Two tests race threads, one over edits of the roots
 * file and one over a folder swapped for a link. The path name comparison at the end needs no
 * fixture.
 */
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "core/commands.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "file_manager/commands.hpp"
#include "file_manager/file_roots.hpp"
#include "file_manager/files.hpp"
#include "testing/log_capture.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "testing/swapper.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using file_manager::FileAccessDecision;
using Kind = FileAccessDecision::Kind;

using zv_testing::read_file;
using zv_testing::write_file;

// A temporary HOME with, beside it, real folders: allowed/, outside/, protected/ (inside allowed).
class Policy : public ::testing::Test {
 protected:
  // Grants for the run live in process memory, which a fresh folder does not empty, so the
  // function that forgets them is handed to the temporary home.
  zv_testing::TempHome temp_home{{file_manager::forget_runtime_roots_of_run}};
  fs::path home, allowed, outside, guarded;
  core::CommandTable table;

  // allowed and outside stand beside the home folder, so no rule about the home folder decides
  // them. guarded lies inside allowed on purpose: a refusal there shows that protection wins over
  // the allowed root around it.
  Policy() {
    home = temp_home.dir();
    allowed = home.parent_path() / "allowed";
    outside = home.parent_path() / "outside";
    guarded = allowed / "protected";
    for (const auto& d : {allowed, outside, guarded}) fs::create_directories(d);
    write_store("default_allowed_roots = [" + core::json_quote(allowed.string()) + "]\nprotected_roots = [" +
                core::json_quote(guarded.string()) + "]\n");
    file_manager::register_commands(table);
  }
  // The store is cached by its modification time: every rewrite gets a time of its own.
  void write_store(const std::string& text) { zv_testing::rewrite_file(file_manager::file_roots_path(), text); }
  // A check that fails is a test failure of its own and then counts as Denied, so an error cannot
  // pass quietly in a case that expects Denied.
  Kind decide(const fs::path& p) {
    auto d = file_manager::check_path_access(p);
    EXPECT_TRUE(d) << p << ": " << (d ? "" : d.error().message);
    return d ? d->kind : Kind::Denied;
  }
  // Goes through the command table and not the functions, so the tests also cover the argument
  // names, the action's prefix on errors and the envelope.
  std::string body(const std::string& name, const core::Json& args) { return zv_testing::run_command_with(table, name, args).body; }
  // data_json is put in as raw JSON, so a string has to be quoted by the caller; err takes plain
  // text and quotes it itself.
  static std::string ok(const std::string& data_json = "null") { return R"({"ok":true,"data":)" + data_json + R"(,"error":null})"; }
  static std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }
};

TEST_F(Policy, DecisionsOnRealFolders) {
  write_file(allowed / "a.txt", "a");
  // The two links cross the border in opposite directions: one leads out of the allowed folder,
  // the other from outside into the protected one. If the link's own place decided, the first
  // would be allowed and the second would only need confirmation.
  fs::create_directory_symlink(outside, allowed / "out_link");
  fs::create_directory_symlink(guarded, outside / "to_guarded");
  // soul.md is admitted as a single file, not through its folder: soul.md.bak beside it needs
  // confirmation, while a path below work/workspace is allowed.
  write_file(home / ".zelvik" / "work" / "soul.md", "s");
  struct Case { fs::path path; Kind want; } cases[] = {
      {allowed / "a.txt", Kind::Allowed},
      {allowed / "new" / "deeper" / "f.txt", Kind::Allowed},  // judged by the nearest existing folder
      {outside / "f.txt", Kind::NeedsConfirmation},
      {fs::path(allowed.string() + "b") / "x", Kind::NeedsConfirmation},  // component rule, not text prefix
      {allowed / ".." / "outside" / "x.txt", Kind::NeedsConfirmation},
      {allowed / "out_link" / "x.txt", Kind::NeedsConfirmation},        // a link is judged by its target
      {allowed / "out_link" / ".." / "allowed" / "a.txt", Kind::Allowed},  // ".." climbs from the target
      {allowed / "out_link" / ".." / "x", Kind::NeedsConfirmation},
      {allowed / "missing" / ".." / "out_link" / "x", Kind::NeedsConfirmation},
      {guarded / "f.txt", Kind::Denied},
      {outside / "to_guarded" / "f.txt", Kind::Denied},
      {allowed / "protected" / ".." / "protected" / "x", Kind::Denied},
      {home / ".zelvik" / "work" / "soul.md", Kind::Allowed},
      {home / ".zelvik" / "work" / "soul.md.bak", Kind::NeedsConfirmation},
      {home / ".zelvik" / "work" / "workspace" / "x", Kind::Allowed},
  };
  // The cases with `..` need the links followed first. allowed/out_link/../x goes to outside, then
  // up to its parent, and ends at an x beside allowed, which needs confirmation. Shortening the
  // text would give allowed/x and let it through.
  for (const auto& c : cases) EXPECT_EQ(decide(c.path), c.want) << c.path;

  // f.txt does not exist, so the suggestion is the folder that would hold it.
  auto d = file_manager::check_path_access(outside / "f.txt");
  EXPECT_EQ(d->suggested_root, outside);
  // require_path_access turns the two decisions that are not Allowed into errors. Both name the
  // path that was asked for, not the root that decided, and they differ from the first word on,
  // which later tests rely on when they compare only the start.
  EXPECT_EQ(file_manager::require_path_access(guarded / "f").error().message,
            "已拒绝：" + (guarded / "f").string() + " 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）");
  EXPECT_EQ(file_manager::require_path_access(outside / "f").error().message,
            "未授权：" + (outside / "f").string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限");

  // No allowed root is listed in this store, so outside can only be admitted by the flag, and the
  // protected root still refuses with the flag set.
  write_store("allow_all_directories = true\nprotected_roots = [" + core::json_quote(guarded.string()) + "]\n");
  EXPECT_EQ(decide(outside / "f.txt"), Kind::Allowed);
  EXPECT_EQ(decide(guarded / "f.txt"), Kind::Denied);
}

TEST_F(Policy, StoreNormalisationKeepsMissingRoots) {
  // Never created in this test: the protected root has to hold by its name alone.
  const fs::path gone = outside / "gone";
  // The store is untidy on purpose: the same root with and without an end separator, a run-time
  // root that repeats an allowed one, and an unknown key. The first decision reads it and writes
  // it back in normal form.
  write_store("roots = [" + core::json_quote(allowed.string() + "/") + ", " + core::json_quote(allowed.string()) +
              "]\nruntime_allowed_roots = [" + core::json_quote(allowed.string()) + ", " + core::json_quote(outside.string()) +
              "]\nprotected_roots = [" + core::json_quote(gone.string()) + "]\nunknown = 1\n");
  EXPECT_EQ(decide(allowed / "x"), Kind::Allowed);
  EXPECT_EQ(decide(gone / "later" / "f"), Kind::Denied);  // a missing protected root still guards its place
  // Run-time grants of an earlier run hold, but for the one an allowed root equals.
  EXPECT_EQ(decide(outside / "f"), Kind::Allowed);
  const std::string a = core::json_quote(allowed.string());
  // The whole file is compared, so the order of the keys counts as well. The two spellings of
  // allowed became one entry, listed under both roots and default_allowed_roots; outside is the
  // only run-time root left, and the unknown key is gone.
  EXPECT_EQ(read_file(file_manager::file_roots_path()),
            "roots = [" + a + "]\ndefault_allowed_roots = [" + a + "]\nruntime_allowed_roots = [" + core::json_quote(outside.string()) +
                "]\nprotected_roots = [" + core::json_quote(gone.string()) + "]\nallow_all_directories = false\n");

  // Well-formed TOML with a number where a path belongs. It has to fail the check; reading it as
  // an empty list would silently drop the protection.
  write_store("protected_roots = [1]\n");
  auto r = file_manager::check_path_access(allowed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("解析目录配置失败 ")) << r.error().message;
  // Capturing starts only now, so the error of the store before it is not counted below.
  zv_testing::LogCapture logs;
  write_store("roots = [\n");
  // Two checks of the same broken file both return the full error, while the log gets one entry
  // for them. `roots = [` and its line end are ten characters, so column 11 is the place just past
  // the end of the text.
  for (int i = 0; i < 2; ++i) {
    const auto text = file_manager::check_path_access(allowed).error().message;
    EXPECT_TRUE(text.starts_with("解析目录配置失败 ")) << text;
    EXPECT_TRUE(text.ends_with(": TOML parse error at line 1, column 11: Error while parsing array: encountered end-of-file"))
        << text;
  }
  EXPECT_EQ(logs.count(core::log::Level::Error, "解析目录配置失败"), 1u);
  // Only a missing file means "no policy": one that cannot be read is reported.
  fs::remove(file_manager::file_roots_path());
  // A folder in the file's place cannot be read as a file by any user, whereas a file with its
  // permissions removed is still readable for root. The file has to be removed first to free the
  // name.
  fs::create_directory(file_manager::file_roots_path());
  EXPECT_TRUE(file_manager::check_path_access(allowed).error().message.starts_with("读取目录配置失败 "));
}

TEST_F(Policy, AnotherDataFoldersStoreIsReadThoughItsTimeIsTheSame) {
  EXPECT_EQ(decide(allowed / "x"), Kind::Allowed);
  // Taken before the second home exists, because file_roots_path() names another file from then
  // on.
  const auto when = fs::last_write_time(file_manager::file_roots_path());
  // Moves the data folder while the first store may still be cached. With equal modification times
  // only the path tells the two files apart, so a cache that compared times alone would go on
  // answering from the first store.
  zv_testing::TempHome other;
  write_file(file_manager::file_roots_path(), "default_allowed_roots = []\n");
  fs::last_write_time(file_manager::file_roots_path(), when);
  // The path is still in the first home's allowed folder, which the second store does not list.
  EXPECT_EQ(decide(allowed / "x"), Kind::NeedsConfirmation);
}

TEST_F(Policy, UserPathsAndNames) {
  // Blanks around the text are trimmed before `~` is expanded. Only `~` alone or followed by a
  // separator means the home folder: `~x` is an ordinary relative name and lands in the current
  // folder.
  EXPECT_EQ(*file_manager::resolve_file_manager_path(" ~ "), home);
  EXPECT_EQ(*file_manager::resolve_file_manager_path("~/docs"), home / "docs");
  EXPECT_EQ(file_manager::resolve_file_manager_path("  ").error().message, "路径不能为空");
  EXPECT_EQ(*file_manager::resolve_file_manager_path("~x"), fs::current_path() / "~x");
  // A null error marks a name that is accepted. The loop expects such a name to come out as
  // ok.txt, so a further accepted name would need an expected value of its own.
  struct Case { const char* name; const char* error; } names[] = {
      {"  ok.txt ", nullptr}, {"   ", "名称不能为空"}, {"a/b", "名称不能包含路径分隔符"}, {"a\\b", "名称不能包含路径分隔符"},
      {"..", "名称不能包含路径分隔符"}, {".", "名称不能包含路径分隔符"}, {"a\x01", "名称包含非法字符"},
  };
  for (const auto& n : names) {
    auto r = file_manager::validate_entry_name(n.name);
    if (n.error) EXPECT_EQ(r.error().message, n.error) << n.name;
    else EXPECT_EQ(*r, "ok.txt");
  }
}

TEST_F(Policy, DeleteRemovesTheLinkNeverItsTarget) {
  // keep.txt can be reached through two links, one deleted by name and one inside a deleted tree.
  // If either deletion followed its link, the file would be gone at the end.
  write_file(allowed / "data" / "keep.txt", "k");
  fs::create_directory_symlink(allowed / "data", allowed / "dir_link");
  write_file(allowed / "tree" / "f.txt", "f");
  fs::create_directory_symlink(allowed / "data", allowed / "tree" / "inner_link");
  EXPECT_EQ(body("delete_entry_cmd", core::Json::object({{"path", (allowed / "dir_link").string()}})), ok());
  // symlink_status looks at the link itself. A plain exists follows it, and would also report
  // false for a link left behind with its target missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(allowed / "dir_link")));
  EXPECT_EQ(body("delete_entry_cmd", core::Json::object({{"path", (allowed / "tree").string()}})), ok());
  EXPECT_EQ(read_file(allowed / "data" / "keep.txt"), "k");

  // A link inside the allowed folder that points outside is judged by its target.
  write_file(outside / "secret.txt", "s");
  // Deleting would remove only the link, yet the target's place decides, so the reply names
  // secret.txt and not file_link.
  fs::create_symlink(outside / "secret.txt", allowed / "file_link");
  EXPECT_EQ(body("delete_entry_cmd", core::Json::object({{"path", (allowed / "file_link").string()}})),
            err("删除失败: 未授权：" + (outside / "secret.txt").string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限"));
  // There is no `out` in allowed, so the path cannot be walked step by step. Shortened as text it
  // would lead to the secret file; the reply says instead that the path does not exist, and
  // repeats it exactly as given.
  EXPECT_EQ(body("delete_entry_cmd", core::Json::object({{"path", (allowed / "out" / ".." / ".." / "outside" / "secret.txt").string()}})),
            err("删除失败: 路径不存在: " + (allowed / "out" / ".." / ".." / "outside" / "secret.txt").string()));
  EXPECT_EQ(read_file(outside / "secret.txt"), "s");
  // A protected root is refused itself, not only what lies below it.
  EXPECT_EQ(body("delete_entry_cmd", core::Json::object({{"path", (guarded).string()}})),
            err("删除失败: 已拒绝：" + guarded.string() + " 位于受保护目录内，无法执行操作（请前往 设置 > 文件权限）"));
}

TEST_F(Policy, CopyChecksAndRecursiveCopyRefusesLinks) {
  fs::create_directories(allowed / "a" / "b");
  fs::create_directories(allowed / "ab");
  // Copying a folder into itself would keep finding its own output, so a target below the source
  // is refused before anything is copied.
  EXPECT_EQ(file_manager::check_copy_paths(allowed / "a", allowed / "a" / "b").error().message,
            "目标路径位于源目录内部: " + (allowed / "a" / "b").string() + " 在 " + (allowed / "a").string() + " 内");
  // `ab` starts with the text of `a` but is a sibling, so the comparison has to go by whole names.
  EXPECT_TRUE(file_manager::check_copy_paths(allowed / "a", allowed / "ab"));
  EXPECT_TRUE(file_manager::check_copy_paths(allowed / "a", allowed / "a").error().message.starts_with("源路径与目标路径相同"));

  write_file(allowed / "src" / "1.txt", "1");
  fs::create_symlink(outside, allowed / "src" / "zz_link");
  // The folder is opened by its canonical path, and the same open folder then serves as parent of
  // both source and target, as copy_dir_recursive opens each level relative to the one above it.
  auto parent = file_manager::open_checked_dir(fs::canonical(allowed), false);
  ASSERT_TRUE(parent) << parent.error().message;
  auto r = file_manager::copy_dir_recursive(*parent, allowed / "src", *parent, allowed / "dst");
  ASSERT_FALSE(r);
  // The error names the link inside the source and not the folder it points to.
  EXPECT_EQ(r.error().message, "检测到符号链接，出于安全考虑已拒绝复制: " + (allowed / "src" / "zz_link").string());
}

// The command writes its reply straight to text; it says exactly what the listing's values say,
// for names that need escaping or are not UTF-8, at the root and in a folder below it.
TEST_F(Policy, ListingReplyTextIsTheListingsJson) {
  // The second folder lies two levels below the first and is made only in the second round, so it
  // cannot change what the first listing shows.
  for (const fs::path& folder : {allowed / "plain", allowed / "plain" / "Sub Folder" / "深い"}) {
    fs::create_directories(folder / "Sub Folder");
    // `\xc3` opens a two-byte UTF-8 sequence, and `(` cannot continue it, so that name is not
    // valid UTF-8 though the file system accepts it. The quote, backslash, tab and line end each
    // need escaping in JSON.
    for (const char* name : {"plain.TXT", "quote\"back\\slash.md", "tab\tand\nline", "bad\xc3(.txt", ".hidden", "no_ext", "日本語.Tar.GZ"})
      write_file(folder / name, "abc");
    fs::create_symlink(outside, folder / "link");
    const auto values = file_manager::list_directory_entries(folder.string());
    ASSERT_TRUE(values) << values.error().message;
    // Seven files, the subfolder and the link. The count makes sure that no odd name, the hidden
    // one included, was dropped from both sides of the comparison that follows.
    ASSERT_EQ(values->size(), 9u);
    EXPECT_EQ(body("list_directory_entries", core::Json::object({{"path", folder.string()}})), core::envelope_ok(*values))
        << folder;
  }
}

TEST_F(Policy, FileManagerCommands) {
  fs::create_directories(allowed / "Zeta");
  write_file(allowed / "alpha.txt", "hello");
  write_file(allowed / "C.txt", "");
  write_file(allowed / "b.TXT", "");
  fs::create_directory_symlink(allowed / "Zeta", allowed / "link");
  auto listing = core::parse_json(body("list_directory_entries", core::Json::object({{"path", allowed.string()}})));
  std::vector<std::string> names;
  for (const auto& e : listing->find("data")->items()) names.push_back(e.find("name")->as_string());
  // Folders come first, then the rest, each group sorted without regard to case: by bytes, Zeta
  // would precede protected and C.txt would precede alpha.txt. The link to Zeta stands among the
  // files because it is not followed.
  EXPECT_EQ(names, (std::vector<std::string>{"protected", "Zeta", "alpha.txt", "b.TXT", "C.txt", "link"}));
  // Indexes 2 and 5 below rely on the order just checked: alpha.txt with the five bytes of
  // `hello`, and the link, whose type is `file`.
  const core::Json& alpha = listing->find("data")->items()[2];
  EXPECT_EQ(alpha.find("ext")->as_string(), "txt");
  EXPECT_EQ(alpha.find("size_bytes")->as_uint(), 5u);
  EXPECT_EQ(listing->find("data")->items()[5].find("type")->as_string(), "file");
  EXPECT_EQ(body("list_directory_entries", core::Json::object({{"path", outside.string()}})),
            err("读取目录失败: 未授权：" + outside.string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限"));
  EXPECT_EQ(body("list_directory_entries", core::Json::object({{"path", (allowed / "alpha.txt").string()}})),
            err("读取目录失败: 不是目录: " + (allowed / "alpha.txt").string()));

  // The taken name belongs to a file here: any existing entry blocks a new folder, not only
  // another folder.
  EXPECT_EQ(body("create_directory_cmd", core::Json::object({{"path", allowed.string()}, {"name", "alpha.txt"}})),
            err("创建目录失败: 目录已存在: " + (allowed / "alpha.txt").string()));
  EXPECT_EQ(body("create_file_cmd", core::Json::object({{"path", allowed.string()}, {"name", "../x"}})),
            err("创建文件失败: 名称不能包含路径分隔符"));
  // The blanks around the name are trimmed, so the file made is new.md.
  EXPECT_EQ(body("create_file_cmd", core::Json::object({{"path", allowed.string()}, {"name", " new.md "}})), ok());
  EXPECT_TRUE(fs::is_regular_file(allowed / "new.md"));

  // Renaming onto an existing name is refused, whereas a plain POSIX rename would replace C.txt
  // without a word.
  EXPECT_EQ(body("rename_entry_cmd", core::Json::object({{"path", (allowed / "new.md").string()}, {"newName", "C.txt"}})),
            err("重命名失败: 目标名称已存在: C.txt"));
  // The reply carries the new path. It is the link that gets the new name: link2 is still a link
  // afterwards, and Zeta keeps its name and stays a folder.
  EXPECT_EQ(body("rename_entry_cmd", core::Json::object({{"path", (allowed / "link").string()}, {"newName", "link2"}})),
            ok(core::json_quote((allowed / "link2").string())));
  EXPECT_TRUE(fs::is_symlink(allowed / "link2"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(allowed / "Zeta")));

  EXPECT_EQ(body("read_file_content", core::Json::object({{"path", (allowed / "alpha.txt").string()}})), ok("\"hello\""));
  // 0xff occurs nowhere in valid UTF-8, so two bytes are enough to have the file taken as binary.
  write_file(allowed / "bin.dat", std::string("\xff\xfe", 2));
  EXPECT_EQ(body("read_file_content", core::Json::object({{"path", (allowed / "bin.dat").string()}})),
            err("读取文件失败: 该文件是二进制文件，无法作为文本预览"));
  // 3 × 1024 × 1024 bytes give the `3.0 MB` of the message, which shows that sizes are counted in
  // units of 1024.
  write_file(allowed / "big.txt", std::string(3 * 1024 * 1024, 'a'));
  EXPECT_EQ(body("read_file_content", core::Json::object({{"path", (allowed / "big.txt").string()}})),
            err("读取文件失败: 文件过大 (3.0 MB)，超过 2MB 预览限制"));
}

TEST_F(Policy, ImportNamesAndSourceChecks) {
  write_file(allowed / "src" / "a.txt", "new");
  write_file(allowed / "src" / "README", "r");
  // Both a.txt and its first numbered name are taken, so the import has to go on to `a (2).txt`.
  // The number goes before the extension; README has none, so there it goes at the end.
  write_file(allowed / "dst" / "a.txt", "old");
  write_file(allowed / "dst" / "a (1).txt", "old1");
  write_file(allowed / "dst" / "README", "old");
  core::Json sources = core::Json::array();
  sources.push((allowed / "src" / "a.txt").string());
  sources.push((allowed / "src" / "README").string());
  EXPECT_EQ(body("import_files_cmd", core::Json::object({{"path", (allowed / "dst").string()}, {"sourcePaths", sources}})),
            ok("[" + core::json_quote((allowed / "dst" / "a (2).txt").string()) + "," +
               core::json_quote((allowed / "dst" / "README (1)").string()) + "]"));
  EXPECT_EQ(read_file(allowed / "dst" / "a (2).txt"), "new");
  // The file that held the name first keeps its content: an import never writes over it.
  EXPECT_EQ(read_file(allowed / "dst" / "a.txt"), "old");

  write_file(outside / "secret.txt", "s");
  core::Json secret = core::Json::array();
  secret.push((outside / "secret.txt").string());
  EXPECT_EQ(body("import_files_cmd", core::Json::object({{"path", (allowed / "dst").string()}, {"sourcePaths", secret}})),
            err("导入文件失败: 未授权：" + (outside / "secret.txt").string() + " 不在默认授权目录内，请在执行时手动确认，或请前往 设置 > 文件权限"));
  // The same file picked in the native dialog passes; a protected one never does.
  auto picked = file_manager::import_files((allowed / "dst").string(), {(outside / "secret.txt").string()},
                                           [&](const fs::path& p) { return p == outside / "secret.txt"; });
  ASSERT_TRUE(picked);
  // The callback says yes to every path, so only the protected root can be what refuses this one.
  write_file(guarded / "g.txt", "g");
  auto refused = file_manager::import_files((allowed / "dst").string(), {(guarded / "g.txt").string()},
                                            [](const fs::path&) { return true; });
  EXPECT_TRUE(refused.error().message.starts_with("已拒绝："));
  core::Json dir = core::Json::array();
  // A folder is no source for an import, even one inside the allowed root.
  dir.push((allowed / "src").string());
  EXPECT_EQ(body("import_files_cmd", core::Json::object({{"path", (allowed / "dst").string()}, {"sourcePaths", dir}})),
            err("导入文件失败: 不是文件: " + (allowed / "src").string()));
  // An empty selection is an error and not a success with an empty list.
  EXPECT_EQ(body("import_files_cmd", core::Json::object({{"path", (allowed / "dst").string()}, {"sourcePaths", core::Json::array()}})),
            err("导入文件失败: 未选择要导入的文件"));
}

// A 1×1 PNG and a 2×2 JPEG.
constexpr const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
// Compared with what base64_encode returns, so it has to stay one padded text without breaks; the
// adjacent pieces are joined into one literal.
constexpr const char* kJpegBase64 =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQ"
    "Ew8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAACAAID"
    "AREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAACP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAVAQEBAAAAAAAAAAAAAAAAAAAHCf/EABQRAQAA"
    "AAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ADoDFU3/2Q==";

// What is saved and shown is what the bytes are: the declared type and the file name's extension
// do not count, and bytes that are no image are refused.
TEST_F(Policy, PastedImagesAndThumbnails) {
  auto paste = [&](std::string_view base64, std::string_view mime) {
    return body("save_pasted_image_cmd", core::Json::object({{"base64Data", base64}, {"mimeType", mime}}));
  };
  // JPEG bytes declared as PNG. The extension has to follow the bytes, and the saved file has to
  // hold them unchanged.
  auto saved = core::parse_json(paste(kJpegBase64, "image/png"));
  const std::string path = saved->find("data")->as_string();
  EXPECT_TRUE(path.ends_with(".jpg")) << path;
  EXPECT_EQ(core::base64_encode(read_file(path)), kJpegBase64);
  // Named by the time of the paste and a sequence number: "粘贴图片-YYYYMMDD-HHMMSS-N.ext"; a
  // second paste in the same second gets the next number, never the first one's file.
  const auto named = [](const std::string& p, std::string_view n, std::string_view ext) {
    const std::string name = fs::path(p).filename().string();
    const std::string head = "粘贴图片-";
    if (!name.starts_with(head) || !name.ends_with(fmt::format("-{}.{}", n, ext))) return false;
    // Sizes count bytes: the head is 13 bytes long, four characters of three bytes and a hyphen.
    // The 15 after it are eight digits of date, a hyphen at index 8 and six digits of time.
    const std::string stamp = name.substr(head.size(), 15);
    return stamp.size() == 15 && stamp[8] == '-' &&
           std::all_of(stamp.begin(), stamp.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
  };
  EXPECT_TRUE(named(path, "1", "jpg")) << path;
  auto png = core::parse_json(paste(kPngBase64, "image/svg+xml"));
  const std::string second = png->find("data")->as_string();
  // Which number it gets depends on the clock: 2 if both pastes fall in the same second, 1 if a
  // new second began in between.
  EXPECT_TRUE(named(second, "1", "png") || named(second, "2", "png")) << png->dump();
  EXPECT_EQ(core::base64_encode(read_file(path)), kJpegBase64);

  // 3 MiB is far more than the 256 KiB head that sniff_image_type looks at, so a long input
  // without an image is covered too.
  const std::string zeros = core::base64_encode(std::string(3u << 20, '\0'));
  struct Case {
    std::string base64, reply;
  } refused[] = {
      {zeros, "粘贴的数据不是图片: 不是可识别的图片"},
      {"", "粘贴的数据不是图片: 不是可识别的图片"},
      {"aGVsbG8=", "粘贴的数据不是图片: 不是可识别的图片"},
      // An SVG is text the page would run as a document.
      {core::base64_encode("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>"), ""},
  };
  for (const auto& c : refused) {
    const std::string reply = paste(c.base64, "image/png");
    EXPECT_TRUE(reply.find("\"ok\":false") != std::string::npos) << reply;
    // An empty expected reply means that only the refusal counts and not its wording, as for the
    // SVG.
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, err(c.reply));
    }
  }
  // Counted after the refused pastes, so a file that one of them left behind would show up here.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path).parent_path())) ++files;
  EXPECT_EQ(files, 2u) << "only the two images were saved";
  // The data has to be bare base64. The prefix of a data URL is not cut off, and its `:` is
  // outside the base64 alphabet, so decoding fails before the bytes are looked at.
  EXPECT_TRUE(paste("data:image/png;base64,aGVsbG8=", "image/png").find("解码 base64 失败: ") != std::string::npos);

  // The pasted image folder is a built-in root; other places follow the policy.
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", path}})),
            ok("\"data:image/jpeg;base64," + std::string(kJpegBase64) + "\""));
  // JPEG bytes under a .PNG name: the type in the reply comes from the content.
  write_file(allowed / "pic.PNG", *core::base64_decode(kJpegBase64));
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "pic.PNG").string()}})),
            ok("\"data:image/jpeg;base64," + std::string(kJpegBase64) + "\""));
  write_file(allowed / "fake.png", "png");
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "fake.png").string()}})), err("不是图片文件"));
  write_file(allowed / "notes.txt", "t");
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "notes.txt").string()}})), err("不是图片文件"));
  // The content is no image either, yet the reply speaks of the missing authorisation: the policy
  // is asked before the content is judged.
  write_file(outside / "o.png", "o");
  EXPECT_TRUE(body("read_image_thumbnail_cmd", core::Json::object({{"path", (outside / "o.png").string()}})).find("未授权：") !=
              std::string::npos);
  {
    std::ofstream f(allowed / "big.jpg", std::ios::binary);
    f << *core::base64_decode(kJpegBase64);
    // Seeking to the last byte but writing only there makes the file exactly 20 MiB, the largest
    // size still accepted. The block closes the file, so the command sees its full size. The image
    // at the start still counts, whatever follows it.
    f.seekp(20 * 1024 * 1024 - 1);
    f.put('x');
  }
  EXPECT_NE(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "big.jpg").string()}})).find("\"ok\":true"),
            std::string::npos);
  {
    // One byte more, 20 MiB + 1, is past the limit.
    std::ofstream f(allowed / "big.jpg", std::ios::binary | std::ios::app);
    f.put('y');
  }
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "big.jpg").string()}})), err("文件过大"));
  EXPECT_EQ(body("read_image_thumbnail_cmd", core::Json::object({{"path", (allowed / "nope.png").string()}})), err("文件不存在"));
}

TEST_F(Policy, SettingsFolderIsProtectedWhateverThePolicySays) {
  const fs::path settings = home / ".zelvik" / "settings";
  write_file(settings / "master.key", "k");
  // A way into the settings folder from an allowed one, to show that the link's target is refused
  // as well.
  fs::create_directory_symlink(settings, allowed / "to_settings");
  // The most generous store there is: every directory allowed, the home folder a root, and no
  // protected root listed. Whatever is still refused is refused by a rule built into the policy.
  write_store("allow_all_directories = true\ndefault_allowed_roots = [" + core::json_quote(home.string()) + "]\n");
  for (const fs::path& p : {settings / "master.key", settings, settings / ".." / "settings" / "new.toml",
                            allowed / "to_settings" / "master.key"})
    EXPECT_EQ(decide(p), Kind::Denied) << p;
  // Only the settings folder is shut: a neighbour in the same data folder follows the generous
  // store.
  EXPECT_EQ(decide(home / ".zelvik" / "characters" / "x"), Kind::Allowed);
  // A grant cannot open it either, and fails with the refusal of a protected folder.
  EXPECT_TRUE(file_manager::grant_runtime_allowed_root(settings).error().message.starts_with("已拒绝："));
}

// What an approval keeps goes to the file with its verb and outlives the run; a grant for the run
// alone never reaches the file.
TEST_F(Policy, KeptRunTimeGrantsOutliveTheRunWithTheirVerbs) {
  using Access = file_manager::RuntimeRootAccess;
  using Kept = file_manager::RootKept;
  // Like decide, but for a stated kind of access, since a root granted for reading does not cover
  // writing.
  const auto decide_for = [](const fs::path& p, Access want) {
    auto d = file_manager::check_path_access(p, want);
    EXPECT_TRUE(d) << p;
    return d ? d->kind : Kind::Denied;
  };
  const fs::path docs = outside / "docs", out = outside / "out", tool = outside / "tool", later = outside / "later";
  // `later` is left out here, so its grant is made for a folder that does not exist yet.
  for (const auto& d : {docs, out, tool}) fs::create_directories(d);
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(docs, Access::Read, false, Kept::InFile));
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(out, Access::Write, false, Kept::InFile));
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(tool, Access::Read, true, Kept::InFile));
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(later, Access::Write, false, Kept::InFile));  // not made yet
  // Granted with the default arguments, which keep it for the run alone; it must not appear in the
  // file text expected below.
  const fs::path run_only = outside.parent_path() / "run-only";
  fs::create_directories(run_only);
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(run_only));
  const auto q = [](const fs::path& p) { return core::json_quote(p.string()); };
  const std::string a = q(allowed), g = q(guarded);
  // Each root stands in runtime_allowed_roots, and its verbs are told by the further lists: `out`
  // and `later` are writable, `tool` holds commands, and `docs` is in neither, so it is only read.
  // Lists of several entries take a line for each, with a comma after the last.
  const std::string kept = "roots = [" + a + "]\ndefault_allowed_roots = [" + a + "]\nruntime_allowed_roots = [\n    " + q(docs) +
                           ",\n    " + q(out) + ",\n    " + q(tool) + ",\n    " + q(later) + ",\n]\nprotected_roots = [" + g +
                           "]\nallow_all_directories = false\nruntime_writable_roots = [\n    " + q(out) + ",\n    " + q(later) +
                           ",\n]\nruntime_command_folders = [" + q(tool) + "]\n";
  EXPECT_EQ(read_file(file_manager::file_roots_path()), kept);

  // A new start: the file's roots with their verbs, and nothing of the run's own.
  file_manager::forget_runtime_roots_of_run();
  // The roots come back from the file in the order they were granted, without run_only.
  EXPECT_EQ(file_manager::runtime_allowed_roots(), (std::vector<fs::path>{docs, out, tool, later}));
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Read), Kind::Allowed);
  // The verb survived too: `docs` was kept for reading, so writing there still asks.
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Write), Kind::NeedsConfirmation);
  EXPECT_EQ(decide_for(out / "b.txt", Access::Write), Kind::Allowed);
  EXPECT_EQ(decide_for(run_only / "c.txt", Access::Read), Kind::NeedsConfirmation);
  // The folder is made only after the new start, and the grant kept for its path applies to it.
  fs::create_directories(later);
  EXPECT_EQ(decide_for(later / "d.txt", Access::Write), Kind::Allowed);
  EXPECT_EQ(file_manager::load_effective_file_roots()->runtime_command_folders, std::vector<fs::path>{tool});
  // Granted for writing where it was read before: a root of its own for writing.
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(docs, Access::Write, false, Kept::InFile));
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Write), Kind::Allowed);
  // One removal takes away both the reading and the writing root of `docs`, so its path is nowhere
  // in the file afterwards.
  ASSERT_TRUE(file_manager::remove_runtime_allowed_root(docs));
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Read), Kind::NeedsConfirmation);
  EXPECT_EQ(read_file(file_manager::file_roots_path()).find(docs.string()), std::string::npos);

  // Older files: the key with no verbs gives read roots; no key, none. What no grant could make, an
  // entry no longer there, a verb of no root and a relative text are left out.
  write_store("default_allowed_roots = [" + a + "]\nruntime_allowed_roots = [" + q(docs) + ", \"/\", " + q(home) + ", " +
              q(home / ".zelvik" / "work") + ", \"relative\", " + a + "]\nruntime_writable_roots = [" + q(out) + "]\n");
  // Of the six listed entries one is left. The root directory and the home folder could not have
  // been granted, the relative text fixes no place, and `allowed` repeats a default root.
  EXPECT_EQ(file_manager::runtime_allowed_roots(), std::vector<fs::path>{docs});
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Read), Kind::Allowed);
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Write), Kind::NeedsConfirmation);
  // `out` was listed as writable but not as an allowed run-time root, and a verb without its root
  // grants nothing.
  EXPECT_EQ(decide_for(out / "b.txt", Access::Write), Kind::NeedsConfirmation);
  EXPECT_EQ(decide_for(home / "x", Access::Read), Kind::NeedsConfirmation);
  // The file is written back without the dropped entries, and the list of writable roots
  // disappears once it would be empty.
  EXPECT_EQ(read_file(file_manager::file_roots_path()),
            "roots = [" + a + "]\ndefault_allowed_roots = [" + a + "]\nruntime_allowed_roots = [" + q(docs) + "]\nprotected_roots = []\n"
            "allow_all_directories = false\n");
  write_store("default_allowed_roots = [" + a + "]\n");
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());

  // A kept folder swapped for a link since leads nowhere granted.
  write_store("runtime_allowed_roots = [" + q(docs) + "]\n");
  const fs::path elsewhere = outside.parent_path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The real folder has to move away first, because the link needs its name.
  fs::rename(docs, outside / "docs.old");
  fs::create_directory_symlink(elsewhere, docs);
  // Neither way in is granted: not the kept name, which is a link now, and not the folder it leads
  // to, which no one approved.
  EXPECT_EQ(decide_for(docs / "a.txt", Access::Read), Kind::NeedsConfirmation);
  EXPECT_EQ(decide_for(elsewhere / "a.txt", Access::Read), Kind::NeedsConfirmation);

  // Cleared: the file's roots and the run's; a file that holds none is not written.
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(run_only));
  ASSERT_TRUE(file_manager::clear_runtime_allowed_roots());
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());
  // Equal positions mean that the key, where the file has it, is followed by an empty list. They
  // are equal as well when the key is absent.
  EXPECT_EQ(read_file(file_manager::file_roots_path()).find("runtime_allowed_roots = []"),
            read_file(file_manager::file_roots_path()).find("runtime_allowed_roots"));
  // Without a file there is nothing to clear, and clearing must not create one.
  fs::remove(file_manager::file_roots_path());
  ASSERT_TRUE(file_manager::clear_runtime_allowed_roots());
  EXPECT_FALSE(fs::exists(file_manager::file_roots_path()));
}

TEST_F(Policy, RunTimeGrantsForTheRunAloneLiveInMemory) {
  // Has the file rewritten in its normal form now. Otherwise that rewrite would happen after
  // `before` was read, and the comparison below would blame the grant for it.
  ASSERT_TRUE(file_manager::load_effective_file_roots());  // the stored file in its normal form
  const std::string before = read_file(file_manager::file_roots_path());
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(outside));
  EXPECT_EQ(decide(outside / "f.txt"), Kind::Allowed);
  EXPECT_EQ(file_manager::runtime_allowed_roots(), std::vector<fs::path>{outside});
  EXPECT_EQ(read_file(file_manager::file_roots_path()), before);
  // A root already covered adds nothing; a single file admits only itself.
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(allowed / "sub"));
  const fs::path other = outside.parent_path() / "other";
  fs::create_directories(other);
  // The file is never created. The grant holds for that very path, so two.txt beside it still
  // needs confirmation.
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(other / "one.txt"));
  EXPECT_EQ(file_manager::runtime_allowed_roots(), (std::vector<fs::path>{outside, other / "one.txt"}));
  EXPECT_EQ(decide(other / "one.txt"), Kind::Allowed);
  EXPECT_EQ(decide(other / "two.txt"), Kind::NeedsConfirmation);
  // Never the root, the home folder, the data folder or what holds them.
  for (const fs::path& p : {fs::path("/"), home, home / ".zelvik", home.parent_path()}) {
    auto r = file_manager::grant_runtime_allowed_root(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().message.starts_with("不能临时授权根目录、用户主目录或数据目录: ")) << r.error().message;
  }
  ASSERT_TRUE(file_manager::clear_runtime_allowed_roots());
  EXPECT_EQ(decide(outside / "f.txt"), Kind::NeedsConfirmation);
}

TEST_F(Policy, SuggestionIsTheFolderTheCallNames) {
  // This one exists, while `new/deeper/f.txt` does not; in both cases the last name is taken as a
  // file and its folder is suggested.
  write_file(outside / "file.txt", "f");
  struct Case { fs::path path, want; } cases[] = {
      {outside / "new" / "deeper" / "f.txt", outside / "new" / "deeper"},  // not the nearest existing folder
      {outside / "file.txt", outside},
      {outside, outside},
      {home / "notes.txt", home / "notes.txt"},  // the home folder itself is never suggested
      {home / ".zelvik" / "x.md", home / ".zelvik" / "x.md"},
  };
  // For a path straight in the home or data folder, the folder around it could not be granted, so
  // the suggestion narrows to the path itself. An existing folder such as outside is suggested as
  // it is.
  for (const auto& c : cases) {
    auto d = file_manager::check_path_access(c.path);
    ASSERT_TRUE(d && d->kind == Kind::NeedsConfirmation) << c.path;
    EXPECT_EQ(d->suggested_root, c.want) << c.path;
  }
}

TEST_F(Policy, EditsOfTheStoreNeverLoseEachOther) {
  std::vector<fs::path> dirs;
  for (int i = 0; i < 40; ++i) {
    dirs.push_back(outside / ("p" + std::to_string(i)));
    fs::create_directories(dirs.back());
  }
  // Each thread adds its own half of the folders, 0 to 19 and 20 to 39, so no entry is added twice
  // and a missing one can only have been lost.
  auto add_range = [&](int from) {
    for (int i = from; i < from + 20; ++i) {
      // An edit reads the store, changes it and writes it back. If two edits started from the same
      // state, the later write would drop the earlier entry; the reader below may write the file
      // as well and adds a third party to the race.
      auto r = file_manager::edit_file_roots([&](file_manager::FileRootStore& s) {
        s.protected_roots.push_back(dirs[static_cast<std::size_t>(i)].string());
        return core::Status{};
      });
      EXPECT_TRUE(r);
      (void)file_manager::load_effective_file_roots();  // normalising readers run meanwhile
    }
  };
  std::thread a(add_range, 0), b(add_range, 20);
  a.join();
  b.join();
  // Read only after both threads have ended, so all 40 entries have to be there.
  auto roots = file_manager::load_effective_file_roots();
  ASSERT_TRUE(roots);
  for (const auto& d : dirs) EXPECT_TRUE(file_manager::path_within_roots(d, roots->protected_roots)) << d;
}

// Paths compare by their names: repeated, `.` and end separators are no names, `..` is one, and
// a folder holds only what lies below one of its names, never a longer name.
// The file manager's own operations act relative to the folder the check reached: a folder
// swapped for a link to the outside while they run (a background program can do it) never has
// them delete, make or rename anything there, however the timing falls.
TEST_F(Policy, AFolderSwappedForALinkKeepsTheCheckedOperationsInside) {
  // An upper bound, so that the loop has names left on a machine where most attempts hit the link.
  constexpr int kVictims = 2000;
  fs::create_directories(allowed / "sub");
  // The same names exist in both folders. An operation that went through the link would therefore
  // find its file in outside and do visible harm, not just fail.
  for (int i = 0; i < kVictims; ++i)
    for (const fs::path& dir : {allowed / "sub", outside}) write_file(dir / fmt::format("v{}", i), "v");
  fs::create_directory_symlink(outside, allowed / "swap");
  const std::string sub = (allowed / "sub").string();
  std::size_t deleted = 0, made = 0, renamed = 0;
  {
    // Swaps the folder and the link in the background for as long as this block runs; the block
    // ends before outside is inspected.
    zv_testing::EntrySwapper swapper(allowed / "sub", allowed / "swap");
    // At least 200 rounds, then on until each kind of operation has succeeded 20 times, or until
    // the names run out.
    for (int i = 0; i < kVictims && (i < 200 || deleted < 20 || made < 20 || renamed < 20); ++i) {
      // Only successes are added up. A failed call is no test failure, since a refusal is right
      // while the link stands in the folder's place.
      deleted += body("delete_entry_cmd", core::Json::object({{"path", fmt::format("{}/v{}", sub, i)}})) == ok();
      made += body("create_file_cmd", core::Json::object({{"path", sub}, {"name", fmt::format("c{}", i)}})) == ok();
      made += body("create_directory_cmd", core::Json::object({{"path", sub}, {"name", fmt::format("d{}", i)}})) == ok();
      // Deletions go up from v0 and renames down from v1999, so they do not compete for the same
      // file in the first 1000 rounds.
      const std::string name = fmt::format("v{}", kVictims - 1 - i);
      // The reply holds the new path, so only its start is compared.
      renamed += body("rename_entry_cmd", core::Json::object({{"path", sub + "/" + name}, {"newName", name + "-r"}})).starts_with(R"({"ok":true)");
    }
    // A count above zero shows that the folder really was swapped during the run.
    EXPECT_GT(swapper.stop(), 0u);
  }
  std::size_t victims = 0;
  std::string other;
  for (const auto& e : fs::directory_iterator(outside)) {
    const std::string name = e.path().filename().string();
    // An untouched file still has its plain name. Anything else in outside, such as a c or d entry
    // or a name ending in -r, was made or renamed there through the link and is listed in the
    // failure message.
    if (name.starts_with('v') && !name.ends_with("-r")) ++victims;
    else other += name + " ";
  }
  EXPECT_EQ(victims, static_cast<std::size_t>(kVictims)) << "deleted inside: " << deleted;
  EXPECT_EQ(other, "") << "made or renamed outside";
  // The race was met: operations went through where the folder was the real one.
  EXPECT_GT(deleted, 0u);
  EXPECT_GT(made, 0u);
  EXPECT_GT(renamed, 0u);
}

// The comparison never touches the disk, so `..` does not climb: /a/b/../c counts as inside /a/b,
// since its first two names match, and /a/c is not inside /a/b/.. . Paths therefore have to be
// resolved before they are compared.
TEST(PathNames, WithinAndEqualCompareNamesNotText) {
  const struct {
    const char* path;
    const char* root;
    bool within, equal;
  } cases[] = {
      {"/a/b", "/a/b", true, true},
      {"/a//b/", "/a/./b", true, true},
      {"/a/b/./", "/a/b", true, true},
      {"/a/b/c", "/a/b", true, false},
      {"/a/b/c", "/a//b/", true, false},
      {"/a/bc", "/a/b", false, false},
      {"/a", "/a/b", false, false},
      {"/a/b/../c", "/a/b", true, false},
      {"/a/c", "/a/b/..", false, false},
      {"a/b", "/a", false, false},
      {"a/b", "a", true, false},
      {"/x", "/", true, false},
      {"/", "/", true, true},
      {"//", "/", true, true},
  };
  // Equality is checked in both directions, as it has to be symmetric; being within is not. The
  // list form puts a root that holds none of the paths first, so the search has to go on to the
  // second one.
  for (const auto& c : cases) {
    EXPECT_EQ(file_manager::path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(file_manager::path_within_roots(c.path, {"/elsewhere", c.root}), c.within) << c.path << " in " << c.root;
    EXPECT_EQ(file_manager::paths_equal(c.path, c.root), c.equal) << c.path << " = " << c.root;
    EXPECT_EQ(file_manager::paths_equal(c.root, c.path), c.equal) << c.root << " = " << c.path;
  }
  // An empty list of roots holds nothing, not everything.
  EXPECT_FALSE(file_manager::path_within_roots("/a", {}));
}

}  // namespace
