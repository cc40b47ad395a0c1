/*
 * Pins down the skill catalogue, front matter parsing, install state, prompt block, plugin
 * commands, package scan and GitHub fetch, mostly by exact texts and file bytes. Fixture tests
 * write plugin folders or plugins.toml under a test home, call a library function or a named
 * command, and compare the reply or the files left behind. The installed-skill cache lives outside
 * the fixture, so tests drop it where files changed behind its back. GitHub tests redirect the raw
 * base address to a local server, and their teardown puts the default environment back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/log_capture.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "net/tls_env.hpp"
#include "testing/http_server.hpp"
#include "testing/tls.hpp"
#include "skills/catalog.hpp"
#include "skills/commands.hpp"
#include "skills/env.hpp"
#include "skills/github.hpp"
#include "skills/manage.hpp"
#include "skills/installed.hpp"
#include "skills/plugins.hpp"
#include "skills/security.hpp"

using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;

namespace {

// Adds paths, a plugin writer and reply builders to the home fixture, from which dir(),
// settings(), call(), data() and table_ are inherited.
class SkillsTest : public zv_testing::HomeTest {
 protected:
  // Commands have to be in the table before a test can call them by name. Dropping the cache keeps
  // a list built by an earlier test in the same process from answering for this one.
  void SetUp() override {
    skills::register_commands(table_);
    skills::invalidate_installed_skills_cache();
  }
  fs::path plugins() const { return dir() / ".zelvik" / "work" / "plugins"; }
  fs::path state() const { return settings() / "plugins.toml"; }
  // Reads through load_plugin_store, so tests see the normalised ids and not the raw file. A
  // failed load marks the test as failed and returns an empty list, which avoids dereferencing the
  // error.
  std::vector<std::string> installed() {
    auto s = skills::load_plugin_store(state());
    EXPECT_TRUE(s);
    return s ? s->installed : std::vector<std::string>{};
  }
  // Folder and id are separate so that a test can make them differ. The values go into the TOML
  // text unescaped, so they must not contain quotes or backslashes. Nothing here touches
  // plugins.toml or the cache.
  void write_plugin(const std::string& folder, const std::string& id, const char* source, const std::string& skill_md) {
    write_file(plugins() / folder / "plugin.toml",
         "id = \"" + id + "\"\nskill_name = \"notes\"\nname = \"笔记\"\ndescription = \"d\"\nicon_key = \"puzzle\"\n"
         "category = \"效率\"\nversion = \"1.0.0\"\nauthor = \"user\"\nsource = \"" + source + "\"\n");
    write_file(plugins() / folder / "SKILL.md", skill_md);
  }
  static std::string ok_null() { return R"({"ok":true,"data":null,"error":null})"; }
  // The text is JSON-quoted because the tests compare whole replies as strings, including field
  // order and the absence of spaces.
  static std::string err(const std::string& text) { return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}"; }
};

// What the body of one built-in skill text must contain, apart from the front matter, which is
// derived from the catalogue row.
struct BuiltinBody {
  const char* skill_name;
  const char* goal;
  // Heading of the section that must follow the steps after a blank line and open with a bullet.
  const char* section;
  std::vector<const char*> names;  // tools or script paths the text must mention
};

// The order must match the catalogue, since rows are paired by index. A new built-in skill needs
// an entry here at the same position, as well as the new count and id in the test below.
const BuiltinBody kBodies[] = {
    {"document-processor", "在多种文档格式之间保持内容准确和结构一致。", "输出要求", {}},
    {"data-analysis-engine", "把原始数据转化为可执行的业务结论。", "输出要求", {}},
    {"spreadsheet-processor", "提升表格处理效率并降低人工改表错误率。", "输出要求", {}},
    {"web-data-extractor", "把网页内容转成可分析的数据资产。", "输出要求", {}},
    {"translation-assistant", "提供语义准确、语气一致、格式稳定的翻译结果。", "输出要求", {}},
    {"presentation-generator", "快速产出结构完整、叙事清晰的演示文稿草案。", "输出要求", {}},
    {"image-processor", "在保证画质的前提下完成批量图片处理。", "输出要求", {}},
    {"contract-review", "快速识别合同风险并给出可落地修改建议。", "输出要求", {}},
    {"mac-finder-automation", "在 macOS 上稳定完成 Finder 文件整理，不破坏原文件结构。", "输出要求",
     {"list_directory", "mac_click_menu_item", "mac_open_app", "mac_send_keystroke", "read_file"}},
    {"mac-safari-tabs", "将 Safari 标签页管理变成可重复、可审计的流程。", "输出要求",
     {"mac_click_menu_item", "mac_list_menu_items", "mac_open_app"}},
    {"mac-settings-navigator", "帮助用户快速定位并修复 macOS 自动化相关权限问题。", "输出要求", {"mac_open_app"}},
    {"mac-menu-actions", "以“菜单栏路径”驱动 GUI 操作，降低脚本脆弱性。", "输出要求",
     {"mac_click_menu_item", "mac_get_frontmost_app", "mac_list_menu_items"}},
    {"mac-shortcut-orchestrator", "将高频键盘动作封装为可复用的自动化步骤。", "输出要求", {"mac_open_app", "mac_send_keystroke"}},
    {"mac-clipboard-pipeline", "把跨应用复制/粘贴流程转成稳定流水线。", "输出要求",
     {"mac_open_app", "mac_send_keystroke", "read_clipboard", "write_clipboard"}},
    {"git-workflow-assistant", "在提交前自动完成最小必要检查并给出可执行修复建议。", "输出要求", {}},
    {"cloud-deploy-keeper", "把部署动作拆解成可审核的检查清单，降低发布风险。", "输出要求", {}},
    {"xcode-build-simulator", "在 macOS 上把 Xcode 的重复构建流程标准化并降低误操作。", "脚本资源",
     {"mac_open_app", "mac_send_keystroke", "scripts/open_project_and_run.applescript"}},
    {"vscode-workspace-automation", "让 VS Code 的多仓库工作流可复用、可快速切换。", "脚本资源",
     {"scripts/open_workspace_and_split.applescript"}},
    {"iterm-session-orchestrator", "让终端启动脚本不依赖人工重复输入。", "脚本资源", {"scripts/new_tabs_and_commands.applescript"}},
    {"notion-page-sync", "把 Notion 记录流程模板化，减少人工重复切换。", "脚本资源", {"scripts/open_notion_quick_find.applescript"}},
    {"wechat-desktop-assistant", "提升微信桌面端高频沟通任务的处理效率。", "脚本资源",
     {"scripts/search_contact_and_paste.applescript"}},
    {"keynote-layout-automation", "将 Keynote 排版准备流程标准化，缩短制作时间。", "脚本资源",
     {"scripts/open_template_and_prepare.applescript"}},
    {"numbers-sheet-automation", "让 Numbers 的常规处理动作可复用、可追踪。", "脚本资源",
     {"scripts/open_sheet_and_prepare_export.applescript"}},
    {"preview-pdf-automation", "把 Preview 的 PDF 处理流程转成标准动作，降低遗漏。", "脚本资源", {"scripts/open_pdf_and_rotate.applescript"}},
    {"local-file-ops", "在不越权、不误删的前提下，把杂乱文件整理为可交付结构。", "输出要求",
     {"copy_entry", "create_directory", "delete_entry", "get_file_info", "list_directory", "move_entry", "read_file", "write_file"}},
    {"command-diagnostics", "把“命令报错”转成可复现、可修复、可回归验证的问题清单。", "输出要求", {"get_system_info", "run_command"}},
};

TEST(Catalog, RowsOrderAndLookups) {
  auto rows = skills::builtin_plugin_catalog();
  ASSERT_EQ(rows.size(), 26u);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // Ids are strings with gaps in their numbering, and this order is what the catalogue must
  // return. "5" is one of the gaps, which is why it serves as an unknown id further down.
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4", "6", "8", "9", "10", "12", "13", "14", "15", "16", "17", "18",
                                           "19", "20", "21", "22", "23", "24", "25", "26", "27", "28", "29", "30"}));
  EXPECT_EQ(rows[0].name, "文档处理器");
  EXPECT_EQ(rows[25].tags, (std::vector<std::string>{"run_command", "日志分析", "构建排障", "回归检查"}));
  for (const auto& r : rows) EXPECT_EQ(r.tags.size(), 4u) << r.id;
  // The lookup ignores blanks around the id.
  ASSERT_NE(skills::find_catalog_item(" 3 "), nullptr);
  EXPECT_EQ(skills::find_catalog_item(" 3 ")->name, "数据分析引擎");
  // A skill name is no key for this lookup; only ids are.
  for (const char* none : {"", "5", "document-processor"}) EXPECT_EQ(skills::find_catalog_item(none), nullptr) << none;
  EXPECT_TRUE(skills::builtin_skill_text("local-file-ops"));
  // Texts are found by the exact skill name, without case folding.
  EXPECT_FALSE(skills::builtin_skill_text("LOCAL-FILE-OPS"));
}

TEST(Catalog, BuiltinTextsFollowTheirRows) {
  auto rows = skills::builtin_plugin_catalog();
  // This has to stop the test on a mismatch, because the loop indexes kBodies by the catalogue's
  // row number.
  ASSERT_EQ(std::size(kBodies), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& want = kBodies[i];
    ASSERT_EQ(row.skill_name, want.skill_name);
    auto text = skills::builtin_skill_text(row.skill_name);
    ASSERT_TRUE(text) << row.skill_name;
    const std::string_view t = *text;
    // Both bounds are inclusive and count bytes, so one Chinese character in UTF-8 usually counts
    // as three.
    EXPECT_GE(t.size(), 748u) << row.skill_name;
    EXPECT_LE(t.size(), 1138u) << row.skill_name;
    // Every line ends in CR LF.
    for (std::size_t p = t.find('\n'); p != std::string_view::npos; p = t.find('\n', p + 1))
      ASSERT_TRUE(p > 0 && t[p - 1] == '\r') << row.skill_name;
    // The expected header is rebuilt from the catalogue row, so changing a description, version or
    // icon in only one of the two places fails here.
    const std::string head = "---\r\nname: " + row.skill_name + "\r\ndescription: " + row.description +
                             "\r\nmetadata:\r\n  plugin_id: \"" + row.id + "\"\r\n  display_name: \"" + row.name +
                             "\"\r\n  category: \"" + row.category + "\"\r\n  icon_key: \"" + row.icon_key +
                             "\"\r\n  version: \"" + row.version + "\"\r\n  author: \"" + row.author + "\"\r\n---\r\n\r\n";
    EXPECT_TRUE(t.starts_with(head)) << row.skill_name;
    auto fm = skills::parse_skill_front_matter(t);
    EXPECT_EQ(fm.name, row.skill_name);
    const std::string body = skills::strip_skill_front_matter(t);
    // Stripping removes the front matter through the end of its closing line. The blank line after
    // it stays, hence the leading CR LF.
    EXPECT_TRUE(body.starts_with(std::string("\r\n# 目标\r\n") + want.goal + "\r\n\r\n## 执行步骤\r\n1. ")) << row.skill_name;
    for (const char* step : {"\r\n2. ", "\r\n3. ", "\r\n4. "}) EXPECT_NE(body.find(step), std::string::npos) << row.skill_name;
    // Together with the loop above, this fixes the number of steps at four.
    EXPECT_EQ(body.find("\r\n5. "), std::string::npos) << row.skill_name;
    EXPECT_NE(body.find(std::string("\r\n\r\n## ") + want.section + "\r\n- "), std::string::npos) << row.skill_name;
    for (const char* name : want.names) EXPECT_NE(body.find(name), std::string::npos) << row.skill_name << " " << name;
  }
}

// The rows show which blocks count as front matter and which value wins. An empty "name:" gives an
// empty string, not an absent one. Indented keys count as well and a later one replaces an earlier
// one, so the block with "name: inner" ends with "inner". "Name" and "name :" are not recognised
// as keys, yet their block is still stripped.
TEST(FrontMatter, EdgeCases) {
  struct Case {
    const char* text;
    std::optional<std::string> name, description;
    const char* body;
  } cases[] = {
      {"---\r\nname: a\r\ndescription: \"b\"\r\n---\r\nbody\r\n", "a", "b", "body\r\n"},
      {"---\nname:\n---\nx", "", std::nullopt, "x"},
      {"---\nname: a\nno closing line\n", std::nullopt, std::nullopt, "---\nname: a\nno closing line\n"},
      {"---\n---\nbody", std::nullopt, std::nullopt, "---\n---\nbody"},  // empty front matter is not one
      {"no front matter", std::nullopt, std::nullopt, "no front matter"},
      {"---\nname: \"'q'\"\nmetadata:\n  name: inner\n  description: 'x'\n---\n", "inner", "x", ""},
      {"---\nName: a\nname : b\n---\nz", std::nullopt, std::nullopt, "z"},
  };
  for (const auto& c : cases) {
    auto fm = skills::parse_skill_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
    // Text without a complete front matter block must come back unchanged, opening dashes
    // included.
    EXPECT_EQ(skills::strip_skill_front_matter(c.text), c.body) << c.text;
  }
}

TEST_F(SkillsTest, InstallState) {
  // With no state file yet, all built-in plugins count as installed. The ids are ordered as text,
  // which places "19" before "2" and "30" before "4".
  EXPECT_EQ(installed(), (std::vector<std::string>{"10", "12", "13", "14", "15", "16", "17", "18", "19", "2", "20", "21", "22",
                                                   "23", "24", "25", "26", "27", "28", "29", "3", "30", "4", "6", "8", "9"}));
  // An existing but empty file differs from a missing one: it means that nothing is installed.
  write_file(state(), "");
  EXPECT_TRUE(installed().empty());
  // Normalisation trims, removes duplicates and drops ids that belong to no plugin: " 3 " and "3"
  // become one entry and "99" disappears.
  write_file(state(), "installed = [\" 3 \", \"3\", \"99\"]\n");
  EXPECT_EQ(installed(), std::vector<std::string>{"3"});

  zv_testing::LogCapture logs;
  // A string where an array belongs makes the file corrupt. The load still succeeds with an empty
  // list, logs one error, copies the bytes to a backup and leaves the file itself alone.
  write_file(state(), "installed = \"3\"\n");
  EXPECT_TRUE(installed().empty());
  EXPECT_EQ(logs.count(core::log::Level::Error, "插件状态文件已损坏"), 1u);
  EXPECT_EQ(read_file(state()), "installed = \"3\"\n");
  int backups = 0;
  for (const auto& e : fs::directory_iterator(settings())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("plugins.toml.corrupt.") && name.ends_with(".bak")) {
      ++backups;
      EXPECT_EQ(read_file(e.path()), "installed = \"3\"\n");
    }
  }
  // The corrupt file was loaded once, so there must be one backup.
  EXPECT_EQ(backups, 1);

  // Installing over the corrupt file starts from the empty list and rewrites the file in valid
  // form, with the id trimmed.
  EXPECT_TRUE(skills::install_plugin(" 3 "));
  EXPECT_EQ(installed(), std::vector<std::string>{"3"});
  EXPECT_EQ(read_file(state()), "installed = [\"3\"]\n");
  // Repeating an install and uninstalling something not on the list both succeed, and neither
  // changes the list.
  EXPECT_TRUE(skills::install_plugin("3"));
  EXPECT_TRUE(skills::uninstall_plugin("9"));
  EXPECT_EQ(installed(), std::vector<std::string>{"3"});
  EXPECT_EQ(skills::install_plugin("  ").error().message, "插件 ID 不能为空");
  EXPECT_EQ(skills::install_plugin("user_x").error().message, "插件不存在: user_x");
  // ".." is not a plain folder name, so it gets the same answer as an unknown plugin.
  EXPECT_EQ(skills::install_plugin("..").error().message, "插件不存在: ..");
  // A folder without a record passes the check, but normalisation drops the id.
  fs::create_directories(plugins() / "empty");
  EXPECT_TRUE(skills::install_plugin("empty"));
  EXPECT_EQ(installed(), std::vector<std::string>{"3"});
}

TEST_F(SkillsTest, PluginFoldersAreListed) {
  // A folder with only SKILL.md still gets a record. Its skill name comes from the front matter,
  // its display name from the folder, its id from the folder with "imported_" in front, and the
  // remaining fields from fixed defaults.
  write_file(plugins() / "notes" / "SKILL.md", "---\nname: my-notes\n---\nbody");
  auto recs = skills::scan_plugin_dirs();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].description, "(无描述)");
  EXPECT_EQ(recs[0].icon_key, "puzzle");
  EXPECT_EQ(recs[0].name, "notes");
  EXPECT_EQ(recs[0].id, "imported_notes");
  EXPECT_EQ(recs[0].skill_name, "my-notes");
  EXPECT_EQ(recs[0].version, "0.0.0");
  EXPECT_EQ(recs[0].author, "unknown");
  EXPECT_EQ(recs[0].category, "导入");
  EXPECT_EQ(recs[0].source, skills::SkillSource::Imported);
  // The defaults apply only when plugin.toml is missing. One that is present but does not parse,
  // here because the id is a number, removes the folder from the listing.
  write_file(plugins() / "notes" / "plugin.toml", "id = 1\n");
  EXPECT_TRUE(skills::scan_plugin_dirs().empty());
  // The record's id is the one listed, whatever the folder is called. The broken "notes" folder is
  // still there and still skipped, so the count is one.
  write_plugin("other_folder", "listed_id", "user_created", "x");
  recs = skills::scan_plugin_dirs();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].id, "listed_id");
}

TEST_F(SkillsTest, PromptBlock) {
  auto snap = skills::load_installed_skills();
  ASSERT_TRUE(snap);
  auto lines = core::split(snap->prompt_block, "\n");
  // One heading, 26 built-in skills and one closing hint make 28 lines.
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "可用技能（Agent Skills 标准）:");
  // A line shows at most three tags, although each catalogue row has four; the last row's "回归检查"
  // is missing from its line for that reason.
  EXPECT_EQ(lines[1], "- 文档处理器 (document-processor)：Word、PDF、Markdown");
  EXPECT_EQ(lines[26], "- 命令诊断助手 (command-diagnostics)：run_command、日志分析、构建排障");
  EXPECT_EQ(lines[27],
            "需要详细说明时先调用 list_skills，再用 load_skill 加载具体技能。系统会在下一轮自动清理该技能全文，避免上下文膨胀；若仍需原文请再次调用。");
  // Without any skills, a placeholder line stands between the heading and the hint.
  EXPECT_EQ(skills::build_skills_prompt_block({}, {}),
            "可用技能（Agent Skills 标准）:\n（当前无已安装技能，可在插件中心安装后使用）\n" + lines[27]);

  // This record has no tags, so its line falls back to the category.
  skills::ExternalPlugin mine;
  mine.id = "user_notes";
  mine.name = "笔记";
  mine.skill_name = "notes";
  mine.category = "效率";
  mine.source = skills::SkillSource::UserCreated;
  skills::ExternalPlugin twin = mine;  // a record with a built-in id is listed as well
  twin.id = "2";
  twin.source = skills::SkillSource::Builtin;
  twin.tags = {"a", "b", "c", "d"};
  // Its id is not in the installed list passed below, so it must not appear in the block.
  skills::ExternalPlugin absent = mine;
  absent.id = "imported_x";
  // Catalogue skills come before the folder records, even though "user_notes" is first in the
  // installed list. Id "2" matches a catalogue row and a record, so it gives two lines. Only the
  // user-created record carries the "[自建]" prefix.
  EXPECT_EQ(skills::build_skills_prompt_block({"user_notes", "2"}, {mine, twin, absent}),
            "可用技能（Agent Skills 标准）:\n- 文档处理器 (document-processor)：Word、PDF、Markdown\n- [自建]笔记 (notes)：效率\n"
            "- 笔记 (notes)：a、b、c\n" + lines[27]);
}

TEST_F(SkillsTest, SkillContentLookup) {
  // The id, the skill name in any case with blanks around it, and the display name must all lead
  // to the same skill.
  for (const char* q : {"2", " DOCUMENT-PROCESSOR ", "文档处理器"}) {
    auto c = skills::read_skill_content(q);
    ASSERT_TRUE(c) << q;
    EXPECT_EQ(c->id, "2");
    // The content starts at the heading, so the blank line that strip_skill_front_matter leaves
    // behind is gone here.
    EXPECT_TRUE(c->content.starts_with("# 目标\r\n")) << q;
  }
  EXPECT_EQ(skills::read_skill_content("  ").error().message, "未找到技能: ");
  // The message repeats the query in its original case, not the folded form used for matching.
  EXPECT_EQ(skills::read_skill_content("Ünknown").error().message, "未找到技能: Ünknown");

  write_plugin("user_notes", "user_notes", "user_created", "---\nname: notes\n---\n");
  // The folder was written directly and not through a command, so a list cached by the lookups
  // above would not contain it.
  skills::invalidate_installed_skills_cache();
  // Front matter with nothing after it counts as empty content and has its own error.
  EXPECT_EQ(skills::read_skill_content("user_notes").error().message, "技能内容为空: notes");
  write_file(plugins() / "user_notes" / "SKILL.md", "fresh body");
  EXPECT_EQ(skills::read_skill_content("NOTES")->content, "fresh body");  // read on every call
  fs::remove(plugins() / "user_notes" / "SKILL.md");
  // The skill is still known from the cached list, so the missing file shows up as a read error
  // and not as an unknown skill.
  EXPECT_TRUE(skills::read_skill_content("notes").error().message.starts_with("读取技能文件失败: "));
}

// A plugin file that cannot be read: the reader's kind (open, read) reaches the commands under
// their own texts, which stay as the page knows them.
TEST_F(SkillsTest, AnUnreadablePluginFileKeepsItsKindUpToTheCommand) {
  write_plugin("user_notes", "user_notes", "user_created", "---\nname: notes\n---\nbody\n");
  skills::invalidate_installed_skills_cache();
  const fs::path skill = plugins() / "user_notes" / "SKILL.md";
  const fs::path toml = plugins() / "user_notes" / "plugin.toml";
  const std::string shown = core::path_display_string(skill);
  auto folder_at = [](const fs::path& p) {
    fs::remove(p);
    fs::create_directories(p);  // opens, but read() answers EISDIR
  };
  // The target is the link's own file name, resolved in the same folder, so the link points to
  // itself and following it never ends.
  auto loop_at = [](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(p.filename(), p);  // open() answers ELOOP
  };

  folder_at(skill);
  auto content = skills::get_plugin_content_cmd("user_notes");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "读取插件内容失败: 读取技能文件失败: " + shown + " (Is a directory)");
  // The kind is checked along with the text because both prefixes are added around the original
  // error, and wrapping must not lose how it failed.
  EXPECT_TRUE(content.error().is_read());

  loop_at(skill);
  content = skills::get_plugin_content_cmd("user_notes");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "读取插件内容失败: 读取技能文件失败: " + shown + " (Too many levels of symbolic links)");
  EXPECT_TRUE(content.error().is_open());

  write_file(skill, "---\nname: notes\n---\nbody\n");
  // Confirming needs the package's plugin.toml, so this file is made unreadable while SKILL.md is
  // readable again.
  folder_at(toml);
  auto confirmed = skills::confirm_plugin_security_cmd("user_notes");
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message, "确认安全状态失败: Is a directory");
  EXPECT_TRUE(confirmed.error().is_read());

  // The store of installed plugins, unreadable: the lookup under it says so, with the kind.
  fs::remove_all(plugins() / "user_notes");
  folder_at(state());
  // Without this the lookup could answer from the cached list and never open the damaged store.
  skills::invalidate_installed_skills_cache();
  content = skills::get_plugin_content_cmd("user_notes");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().message, "读取插件内容失败: 查找技能失败: Is a directory");
  EXPECT_TRUE(content.error().is_read());
}

TEST_F(SkillsTest, SanitizeSkillName) {
  // Letters are lowered, runs of other characters become one hyphen, and hyphens at either end are
  // cut: "  My Cool Skill!! " gives "my-cool-skill". A name of 64 characters is still accepted.
  struct Case { std::string in; std::string out; } ok[] = {
      {"  My Cool Skill!! ", "my-cool-skill"}, {"a__b", "a-b"}, {"--x--", "x"}, {std::string(64, 'a'), std::string(64, 'a')},
  };
  for (const auto& c : ok) EXPECT_EQ(*skills::sanitize_skill_name(c.in), c.out) << c.in;
  EXPECT_EQ(skills::sanitize_skill_name(std::string(65, 'a')).error().message, "技能名称不能超过 64 个字符");
  // Blank input and input with nothing usable in it are reported differently. Chinese characters
  // are not kept, so a purely Chinese name falls into the second group.
  EXPECT_EQ(skills::sanitize_skill_name("   ").error().message, "技能名称不能为空");
  EXPECT_EQ(skills::sanitize_skill_name("___").error().message, "技能名称在去除非法字符后为空");
  EXPECT_EQ(skills::sanitize_skill_name("中文技能").error().message, "技能名称在去除非法字符后为空");
}

TEST_F(SkillsTest, CreateImportEditDelete) {
  const std::string create =
      R"({"request":{"skill_name":"Notes","display_name":"笔记","description":"say \"hi\"","category":"效率","skill_content":"body\n"}})";
  // "Notes" is sanitised to "notes", and the id is that name with "user_" in front.
  EXPECT_EQ(call("create_plugin_cmd", create), R"({"ok":true,"data":{"id":"user_notes","name":"笔记"},"error":null})");
  // The quotes in the description are written with backslashes, and the version is quoted. The
  // display name is not part of SKILL.md.
  EXPECT_EQ(read_file(plugins() / "user_notes" / "SKILL.md"),
            "---\nname: notes\ndescription: say \\\"hi\\\"\nmetadata:\n  author: user\n  version: \"1.0.0\"\n---\n\nbody\n");
  EXPECT_EQ(call("create_plugin_cmd", create), err("创建插件失败: 插件已存在: user_notes"));
  // A missing argument is answered with plain text, not with the usual reply object.
  EXPECT_EQ(call("create_plugin_cmd", R"({"req":{}})"), "command create_plugin_cmd missing required key request");

  const std::string import =
      R"({"request":{"skill_name":"ext","display_name":"外部","description":"d","category":"导入","skill_content":"x","import_url":"https://github.com/o/r"}})";
  // The same sanitised name gets an "imported_" prefix here, so created and imported skills of one
  // name do not collide.
  EXPECT_EQ(call("import_plugin_cmd", import), R"({"ok":true,"data":{"id":"imported_ext","name":"外部"},"error":null})");
  EXPECT_EQ(call("import_plugin_cmd", import),
            err("导入插件失败: 同名导入插件已存在: imported_ext。如需重新导入，请先删除旧版本。"));

  const core::Json list = data("list_plugins");
  // The 26 built-in rows come first, followed by the two plugin folders at positions 26 and 27.
  ASSERT_EQ(list.size(), 28u);
  // A plugin the user creates is installed and marked as checked at once; the imported one below
  // is neither.
  EXPECT_EQ(list.items()[26].dump(),
            R"({"id":"user_notes","name":"笔记","description":"say \"hi\"","icon_key":"puzzle","category":"效率","tags":[],)"
            R"("installed":true,"version":"1.0.0","author":"user","source":"user_created","import_url":null,)"
            R"("security_checked":true,"security_issues":[]})");
  EXPECT_EQ(list.items()[27].find("installed")->as_bool(), false);
  EXPECT_EQ(list.items()[27].find("security_checked")->as_bool(), false);
  EXPECT_EQ(list.items()[27].find("import_url")->as_string(), "https://github.com/o/r");
  EXPECT_EQ(list.items()[0].find("source")->as_string(), "builtin");

  // An imported package is installed only once its scan was seen and confirmed.
  const std::string refused = err("安装插件失败: 导入的插件尚未通过安全检查，请先扫描并确认: imported_ext");
  // The id is trimmed before the check, so the refusal names it without blanks.
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":" imported_ext "})"), refused);
  write_file(plugins() / "dropped_in" / "SKILL.md", "body");  // a package copied in by hand has no record at all
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":"dropped_in"})"),
            err("安装插件失败: 导入的插件尚未通过安全检查，请先扫描并确认: dropped_in"));
  EXPECT_FALSE(skills::installed_skill_id_set()->contains("imported_ext"));
  // Confirming also installs the package, as the next line shows; no separate install call is
  // needed.
  EXPECT_EQ(call("confirm_plugin_security_cmd", R"({"pluginId":"imported_ext"})"), ok_null());
  EXPECT_TRUE(skills::installed_skill_id_set()->contains("imported_ext"));
  EXPECT_EQ(call("uninstall_plugin_cmd", R"({"pluginId":"imported_ext"})"), ok_null());
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":"imported_ext"})"), ok_null());  // confirmed once is enough
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":"user_notes"})"), ok_null());
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":"3"})"), ok_null());
  // Uninstalling only takes the id off the list: an unknown one is no error, and no path is used.
  const std::string stored = read_file(skills::plugins_toml_path());
  for (const char* id : {"no_such_plugin", "../victim"})
    EXPECT_EQ(call("uninstall_plugin_cmd", core::Json::object({{"pluginId", id}}).dump()), ok_null()) << id;
  // The file must be byte-identical, so an unknown id leaves no trace in it.
  EXPECT_EQ(read_file(skills::plugins_toml_path()), stored);
  EXPECT_EQ(call("uninstall_plugin_cmd", R"({"pluginId":"  "})"), err("卸载插件失败: 插件 ID 不能为空"));

  // Editing keeps the front matter byte for byte (CR LF included) and replaces the body.
  write_file(plugins() / "user_notes" / "SKILL.md", "---\r\nname: notes\r\nx: 1\r\n---\r\nold");
  EXPECT_EQ(call("update_plugin_content_cmd", R"({"pluginId":" user_notes ","skillContent":"new"})"), ok_null());
  // The header lines keep their CR LF, while the opening and closing lines are written anew with a
  // plain line feed and a blank line is placed before the new body.
  EXPECT_EQ(read_file(plugins() / "user_notes" / "SKILL.md"), "---\nname: notes\r\nx: 1\r\n---\n\nnew");
  // Without front matter there is nothing to keep, so the new text replaces the whole file.
  write_file(plugins() / "user_notes" / "SKILL.md", "plain");
  EXPECT_EQ(call("update_plugin_content_cmd", R"({"pluginId":"user_notes","skillContent":"only"})"), ok_null());
  EXPECT_EQ(read_file(plugins() / "user_notes" / "SKILL.md"), "only");
  // The record's source decides this, and being installed does not help: "imported_ext" is
  // installed at this point.
  EXPECT_EQ(call("update_plugin_content_cmd", R"({"pluginId":"imported_ext","skillContent":"x"})"),
            err("更新插件内容失败: 只能编辑用户自建插件"));
  EXPECT_EQ(call("get_plugin_content_cmd", R"({"pluginId":"user_notes"})"),
            R"({"ok":true,"data":{"id":"user_notes","skill_content":"only"},"error":null})");
  EXPECT_EQ(call("get_plugin_content_cmd", R"({"pluginId":"nothing"})"), err("读取插件内容失败: 未找到技能: nothing"));

  // Ids that are not one folder name reach nothing outside the plugins folder.
  write_file(dir() / ".zelvik" / "work" / "victim" / "plugin.toml", "x");
  // The doubled backslashes pass through C++ and then JSON, so the command receives a\b with a
  // single one.
  for (const char* bad : {"../victim", "a/b", "a\\\\b", "c:d", ".."}) {
    const std::string arg = std::string(R"({"pluginId":")") + bad + "\"}";
    EXPECT_TRUE(call("delete_plugin_cmd", arg).find("删除插件失败: 插件不存在: ") != std::string::npos) << bad;
    EXPECT_TRUE(call("update_plugin_content_cmd", std::string(R"({"skillContent":"x","pluginId":")") + bad + "\"}")
                    .find("更新插件内容失败: 插件不存在: ") != std::string::npos);
  }
  // "../victim" would have reached this sibling folder had the id been joined to the plugins path.
  EXPECT_TRUE(fs::exists(dir() / ".zelvik" / "work" / "victim" / "plugin.toml"));

  // The folder is real and the id is not in the catalogue; only the "builtin" source in its record
  // makes the delete fail.
  write_plugin("fake_builtin", "fake_builtin", "builtin", "x");
  EXPECT_EQ(call("delete_plugin_cmd", R"({"pluginId":"fake_builtin"})"), err("删除插件失败: 不能删除内置插件"));
  EXPECT_EQ(call("delete_plugin_cmd", R"({"pluginId":"user_notes"})"), ok_null());
  EXPECT_FALSE(fs::exists(plugins() / "user_notes"));
  EXPECT_EQ(call("delete_plugin_cmd", R"({"pluginId":"user_notes"})"), err("删除插件失败: 插件不存在: user_notes"));
  EXPECT_EQ(call("install_plugin_cmd", R"({"pluginId":""})"), err("安装插件失败: 插件 ID 不能为空"));
}

TEST_F(SkillsTest, SecurityScan) {
  const fs::path p = plugins() / "imported_s";
  // Matching ignores case, and findings follow the pattern table and not the text: API_KEY stands
  // first in the file but is reported last.
  write_plugin("imported_s", "imported_s", "imported", "API_KEY here, then rm -rf build and SUDO make");
  // The reply repeats the plugin id as it was sent, blanks included, although the scan itself
  // trims it.
  EXPECT_EQ(call("scan_plugin_security_cmd", R"({"pluginId":" imported_s "})"),
            R"j({"ok":true,"data":{"plugin_id":" imported_s ","issues":["检测到危险的文件删除命令 (rm -rf)","检测到提权命令 (sudo)",)j"
            R"j("检测到可能的 API Key 引用"],"is_safe":false},"error":null})j");

  // With nothing behind it, "sudo" does not match, and an empty findings list turns is_safe to
  // true.
  write_file(p / "SKILL.md", "ends with sudo");
  EXPECT_EQ(data("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("is_safe")->as_bool(), true);
  write_file(p / "SKILL.md", std::string(50000, 'a'));
  EXPECT_EQ(data("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("issues")->size(), 0u);
  write_file(p / "SKILL.md", std::string(50001, 'a'));
  EXPECT_EQ(data("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("issues")->dump(),
            R"j(["技能文件异常大 (50001 字节)，可能包含嵌入的恶意载荷"])j");

  write_file(p / "SKILL.md", "fine");
  // This script matches both "rm -rf /" and "mkfs" but must give a single finding.
  write_file(p / "scripts" / "a.sh", "rm -rf /tmp/x\nmkfs.ext4 /dev/sda\n");
  write_file(p / "scripts" / "b.sh", "rm -rf build");
  // Only files directly inside scripts/ are read, so this nested one adds nothing.
  write_file(p / "scripts" / "sub" / "c.sh", "rm -rf /");
  write_file(p / "scripts" / "bad.sh", "\xff rm -rf /");
  fs::create_symlink("/etc", p / "scripts" / "etc");
  fs::create_symlink("/", p / "root");
  const core::Json issues = *data("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("issues");
  std::vector<std::string> got;
  for (const auto& i : issues.items()) got.push_back(i.as_string());
  // Sorting makes the comparison independent of the order in which folder entries are listed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"检测到符号链接: root（可能用于目录遍历攻击）", "脚本 a.sh 包含高危系统操作命令",
                                           "脚本目录中发现符号链接: etc"}));

  fs::remove(p / "SKILL.md");
  // A missing SKILL.md is a finding and not an error. It is checked before the folder's entries,
  // so it comes first even though the links and scripts are still there.
  EXPECT_EQ(data("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("issues")->items()[0].as_string(),
            "缺少 SKILL.md 文件");
  // Unlike a missing file, text that is not UTF-8 ends the scan with an error and gives no
  // findings.
  write_file(p / "SKILL.md", "\xff\xfe");
  EXPECT_TRUE(call("scan_plugin_security_cmd", R"({"pluginId":"imported_s"})").find("安全扫描失败: ") != std::string::npos);
  // "2" is a catalogue plugin without a folder on disk, so there is no package to scan.
  EXPECT_EQ(call("scan_plugin_security_cmd", R"({"pluginId":"2"})"), err("安全扫描失败: 插件不存在: 2"));

  // Confirming stores the findings and installs the package, issues and all.
  write_file(p / "SKILL.md", "uses secret_key");
  EXPECT_EQ(call("confirm_plugin_security_cmd", R"({"pluginId":"imported_s"})"), ok_null());
  // The record is read back from disk to show that the confirmation and the findings are stored
  // there and not only held in memory.
  auto rec = skills::parse_external_plugin(read_file(p / "plugin.toml"));
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->security_checked);
  ASSERT_FALSE(rec->security_issues.empty());
  EXPECT_EQ(rec->security_issues[0], "检测到可能的密钥引用");
  auto set = skills::installed_skill_id_set();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->contains("imported_s"));
}

// For tests that replace the skills environment, which would otherwise outlast the test.
class GithubImport : public SkillsTest {
 protected:
  // The default goes back in so that later tests do not use the address of a server that ended
  // with this test.
  void TearDown() override {
    skills::install_skills_env({});
    SkillsTest::TearDown();
  }
};

TEST_F(GithubImport, LinksAreCheckedBeforeAnyRequest) {
  // The scheme is required, the host is compared with its case, and the match starts right after
  // the scheme, which rules out "evilgithub.com". An empty part between two slashes counts as a
  // missing repo.
  struct Case { const char* url; const char* error; } cases[] = {
      {"https://gitlab.com/o/r", "不是有效的 GitHub 链接，格式应为 https://github.com/owner/repo"},
      {"github.com/o/r", "不是有效的 GitHub 链接，格式应为 https://github.com/owner/repo"},
      {"https://GitHub.com/o/r", "不是有效的 GitHub 链接，格式应为 https://github.com/owner/repo"},
      {"https://evilgithub.com/o/r", "不是有效的 GitHub 链接，格式应为 https://github.com/owner/repo"},
      {"https://github.com/owner", "GitHub 链接格式无效，缺少 owner 或 repo"},
      {"https://github.com/owner//repo", "GitHub 链接格式无效，缺少 owner 或 repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(skills::fetch_github_skill(c.url).error().message, c.error) << c.url;
  // Names that could step out of the repository's path, or carry a query or an escape of their own.
  zv_testing::TestServer server([](const std::string&) { return zv_testing::http_reply(200, "body"); });
  skills::install_skills_env({.github_raw_base = server.url("")});
  const char* kBadName = "GitHub 链接格式无效：owner 和 repo 只能由字母、数字、“.”、“_”、“-”组成";
  const char* kBadChar = "GitHub 链接格式无效：链接中不能含有 “..”、“?”、“#” 或 “%”";
  // Two rules are at work, and the banned characters are looked for first: "../repo" gets
  // kBadChar, while "./repo" passes that and fails as a name. The tree/../../../x row shows that
  // the first rule covers the whole link and not just owner and repo.
  struct Case2 { const char* url; const char* error; } names[] = {
      {"https://github.com/../repo", kBadChar},         {"https://github.com/o/..", kBadChar},
      {"https://github.com/./repo", kBadName},          {"https://github.com/o/.", kBadName},
      {"https://github.com/o/r?ref=x", kBadChar},       {"https://github.com/o/r#readme", kBadChar},
      {"https://github.com/o%2F..%2Fx/r", kBadChar},    {"https://github.com/o/r/tree/../../../x", kBadChar},
      {"https://github.com/o b/r", kBadName},           {"https://github.com/o/r@evil.example", kBadName},
      {"https://github.com/o/r\\x", kBadName},          {"https://github.com/猫/r", kBadName},
  };
  for (const auto& c : names) EXPECT_EQ(skills::fetch_github_skill(c.url).error().message, c.error) << c.url;
  // The server would have answered 200 to anything, so an empty request log proves that the links
  // were refused beforehand.
  EXPECT_TRUE(server.requests().empty());
  // Dots inside a name are fine: GitHub allows them.
  auto dotted = skills::fetch_github_skill("https://github.com/my.org/repo.js_x-1");
  ASSERT_TRUE(dotted) << dotted.error().message;
  // The main branch answered, so no second branch was tried.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /my.org/repo.js_x-1/main/SKILL.md HTTP/1.1")) << server.requests()[0];
}

// Adds certificates made for the test and resets the TLS environment afterwards.
class GithubHttps : public GithubImport {
 protected:
  // The base setup runs first, and the certificates are then written below the test's own folder.
  void SetUp() override {
    GithubImport::SetUp();
    certs_ = zv_testing::make_test_certificates(dir() / "tls");
  }
  void TearDown() override {
    net::install_tls_env({});
    GithubImport::TearDown();
  }
  zv_testing::TestCertificates certs_;
};

TEST_F(GithubHttps, FetchesOverVerifiedTls) {
  // Any path other than the main branch's SKILL.md gets 404, so a body proves that the right
  // address was requested.
  zv_testing::TlsTestServer server(certs_, [](const std::string& req) {
    if (req.starts_with("GET /octo/repo/main/SKILL.md ")) return zv_testing::http_reply(200, "# secure\n");
    return zv_testing::http_reply(404, "");
  });
  skills::install_skills_env({.github_raw_base = server.url("")});
  // A certificate the system does not trust is a network failure, never a fallback to plain text.
  const auto untrusted = skills::fetch_github_skill("https://github.com/octo/repo");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("网络请求失败，无法连接 GitHub")) << untrusted.error().message;
  // Only the trusted CA file changes between the two fetches, so the first failure can be put down
  // to trust and not to the server.
  net::install_tls_env({.ca_file = certs_.ca_file.string()});
  auto info = skills::fetch_github_skill("https://github.com/octo/repo");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->skill_content, "# secure\n");
}

TEST_F(GithubImport, RedirectsAreNotFollowed) {
  zv_testing::TestServer elsewhere([](const std::string&) { return zv_testing::http_reply(200, "# elsewhere"); });
  // The handler refers to "elsewhere", which is declared earlier and therefore destroyed later.
  zv_testing::TestServer raw([&](const std::string&) -> std::optional<std::string> {
    return zv_testing::http_reply(302, "", "Location: " + elsewhere.url("/SKILL.md") + "\r\n");
  });
  skills::install_skills_env({.github_raw_base = raw.url("")});
  EXPECT_EQ(skills::fetch_github_skill("https://github.com/o/r").error().message,
            "无法从 GitHub 仓库获取 SKILL.md，请确认仓库存在且包含 SKILL.md 文件");
  // A 302 counts as no file on that branch, so main and master are each asked once before the
  // fetch gives up.
  EXPECT_EQ(raw.requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(GithubImport, BodyIsCappedAtOneMebibyte) {
  std::string body;
  // The body is captured by reference, so changing the variable changes the next reply.
  zv_testing::TestServer server([&](const std::string&) { return zv_testing::http_reply(200, body); });
  skills::install_skills_env({.github_raw_base = server.url("")});
  // Exactly 1048576 bytes are accepted; the single byte appended below goes over the limit.
  body = std::string(1024 * 1024, 'a');
  auto whole = skills::fetch_github_skill("https://github.com/o/r");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->skill_content.size(), body.size());
  body += 'a';
  EXPECT_EQ(skills::fetch_github_skill("https://github.com/o/r").error().message, "SKILL.md 文件过大（上限 1 MiB）");
}

TEST_F(GithubImport, FallsBackToMasterAndReadsTheFrontMatter) {
  // The tags mix double quotes, single quotes, no quotes and a trailing comma, and must come out
  // as three plain names. Author and version sit indented under metadata.
  const std::string skill =
      "---\nname: pdf-tool\ndescription: \"Reads PDFs\"\ntags: [\"pdf\", 'docs', plain, ]\nmetadata:\n  author: \"Ann: B\"\n"
      "  version: \"2.1.0\"\n---\n# Body\n";
  zv_testing::TestServer server([&](const std::string& req) -> std::optional<std::string> {
    if (req.starts_with("GET /octo/repo/master/SKILL.md "))
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(skill.size()) + "\r\nConnection: close\r\n\r\n" + skill;
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  skills::install_skills_env({.github_raw_base = server.url("")});
  // Outer blanks, the trailing slash and everything after the repo are ignored: the file is still
  // looked for at the repository root, and the url in the result is cut back to owner and repo.
  auto info = skills::fetch_github_skill("  https://github.com/octo/repo/tree/main/sub/  ");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(core::to_json(*info).dump(),
            R"({"skill_name":"pdf-tool","display_name":"pdf-tool","description":"Reads PDFs","author":"Ann","version":"2.1.0",)"
            R"("category":"导入","tags":["pdf","docs","plain"],"skill_content":"# Body\n","url":"https://github.com/octo/repo"})");
  auto reqs = server.requests();
  // The first request went to main and got 404; the second went to master and found the file.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].starts_with("GET /octo/repo/main/SKILL.md "));

  // Here the server does answer, with 404 for both branches, so the message is about the
  // repository and not the network.
  EXPECT_EQ(skills::fetch_github_skill("https://github.com/octo/none").error().message,
            "无法从 GitHub 仓库获取 SKILL.md，请确认仓库存在且包含 SKILL.md 文件");
}

TEST_F(GithubImport, NoAnswerAtAllNamesTheNetworkNotTheRepository) {
  // A port that nothing listens on: every branch fails before any answer.
  std::string closed_base;
  {
    // The server exists only inside this block. Its address is kept after it has gone, which
    // leaves a port that refuses connections.
    zv_testing::TestServer gone([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    closed_base = gone.url("");
  }
  skills::install_skills_env({.github_raw_base = closed_base});
  const auto error = skills::fetch_github_skill("https://github.com/octo/repo").error().message;
  EXPECT_TRUE(error.starts_with("网络请求失败，无法连接 GitHub，请检查网络或代理设置: ")) << error;
  EXPECT_EQ(error.find("请确认仓库存在"), std::string::npos) << error;
}

TEST_F(GithubImport, PlainTextAndBlankText) {
  std::string body = "just text";
  zv_testing::TestServer server([&](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  skills::install_skills_env({.github_raw_base = server.url("")});
  // Plain http links are accepted as well as https ones.
  auto info = skills::fetch_github_skill("http://github.com/o/r");
  ASSERT_TRUE(info);
  // Without front matter the details come from the link: the repo gives the name, the owner gives
  // the author, and the version defaults to "1.0.0".
  EXPECT_EQ(info->skill_name, "r");
  EXPECT_EQ(info->description, "从 GitHub 导入: o/r");
  EXPECT_EQ(info->author, "o");
  EXPECT_EQ(info->version, "1.0.0");
  EXPECT_EQ(info->skill_content, "just text");
  // Text made only of blanks, tabs and line feeds is refused as empty, even though the server
  // answered 200.
  body = " \n\t ";
  EXPECT_EQ(skills::fetch_github_skill("https://github.com/o/r").error().message, "SKILL.md 文件内容为空");
}

}  // namespace
