/*
 * These tests pin the start-up side of the program from outside: the embedded page assets and
 * their script digests, the content policies and application context, the persona files, and the
 * limits on stored names. The asset and context tests read built-in tables or pass literal
 * policies, so they need no files. The rest use a fixture with a home of its own, fill its command
 * table through app::register_commands, then send JSON arguments and compare the JSON answers.
 * Several also look at the disk afterwards, because a refusal must leave nothing behind.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/persona.hpp"
#include "app/startup.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a digest in the quoted form that a policy's script-src takes, so it can be compared
// directly with the table's entries. SHA-256 gives 32 bytes, which become 44 base64 characters
// plus a closing NUL, so the 64-byte buffer is large enough.
std::string sha256_b64(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

// Gives the home fixture a local name, which becomes the suite name of the tests below. The
// command table and the call and data helpers they use are inherited.
class TempHome : public zv_testing::HomeTest {};
using zv_testing::read_file;

}  // namespace

// Checks the generated table against itself: each entry must decompress to its recorded size, and
// the digest of each .js body must be among the script digests. A stale digest would make the
// page's policy block that script.
TEST(Assets, EveryEntryDecompressesAndScriptDigestsMatch) {
  const auto& t = app::embedded_assets();
  ASSERT_GT(t.assets.size(), 3u);
  std::size_t scripts = 0;
  for (const auto& a : t.assets) {
    auto body = app::asset_get(t, a.key);
    ASSERT_TRUE(body) << a.key;
    EXPECT_EQ(body->size(), a.raw_size) << a.key;
    if (a.key.ends_with(".js")) {
      ++scripts;
      auto want = sha256_b64(*body);
      bool found = false;
      // The digests are not sorted by value, so the whole list is scanned.
      for (auto h : t.script_hashes) found |= (h == want);
      EXPECT_TRUE(found) << a.key;
    }
  }
  EXPECT_LE(t.script_hashes.size(), scripts);  // identical scripts share a digest
}

// The digest covers exactly the text between the tags, whitespace included, since that is what a
// browser hashes for an inline script.
TEST(Assets, InlineScriptOfIndexIsHashed) {
  const auto& t = app::embedded_assets();
  auto html = app::asset_get(t, "/index.html");
  ASSERT_TRUE(html);
  auto open = html->find("<script>");
  ASSERT_NE(open, std::string::npos) << "index.html has no inline script";
  auto close = html->find("</script>", open);
  // Skips the eight characters of the opening tag; the search for the closing tag started at the
  // opening one, so an earlier closing tag cannot be picked up.
  auto digest = sha256_b64(html->substr(open + 8, close - open - 8));
  auto hashes = app::csp_hashes(t, "/index.html");
  // One more than the shared digests means that index.html has exactly one inline digest. It comes
  // last because csp_hashes appends the page's own digests after the shared ones.
  EXPECT_EQ(hashes.size(), t.script_hashes.size() + 1);
  EXPECT_EQ(hashes.back(), digest);
  // A page without inline digests still gets the whole shared list, and nothing more.
  EXPECT_EQ(app::csp_hashes(t, "/legal/terms.md").size(), t.script_hashes.size());
}

// Each case pairs a request path with the entry that must answer it. Client-side routes such as
// /settings have no entry and end at /index.html, and so does a missing .js path, which therefore
// gets the HTML page rather than nothing.
TEST(Assets, FallbackRules) {
  const auto& t = app::embedded_assets();
  struct Case { const char* path; const char* key; } cases[] = {
      {"/", "/index.html"}, {"", "/index.html"}, {"/settings", "/index.html"}, {"/purrnest", "/index.html"},
      {"/index.html", "/index.html"}, {"/legal/terms.md", "/legal/terms.md"}, {"/legal/terms.md/", "/legal/terms.md"},
      {"/no/such/file.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto a = app::serve_asset(t, c.path);
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->key, c.key) << c.path;
  }
  // An exact hit keeps the type of its own extension and is not marked as HTML.
  auto md = app::serve_asset(t, "/legal/terms.md");
  EXPECT_EQ(md->mime, "text/markdown; charset=utf-8");
  EXPECT_FALSE(md->is_html);
  EXPECT_TRUE(md->body.starts_with("# "));
}

// Only the origin is added, so the path of the index address is dropped while its port stays. The
// neighbouring directives must come through unchanged.
TEST(Context, ThePackageIndexOriginJoinsConnectSrcOnly) {
  const std::string policy = "default-src 'self'; connect-src 'self' https://cdn.jsdelivr.net; img-src 'self'";
  EXPECT_EQ(app::csp_with_package_index(policy, "http://127.0.0.1:8123/pyodide/v0.27.5/full/"),
            "default-src 'self'; connect-src 'self' https://cdn.jsdelivr.net http://127.0.0.1:8123; img-src 'self'");
  // Already named, off, or not an address the settings would keep: the policy stays as it is.
  for (const char* url : {"https://cdn.jsdelivr.net/pyodide/v0.27.5/full/", "", "javascript:alert(1)",
                          "https://a.example;script-src */", "https://a.example/ 'unsafe-eval'"})
    EXPECT_EQ(app::csp_with_package_index(policy, url), policy) << url;
  // Here connect-src is the last directive and has no closing semicolon, so the origin must go at
  // the very end of the policy.
  EXPECT_EQ(app::csp_with_package_index("default-src 'self'; connect-src 'self'", "https://m.example"),
            "default-src 'self'; connect-src 'self' https://m.example");
}

