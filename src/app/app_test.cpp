#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/persona.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace fs = std::filesystem;

namespace {

std::string sha256_b64(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, md, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "'";
}

class TempHome : public zv_testing::HomeTest {};
using zv_testing::read_file;

}  // namespace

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
      for (auto h : t.script_hashes) found |= (h == want);
      EXPECT_TRUE(found) << a.key;
    }
  }
  EXPECT_LE(t.script_hashes.size(), scripts);  // identical scripts share a digest
}

TEST(Assets, InlineScriptOfIndexIsHashed) {
  const auto& t = app::embedded_assets();
  auto html = app::asset_get(t, "/index.html");
  ASSERT_TRUE(html);
  auto open = html->find("<script>");
  ASSERT_NE(open, std::string::npos) << "index.html has no inline script";
  auto close = html->find("</script>", open);
  auto digest = sha256_b64(html->substr(open + 8, close - open - 8));
  auto hashes = app::csp_hashes(t, "/index.html");
  EXPECT_EQ(hashes.size(), t.script_hashes.size() + 1);
  EXPECT_EQ(hashes.back(), digest);
  EXPECT_EQ(app::csp_hashes(t, "/legal/terms.md").size(), t.script_hashes.size());
}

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
  auto md = app::serve_asset(t, "/legal/terms.md");
  EXPECT_EQ(md->mime, "text/markdown; charset=utf-8");
  EXPECT_FALSE(md->is_html);
  EXPECT_TRUE(md->body.starts_with("# "));
}

TEST(Context, ThePackageIndexOriginJoinsConnectSrcOnly) {
  const std::string policy = "default-src 'self'; connect-src 'self' https://cdn.jsdelivr.net; img-src 'self'";
  EXPECT_EQ(app::csp_with_package_index(policy, "http://127.0.0.1:8123/pyodide/v0.27.5/full/"),
            "default-src 'self'; connect-src 'self' https://cdn.jsdelivr.net http://127.0.0.1:8123; img-src 'self'");
  // Already named, off, or not an address the settings would keep: the policy stays as it is.
  for (const char* url : {"https://cdn.jsdelivr.net/pyodide/v0.27.5/full/", "", "javascript:alert(1)",
                          "https://a.example;script-src */", "https://a.example/ 'unsafe-eval'"})
    EXPECT_EQ(app::csp_with_package_index(policy, url), policy) << url;
  EXPECT_EQ(app::csp_with_package_index("default-src 'self'; connect-src 'self'", "https://m.example"),
            "default-src 'self'; connect-src 'self' https://m.example");
}

TEST(Context, DeclaresTheMainWindowAndPolicies) {
  auto c = app::build_app_context(app::embedded_assets());
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");
  EXPECT_EQ(c.windows[0].title, "泽维克工作台");
  EXPECT_EQ(c.windows[0].width, 1200);
  EXPECT_EQ(c.windows[0].min_height, 600);
  EXPECT_EQ(c.package.version.patch, 43u);
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.csp_production,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; "
            "connect-src 'self' zelvik: http://127.0.0.1 https://127.0.0.1 https://cdn.jsdelivr.net "
            "https://files.pythonhosted.org https://download.zelvik.work; img-src 'self' asset: data: blob:; "
            "media-src 'self' blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'self'");
  EXPECT_NE(c.csp_development.find("script-src 'self' http://127.0.0.1:1420 'unsafe-eval' 'wasm-unsafe-eval';"),
            std::string::npos);
  const auto& endpoints = c.plugins.find("updater")->find("endpoints")->items();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].as_string(), "https://download.zelvik.work/version/linux.json");
  EXPECT_EQ(c.plugins.find("updater")->find("pubkey")->as_string().size(), 152u);
}

TEST(Context, HashesGoIntoScriptSrcOnly) {
  std::vector<std::string_view> h = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(app::csp_with_script_hashes("default-src 'self'; script-src 'self'; img-src 'self'", h),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; img-src 'self'");
  app::SemVer v;
  EXPECT_TRUE(app::parse_semver("10.0.7", v));
  for (const char* bad : {"1.2", "1.2.3-beta", "01.2.3", "a.b.c", ""}) EXPECT_FALSE(app::parse_semver(bad, v)) << bad;
}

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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TempHome, PersonaFilesAreNeverOverwritten) {
  ASSERT_TRUE(app::ensure_default_persona_files());
  const fs::path root = core::work_root_dir();
  std::ofstream(root / "soul.md", std::ios::trunc) << "";
  std::ofstream(root / "memory" / "memory.md") << "我的记忆";
  ASSERT_TRUE(app::ensure_default_persona_files());
  EXPECT_EQ(read_file(root / "soul.md"), "");
  EXPECT_EQ(read_file(root / "memory" / "memory.md"), "我的记忆");
}

TEST_F(TempHome, PersonaFolderInPlaceOfAFileIsReported) {
  const fs::path root = core::work_root_dir();
  fs::create_directories(root / "memory" / "memory.md");
  auto r = app::ensure_default_persona_files();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主记忆路径不是文件: " + (root / "memory" / "memory.md").string());
  EXPECT_FALSE(fs::exists(root / "soul.md"));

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
  EXPECT_EQ(call("get_default_session_cmd", R"({"characterId":"ghost"})"),
            R"({"ok":false,"data":null,"error":"获取默认会话失败: 聊天对象未找到: ghost"})");
  const core::Json made = data("get_default_session_cmd", R"({"characterId":"zelvik"})");
  EXPECT_EQ(made.find("id")->as_string(), "default_zelvik");
  EXPECT_FALSE(fs::exists(core::work_root_dir() / "sessions" / "default_ghost"));
}

// Clearing the memory data also drops what memory keeps pending: the structured entries, and the
// maintenance markers of the sessions, so no pass of an earlier turn writes memory back.
TEST_F(TempHome, ClearingMemoryCoversEntriesAndPendingMaintenance) {
  app::register_commands(table_);
  const core::Json entry = data("create_memory_entry_cmd", R"({"req":{"content":"以后用中文回答"}})");
  ASSERT_TRUE(entry.find("id"));
  const fs::path session = core::work_root_dir() / "sessions" / "s1";
  fs::create_directories(session);
  zv_testing::write_file(session / ".pending_maintenance", R"({"session_id":"s1"})");

  EXPECT_EQ(call("clear_memory_data_cmd"), R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(data("list_memory_entries_cmd", "{}").find("total_count")->as_uint(), 0u);
  EXPECT_FALSE(fs::exists(session / ".pending_maintenance"));
}