// Compares the production policy as one literal string, so a new source, a removed one or a
// changed order fails here and has to be a deliberate edit.
TEST(Context, DeclaresTheMainWindowAndPolicies) {
  auto c = app::build_app_context(app::embedded_assets());
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "泽维克工作台");
  EXPECT_EQ(c.windows[0].width, 1200);
  EXPECT_EQ(c.windows[0].min_height, 600);
  EXPECT_EQ(c.package.version.patch, 43u);
  // 32 by 32 pixels of four bytes each make 4096.
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.csp_production,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
            "connect-src 'self' zelvik: http://127.0.0.1 https://127.0.0.1 https://cdn.jsdelivr.net "
            "https://files.pythonhosted.org https://download.zelvik.work; img-src 'self' asset: data: blob:; "
            "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  // The development policy is checked only for its script-src, where it differs by the dev server
  // and 'unsafe-eval'.
  EXPECT_NE(c.csp_development.find("script-src 'self' http://127.0.0.1:1420 'unsafe-eval' 'wasm-unsafe-eval';"),
            std::string::npos);
  const auto& endpoints = c.plugins.find("updater")->find("endpoints")->items();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].as_string(), "https://download.zelvik.work/version/linux.json");
  EXPECT_EQ(c.plugins.find("updater")->find("pubkey")->as_string().size(), 152u);
}

// The digests go before the semicolon that ends script-src, in the order given. The second half
// covers version parsing: exactly three numeric parts, no suffix and no leading zero, although a
// lone 0 as in 10.0.7 is valid.
TEST(Context, HashesGoIntoScriptSrcOnly) {
  std::vector<std::string_view> h = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(app::csp_with_script_hashes("default-src 'self'; script-src 'self'; img-src 'self'", h),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src 'self'");
  app::SemVer v;
  EXPECT_TRUE(app::parse_semver("10.0.7", v));
  for (const char* bad : {"1.2", "1.2.3-beta", "01.2.3", "a.b.c", ""}) EXPECT_FALSE(app::parse_semver(bad, v)) << bad;
}

// A first start on an empty home must create both folders, an empty memory file and the default
// soul file. The size and line count are pinned beside the constant, so an accidental change to
// the built-in text is noticed too.
TEST_F(TempHome, PersonaFilesOnEmptyHome) {
  ASSERT_TRUE(app::ensure_default_persona_files());
  const fs::path root = core::work_root_dir();
  EXPECT_TRUE(fs::is_directory(root / "memory"));
  EXPECT_TRUE(fs::is_directory(root / "stat"));
  EXPECT_EQ(fs::file_size(root / "memory" / "memory.md"), 0u);
  const std::string soul = read_file(root / "soul.md");
  EXPECT_EQ(soul.size(), 1928u);
  EXPECT_EQ(soul, app::DEFAULT_SOUL_MD);
  EXPECT_EQ(std::count(soul.begin(), soul.end(), '\n'), 44);
  EXPECT_TRUE(soul.starts_with("---\ntitle: \"SOUL.md - 泽维克\"\n"));
  EXPECT_TRUE(soul.ends_with("_这是你的长期灵魂补充文件。随着你和用户的协作加深，它可以持续进化。_\n"));
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// An existing file counts as the user's, even when it is empty: the second call must not refill a
// soul.md that was cut to nothing.
TEST_F(TempHome, PersonaFilesAreNeverOverwritten) {
  ASSERT_TRUE(app::ensure_default_persona_files());
  const fs::path root = core::work_root_dir();
  std::ofstream(root / "soul.md", std::ios::trunc) << "";
  std::ofstream(root / "memory" / "memory.md") << "我的记忆";
  ASSERT_TRUE(app::ensure_default_persona_files());
  EXPECT_EQ(read_file(root / "soul.md"), "");
  EXPECT_EQ(read_file(root / "memory" / "memory.md"), "我的记忆");
}

// Two obstructions show the order of creation. A folder in the place of memory.md stops the run
// before soul.md, and a plain file in the place of the stat folder stops it before either file is
// made.
TEST_F(TempHome, PersonaFolderInPlaceOfAFileIsReported) {
  const fs::path root = core::work_root_dir();
  fs::create_directories(root / "memory" / "memory.md");
  auto r = app::ensure_default_persona_files();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主记忆路径不是文件: " + (root / "memory" / "memory.md").string());
  EXPECT_FALSE(fs::exists(root / "soul.md"));

  // The first half left the memory folder behind, so the root is rebuilt to let the second case
  // start clean.
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "stat") << "x";  // stat cannot be created: nothing after it is made
  r = app::ensure_default_persona_files();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "创建统计目录失败: " + (root / "stat").string());
  EXPECT_FALSE(fs::exists(root / "memory" / "memory.md"));
  EXPECT_FALSE(fs::exists(root / "soul.md"));
}

// Start-up connects the session store to the role store: a default session is made only for a
// role the store has.
TEST_F(TempHome, SessionCommandsKnowTheRoles) {
  app::register_commands(table_);
  // Compares the whole answer, so the order of the three envelope keys is pinned along with the
  // error text.
  EXPECT_EQ(call("get_default_session_cmd", R"({"characterId":"ghost"})"),
            R"({"ok":false,"data":null,"error":"获取默认会话失败: 聊天对象未找到: ghost"})");
  const core::Json made = data("get_default_session_cmd", R"({"characterId":"zelvik"})");
  EXPECT_EQ(made.find("id")->as_string(), "default_zelvik");
  // The refused call must not have created a session folder for the unknown role.
  EXPECT_FALSE(fs::exists(core::work_root_dir() / "sessions" / "default_ghost"));
}

// Clearing the memory data also drops what memory keeps pending: the structured entries, and the
// maintenance markers of the sessions, so no pass of an earlier turn writes memory back.
TEST_F(TempHome, ClearingMemoryCoversEntriesAndPendingMaintenance) {
  app::register_commands(table_);
  // Makes a real entry first; otherwise the count of zero after clearing would prove nothing.
  const core::Json entry = data("create_memory_entry_cmd", R"({"req":{"content":"以后用中文回答"}})");
  ASSERT_TRUE(entry.find("id"));
  const fs::path session = core::work_root_dir() / "sessions" / "s1";
  fs::create_directories(session);
  // The marker is written by hand, standing for a session whose maintenance has not run yet.
  zv_testing::write_file(session / ".pending_maintenance", R"({"session_id":"s1"})");

  EXPECT_EQ(call("clear_memory_data_cmd"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(data("list_memory_entries_cmd", "{}").find("total_count")->as_uint(), 0u);
  EXPECT_FALSE(fs::exists(session / ".pending_maintenance"));
}

namespace {

// A name of n characters: the tag, then Chinese characters of three bytes each.
std::string name_of(std::size_t n, char tag) {
  // The tag is the first of the n characters, so the loop starts at 1. For n = 200 the result is 1
  // + 199 * 3 = 598 bytes, which a limit counted in bytes would wrongly refuse.
  std::string s(1, tag);
  for (std::size_t i = 1; i < n; ++i) s += "名";
  return s;
}

// The complete answer of a refused command. The text is JSON-quoted, so quotes or backslashes in a
// message would still compare correctly.
std::string refused(std::string_view text) {
  return R"({"ok":false,"data":null,"error":)" + core::json_quote(text) + "}";
}

}  // namespace

// Every free-text name or title the user stores is bounded, counted in characters: 200 unless it
// has a cap of its own. A name at its cap is kept; one character more is refused with the name's
// text, and nothing of it reaches any file.
TEST_F(TempHome, StoredNamesAreBounded) {
  app::register_commands(table_);
  // Case 'e' adds a model to an existing provider, so one is created first; the command answers
  // with its id as a plain string.
  const std::string provider =
      data("add_provider_cmd", R"({"req":{"name":"P","api_key":"k","protocol":"openai","base_url":"https://api.example.com/v1","models":["m"]}})")
          .as_string();
  struct Case {
    char tag;
    const char* command;
    std::size_t cap;
    // The name arrives already JSON-quoted, so the builders paste it in without adding quotes. The
    // length serves builders that need a second field to differ between the two calls of a case.
    std::function<std::string(const std::string& name, std::size_t length)> args;
    std::string refusal;
  };
  const std::string over_200 = "过长（最多 200 个字符）";
  // Each tag is unique, which lets the search at the end tie a leaked name to its command. Both
  // 'c' and 'd' use add_provider_cmd, one with a long provider name and the other with a long
  // model ID.
  const std::vector<Case> cases{
      {'a', "create_character_cmd", 200, [](auto& n, auto) { return R"({"req":{"name":)" + n + "}}"; }, "聊天对象名称" + over_200},
      {'b', "create_session_folder_cmd", 200, [](auto& n, auto) { return R"({"characterId":"zelvik","name":)" + n + "}"; },
       "创建文件夹失败: 文件夹名称" + over_200},
      {'c', "add_provider_cmd", 200,
       [](auto& n, auto) { return R"({"req":{"api_key":"k","protocol":"openai","base_url":"https://c.example/v1","models":["m"],"name":)" + n + "}}"; },
       "供应商名称" + over_200},
      {'d', "add_provider_cmd", 200,
       [](auto& n, auto len) {
         // Gives the providers of the two calls different names, D200 and D201, so only the model
         // ID can decide the outcome.
         return R"({"req":{"api_key":"k","protocol":"openai","base_url":"https://d.example/v1","name":"D)" + std::to_string(len) +
                R"(","models":[)" + n + "]}}";
       },
       "模型 ID" + over_200},
      {'e', "add_model_to_provider_cmd", 200, [&](auto& n, auto) { return R"({"providerId":")" + provider + R"(","modelId":)" + n + "}"; },
       "模型 ID" + over_200},
      {'f', "upsert_asr_provider_cmd", 200, [](auto& n, auto) { return R"({"req":{"vendor":"baidu","name":)" + n + "}}"; },
       "ASR 供应商名称" + over_200},
      {'g', "upsert_ocr_provider_cmd", 200, [](auto& n, auto) { return R"({"req":{"vendor":"baidu","enabled":true,"name":)" + n + "}}"; },
       "OCR 供应商名称" + over_200},
      {'h', "update_tts_provider_cmd", 200, [](auto& n, auto) { return R"({"req":{"provider_id":"aliyun","name":)" + n + "}}"; },
       "TTS 服务商名称" + over_200},
      {'i', "create_plugin_cmd", 200,
       [](auto& n, auto len) {
         // The skill names made-200 and made-201 keep the second call from meeting the plugin that
         // the first one created.
         return R"({"request":{"skill_name":"made-)" + std::to_string(len) +
                R"(","description":"d","category":"c","skill_content":"x","display_name":)" + n + "}}";
       },
       "创建插件失败: 插件名称" + over_200},
      {'j', "import_plugin_cmd", 200,
       [](auto& n, auto len) {
         return R"({"request":{"skill_name":"got-)" + std::to_string(len) +
                R"(","description":"d","category":"c","skill_content":"x","display_name":)" + n + "}}";
       },
       "导入插件失败: 插件名称" + over_200},
      // Caps of their own.
      {'k', "create_scheduled_task_cmd", 64, [](auto& n, auto) { return R"({"req":{"cron":"0 9 * * 1","prompt":"p","title":)" + n + "}}"; },
       "任务标题过长，请控制在 64 字以内"},
  };
  for (const auto& c : cases) {
    // The accepted call comes first and proves that the other arguments are valid, so the refusal
    // that follows can only come from the one extra character.
    const std::string at_cap = call(c.command, c.args(core::json_quote(name_of(c.cap, c.tag)), c.cap));
    EXPECT_TRUE(at_cap.starts_with(R"({"ok":true,)")) << c.command << " (" << c.tag << "): " << at_cap;
    EXPECT_EQ(call(c.command, c.args(core::json_quote(name_of(c.cap + 1, c.tag)), c.cap + 1)), refused(c.refusal))
        << c.command << " (" << c.tag << ")";
  }
  // Memory entry titles keep their own rule: the first 64 characters, whatever was sent.
  const core::Json entry = data("create_memory_entry_cmd", R"({"req":{"content":"记住","title":)" + core::json_quote(name_of(1 << 16, 'm')) + "}}");
  // A title of 65536 characters is cut to 64 and still accepted, unlike the names above.
  EXPECT_EQ(entry.find("title")->as_string(), name_of(64, 'm'));

  // Searches every regular file under the data directory for the names that were refused. The
  // accepted names cannot match by mistake, because each is one character shorter than the text
  // searched for.
  for (const auto& f : fs::recursive_directory_iterator(core::data_dir())) {
    if (!f.is_regular_file()) continue;
    const std::string text = zv_testing::read_file(f.path());
    for (const auto& c : cases) EXPECT_EQ(text.find(name_of(c.cap + 1, c.tag)), std::string::npos) << c.command << " in " << f.path();
  }
}

// A name that would make another path, or end early where the system reads it as a C string, is
// refused with a clear text: file names with a separator or a NUL, memory file names with a NUL.
TEST_F(TempHome, NamesHoldingANulOrASeparatorAreRefused) {
  // The folder is made an allowed root first, so that the expected refusals concern the name and
  // not the folder.
  app::register_commands(table_);
  const fs::path folder = dir().parent_path() / "files";
  fs::create_directories(folder);
  zv_testing::write_file(folder / "old.txt", "x");
  ASSERT_TRUE(call("add_default_allowed_root_cmd", R"({"path":)" + core::json_quote(folder.string()) + "}").starts_with(R"({"ok":true,)"));
  const std::string in_folder = core::json_quote(folder.string());
  const std::string old_file = core::json_quote((folder / "old.txt").string());
  struct Case {
    const char* command;
    std::string args, refusal;
  } cases[] = {
      {"create_file_cmd", R"({"path":)" + in_folder + R"(,"name":"a\u0000b.txt"})", "创建文件失败: 名称包含非法字符"},
      {"create_file_cmd", R"({"path":)" + in_folder + R"(,"name":"a/b.txt"})", "创建文件失败: 名称不能包含路径分隔符"},
      {"create_directory_cmd", R"({"path":)" + in_folder + R"(,"name":"a\u0000"})", "创建目录失败: 名称包含非法字符"},
      {"create_directory_cmd", R"({"path":)" + in_folder + R"(,"name":"..\\up"})", "创建目录失败: 名称不能包含路径分隔符"},
      {"rename_entry_cmd", R"({"path":)" + old_file + R"(,"newName":"new\u0000.txt"})", "重命名失败: 名称包含非法字符"},
      {"rename_entry_cmd", R"({"path":)" + old_file + R"(,"newName":"../new.txt"})", "重命名失败: 名称不能包含路径分隔符"},
      {"get_memory", R"({"fileName":"notes\u0000.md"})", "记忆文件名不合法"},
      {"get_memory", R"({"fileName":"../notes"})", "记忆文件名不合法"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), refused(c.refusal)) << c.command << " " << c.args;
  // Nothing may have been created under a shortened name, and old.txt must not have been renamed.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"old.txt"});
}
