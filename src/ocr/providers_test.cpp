/*
 * Runs the OCR settings commands through the command table against a TOML file in the test's own
 * settings folder, and checks both the JSON replies and the text on disk. The fixture registers
 * the commands, stops the clock and offers helpers to write a store by hand, send an upsert and
 * list the ids. Tests that need a particular starting state write the file first; others let the
 * first save create it. Where ids, vendor words, decrypted credentials, templates or threads are
 * the subject, the C++ functions are called directly.
 */
#include "ocr/providers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "ocr/commands.hpp"
#include "ocr/provider_commands.hpp"
#include "settings/credentials.hpp"
#include "testing/commands.hpp"
#include "testing/files.hpp"

namespace ocr {
namespace {

namespace fs = std::filesystem;

class OcrSettings : public zv_testing::HomeTest {
 protected:
  void SetUp() override {
    register_commands(table_);
    // A fixed time lets updated_at be compared as an exact string.
    fix_clock("2026-03-04T05:06:07Z");
  }
  fs::path store_path() const { return settings() / "ocr_providers.toml"; }
  void write_store(std::string_view text) {
    // The settings folder does not exist when a test starts, so it is created before the file is
    // written.
    fs::create_directories(settings());
    zv_testing::write_file(store_path(), text);
  }
  // Wraps the request as the command's req argument and returns the whole reply as text, so
  // callers compare it with ok_data or err.
  std::string upsert(std::string_view req) { return call("upsert_ocr_provider_cmd", std::string(R"({"req":)") + std::string(req) + "}"); }
  // Returned by value, so the list outlives the reply it was found in.
  core::Json providers() { return *data("get_ocr_settings_cmd").find("providers"); }
  std::string ids() {
    std::string out;
    const core::Json list = providers();
    for (const auto& p : list.items()) out += (out.empty() ? "" : ",") + p.find("id")->as_string();
    return out;
  }
};

// Takes text that is already JSON, so a string result must bring its own quotes; err below quotes
// its plain text itself.
std::string ok_data(std::string_view json) { return std::string(R"({"ok":true,"data":)") + std::string(json) + R"(,"error":null})"; }
std::string err(std::string_view text) {
  return std::string(R"({"ok":false,"data":null,"error":)") + core::json_quote(text) + "}";
}
constexpr std::string_view kOk = R"({"ok":true,"data":null,"error":null})";

TEST_F(OcrSettings, WithoutAFileTheBuiltinEntryIsAlone) {
  // The whole reply is compared as text, which also fixes the order of the members and shows that
  // "unreadable" is left out for a readable provider.
  EXPECT_EQ(call("get_ocr_settings_cmd"),
            ok_data(R"j({"active_provider_id":"builtin","providers":[{"id":"builtin","vendor":"builtin",)j"
                    R"j("name":"内置 OCR (PP-OCRv4，6623 字字符表)","enabled":true,"endpoint":"","auth":{},"params":{},)j"
                    R"j("updated_at":null,"missing_auth_fields":[],"configured":true}]})j"));
  EXPECT_FALSE(fs::exists(store_path()));  // reading writes nothing
}

TEST_F(OcrSettings, LoaderNormalisesAndRefusesBrokenFiles) {
  // A null active marks a file that must be refused; ids then holds the expected error message
  // instead of the id list.
  struct Case {
    const char* file;
    const char* ids;  // or the error text
    const char* active;
  } cases[] = {
      {"", "builtin", "builtin"},
      {"[[providers]]\nid='t'\nname='T'\nvendor='tencent'\n[[providers]]\nid='b'\nname='B'\nvendor='baidu'\n", "builtin,t,b", "builtin"},
      {"active_provider_id='gone'\n[[providers]]\nid='t'\nname='T'\nvendor='tencent'\n"
       "[[providers]]\nid='x'\nname='X'\nvendor='aliyun'\n[[providers]]\nid='mine'\nname='M'\nvendor='builtin'\nenabled=false\n",
       "t,x,mine", "gone"},
      // An entry named builtin of another vendor does not count as the built-in one.
      {"[[providers]]\nid='builtin'\nname='B'\nvendor='tencent'\n", "builtin,builtin", "builtin"},
      {"[[providers]]\nid='t'\nname='T'\nvendor='Tencent'\n", "读取 OCR 配置失败: 解析 OCR 配置失败", nullptr},
      {"[[providers]]\nid='t'\nname='T'\n", "读取 OCR 配置失败: 解析 OCR 配置失败", nullptr},
      {"version = -1\n", "读取 OCR 配置失败: 解析 OCR 配置失败", nullptr},
      {"providers = [", "读取 OCR 配置失败: 解析 OCR 配置失败", nullptr},
  };
  for (const auto& c : cases) {
    // Each case replaces the file, and reading never writes, so no case sees what an earlier one
    // left.
    write_store(c.file);
    SCOPED_TRACE(c.file);
    if (!c.active) {
      EXPECT_EQ(call("get_ocr_settings_cmd"), err(c.ids));
      continue;
    }
    EXPECT_EQ(ids(), c.ids);
    EXPECT_EQ(data("get_ocr_settings_cmd").find("active_provider_id")->as_string(), c.active);
  }
  // The user's own built-in entry is used as it stands, so it comes first here and stays disabled.
  write_store("[[providers]]\nid='mine'\nname='M'\nvendor='builtin'\nenabled=false\n");
  EXPECT_FALSE(providers().items()[0].find("enabled")->as_bool());
  // The old label of the built-in entry is read as the current one; a name of the user's stays.
  write_store("[[providers]]\nid='builtin'\nname='内置 OCR (PaddleOCR v5)'\nvendor='builtin'\n"
              "[[providers]]\nid='mine'\nname='内置 OCR (PaddleOCR v5) 副本'\nvendor='builtin'\n");
  EXPECT_EQ(providers().items()[0].find("name")->as_string(), "内置 OCR (PP-OCRv4，6623 字字符表)");
  EXPECT_EQ(providers().items()[1].find("name")->as_string(), "内置 OCR (PaddleOCR v5) 副本");
}

TEST_F(OcrSettings, SavesDropUnknownKeysAndKeepAbsentTimes) {
  // favourite is not a member of the record and the entry has no updated_at. Activating a provider
  // loads and saves the store while changing only the active id, so whatever else differs in the
  // text comes from the round trip.
  write_store("[[providers]]\nid='t'\nname='T'\nvendor='tencent'\nfavourite='yes'\n");
  ASSERT_EQ(call("set_active_ocr_provider_cmd", R"({"providerId":"t"})"), kOk);
  const std::string text = zv_testing::read_file(store_path());
  EXPECT_EQ(text.find("favourite"), std::string::npos);
  EXPECT_EQ(text.find("updated_at"), std::string::npos);
  EXPECT_EQ(ids(), "builtin,t");  // the inserted entry is now stored
  // Comparing the full set of permission bits also proves that group and others have none.
  EXPECT_EQ(fs::status(store_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// "My OCR" gives "my_ocr" and the repeat "my_ocr_2". The provider_id "My-OCR" matches no stored id
// exactly, so it counts as new, slugs to "my_ocr" as well and gets "_3". A blank name leaves an
// empty slug and falls back to "ocr_provider".
TEST_F(OcrSettings, NewIdsComeFromTheSlugAndStayUnique) {
  EXPECT_EQ(upsert(R"({"name":"  My OCR  ","vendor":"baidu","enabled":true})"), ok_data(R"("my_ocr")"));
  EXPECT_EQ(upsert(R"({"name":"My OCR","vendor":"baidu","enabled":true})"), ok_data(R"("my_ocr_2")"));
  EXPECT_EQ(upsert(R"({"name":"x","provider_id":"My-OCR","vendor":"baidu","enabled":true})"), ok_data(R"("my_ocr_3")"));
  EXPECT_EQ(upsert(R"({"name":"   ","vendor":"baidu","enabled":true})"), ok_data(R"("ocr_provider")"));
  EXPECT_EQ(upsert(R"({"name":"!!","vendor":"baidu","enabled":true})"), ok_data(R"("__")"));
  EXPECT_EQ(upsert(R"({"name":"百度 OCR","vendor":" Tencent_Cloud ","enabled":false})"), ok_data(R"("百度_ocr")"));
  auto last = providers().items().back();
  EXPECT_EQ(last.find("vendor")->as_string(), "tencent");
  EXPECT_EQ(last.find("updated_at")->as_string(), "2026-03-04T05:06:07Z");

  // Only the ids matter to the search, so the other members stay at their defaults.
  std::vector<OcrProviderConfig> taken(3);
  taken[0].id = "a";
  taken[1].id = "a_2";
  taken[2].id = "ocr_provider";
  EXPECT_EQ(unique_ocr_provider_id(taken, "a"), "a_3");
  EXPECT_EQ(unique_ocr_provider_id(taken, ""), "ocr_provider_2");
  EXPECT_EQ(ocr_provider_id_slug("  Tencent OCR "), "tencent_ocr");
  EXPECT_EQ(ocr_provider_id_slug("a  b"), "a__b");
  EXPECT_EQ(ocr_provider_id_slug("   "), "");
}

TEST_F(OcrSettings, UnknownVendorLeavesTheFileUntouched) {
  write_store("active_provider_id='builtin'\n");
  // The message shows the vendor trimmed and in lower case, not as it was typed.
  EXPECT_EQ(upsert(R"({"name":"G","vendor":" Google ","enabled":true})"), err("不支持的 OCR 供应商: google"));
  // Equal bytes prove that no save took place: saving would have written out the inserted built-in
  // entry as well.
  EXPECT_EQ(zv_testing::read_file(store_path()), "active_provider_id='builtin'\n");
  for (auto [alias, word] : {std::pair{"LOCAL", "builtin"}, {"alicloud", "aliyun"}, {"i_flytek", "xfyun"},
                             {"bytedance", "volcengine"}, {"huaweicloud", "huawei"}}) {
    ASSERT_TRUE(parse_ocr_vendor(alias)) << alias;
    EXPECT_EQ(ocr_vendor_name(*parse_ocr_vendor(alias)), word);
  }
  std::string words;
  // Runs through the values 0 to 6 in the order the enum declares them. The function appends, so
  // words collects them all.
  for (int v = 0; v <= 6; ++v) {
    write_ocr_vendor_name(static_cast<OcrVendor>(v), words);
    words += ' ';
  }
  EXPECT_EQ(words, "builtin tencent aliyun baidu huawei xfyun volcengine ");
}

TEST_F(OcrSettings, SecretsGoOneWay) {
  // Padded keys and values must come back trimmed, and the entry whose key is only spaces must
  // vanish.
  ASSERT_EQ(upsert(R"({"provider_id":"tc","name":"TC","vendor":"tencent","enabled":true,)"
                   R"("auth":{" secret_id ":" AKIDplain1 ","secret_key":"sk-plain-2","  ":"x"},"params":{" region ":" ap "}})"),
            ok_data(R"("tc")"));
  const std::string file = zv_testing::read_file(store_path());
  // Both secrets contain "plain", so a single search covers the two of them.
  EXPECT_EQ(file.find("plain"), std::string::npos);
  auto view = call("get_ocr_settings_cmd");
  EXPECT_EQ(view.find("plain"), std::string::npos);
  // Index 0 is the built-in entry the loader inserted, so the new provider is at 1.
  auto tc = providers().items()[1];
  EXPECT_EQ(tc.find("auth")->dump(), R"({"secret_id":"********","secret_key":"********"})");
  EXPECT_EQ(tc.find("params")->dump(), R"({"region":"ap"})");
  EXPECT_TRUE(tc.find("configured")->as_bool());

  // Masked or empty keeps the stored value; a new one replaces it.
  ASSERT_EQ(upsert(R"({"provider_id":"tc","name":"TC","vendor":"tencent","enabled":true,)"
                   R"("auth":{"secret_id":"********","secret_key":""}})"),
            ok_data(R"("tc")"));
  // Here secret_id is not sent at all, the third way to keep a value after the mask and the empty
  // string.
  ASSERT_EQ(upsert(R"({"provider_id":"tc","name":"TC","vendor":"tencent","enabled":true,"auth":{"secret_key":"sk-new"}})"),
            ok_data(R"("tc")"));
  auto stored = load_ocr_provider_store();
  ASSERT_TRUE(stored);
  auto plain = settings::decrypt_secret(stored->providers[1].encrypted_auth);
  ASSERT_TRUE(plain);
  // The first secret_id has survived two updates. The keys come out in sorted order because the
  // credentials are held in a std::map.
  EXPECT_EQ(*plain, R"({"secret_id":"AKIDplain1","secret_key":"sk-new"})");

  // Another vendor keeps nothing, and a mask with nothing behind it is not stored.
  ASSERT_EQ(upsert(R"({"provider_id":"tc","name":"TC","vendor":"xfyun","enabled":true,)"
                   R"("auth":{"app_id":"","api_key":"********"}})"),
            ok_data(R"("tc")"));
  tc = providers().items()[1];
  // app_id is not sensitive, so its empty value is stored as sent, while the masked api_key is
  // removed. Empty and absent both count as missing, hence three missing fields although one key
  // is present.
  EXPECT_EQ(tc.find("auth")->dump(), R"({"app_id":""})");
  EXPECT_EQ(tc.find("missing_auth_fields")->dump(), R"(["app_id","api_key","api_secret"])");
  EXPECT_FALSE(tc.find("configured")->as_bool());
}

TEST_F(OcrSettings, AnUndecryptableProviderDoesNotFailTheList) {
  ASSERT_TRUE(settings::load_master_key());  // a key other than the one the text was sealed with
  // This text does not open with the key loaded above, so the provider must be listed as
  // unreadable while the command itself succeeds.
  write_store("[[providers]]\nid='old'\nname='Old'\nvendor='baidu'\nencrypted_auth='v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'\n");
  auto old = providers().items()[1];
  EXPECT_FALSE(old.find("configured")->as_bool());
  // The flag is added after all other members, and only when it is true.
  EXPECT_EQ(old.members().back().first, "unreadable");
  EXPECT_TRUE(old.members().back().second.as_bool());
  // Both fields are sent anew, so nothing from the unreadable text is needed and the result is
  // sealed with the current key.
  ASSERT_EQ(upsert(R"({"provider_id":"old","name":"Old","vendor":"baidu","enabled":true,"auth":{"api_key":"k","secret_key":"s"}})"),
            ok_data(R"("old")"));
  old = providers().items()[1];
  EXPECT_TRUE(old.find("configured")->as_bool());
  EXPECT_EQ(old.find("unreadable"), nullptr);
}

TEST_F(OcrSettings, ActivationAndDeletion) {
  // A disabled provider can be made active: set_active does not look at enabled.
  ASSERT_EQ(upsert(R"({"provider_id":"a","name":"A","vendor":"huawei","enabled":false,"set_active":true})"), ok_data(R"("a")"));
  EXPECT_EQ(data("get_ocr_settings_cmd").find("active_provider_id")->as_string(), "a");
  // The id is not trimmed, so " a" is unknown. One of the two spaces in the message belongs to the
  // format, the other to the id.
  EXPECT_EQ(call("set_active_ocr_provider_cmd", R"({"providerId":" a"})"), err("设置活动 OCR 供应商失败: OCR 供应商未找到:  a"));
  EXPECT_EQ(call("delete_ocr_provider_cmd", R"({"providerId":"builtin"})"), err("删除 OCR 供应商失败: 不能删除内置 OCR 引擎"));
  EXPECT_EQ(upsert(R"({"provider_id":"builtin","name":"B","vendor":"tencent","enabled":true})"),
            err("保存 OCR 供应商失败: 内置 OCR 引擎的供应商不能修改"));
  // The alias parses to the built-in vendor, so the vendor counts as unchanged and the name and
  // enabled may be edited.
  EXPECT_EQ(upsert(R"({"provider_id":"builtin","name":"Mine","vendor":"paddleocr","enabled":false})"), ok_data(R"("builtin")"));
  EXPECT_EQ(call("delete_ocr_provider_cmd", R"({"providerId":"a"})"), kOk);
  // Deleting the active "a" moves the choice to the first provider left.
  EXPECT_EQ(data("get_ocr_settings_cmd").find("active_provider_id")->as_string(), "builtin");
  EXPECT_EQ(ids(), "builtin");
  EXPECT_EQ(call("delete_ocr_provider_cmd", R"({"providerId":"nobody"})"), kOk);
  // The missing member is caught while the arguments are read, so the reply is plain text and not
  // the usual ok/data/error object.
  EXPECT_EQ(call("upsert_ocr_provider_cmd", R"({"req":{"name":"x","vendor":"baidu"}})"),
            "invalid args `req` for command `upsert_ocr_provider_cmd`: missing field `enabled`");
}

// Tasks and the command thread reach the store at once; each load-change-save is whole, so no
// writer loses another's provider.
TEST_F(OcrSettings, ConcurrentSavesKeepEveryProvider) {
  constexpr int kWriters = 8;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<core::Result<std::string>> got(kWriters);
  {
    // The jthreads join when this block ends, so got is complete before it is read below.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&got, i] {
        UpsertOcrProviderRequest req;
        req.provider_id = "p" + std::to_string(i);
        req.name = req.provider_id.value();
        req.vendor = "baidu";
        // The first round creates the entry, and later rounds find it by id and update it, so both
        // paths run against the other writers.
        for (int round = 0; round < 5; ++round) got[i] = upsert_ocr_provider_cmd(req);
      });
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(got[i].value_or("failed"), "p" + std::to_string(i));
  std::set<std::string> listed;
  const core::Json list = providers();
  for (const auto& p : list.items()) listed.insert(p.find("id")->as_string());
  EXPECT_EQ(listed, (std::set<std::string>{"builtin", "p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"}));
}

TEST_F(OcrSettings, SavingCreatesTheSettingsFolder) {
  // Guards the premise: nothing in the fixture may have created the folder before the save.
  ASSERT_FALSE(fs::exists(settings()));
  EXPECT_EQ(call("set_active_ocr_provider_cmd", R"({"providerId":"builtin"})"), kOk);
  EXPECT_TRUE(fs::exists(store_path()));
}

TEST(OcrTemplates, SevenVendorsAllFieldsRequired) {
  const auto t = ocr_vendor_templates();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t.front().vendor, OcrVendor::Builtin);
  EXPECT_TRUE(t.front().auth_fields.empty());
  EXPECT_TRUE(t.front().docs_url.empty());
  EXPECT_EQ(t.back().vendor, OcrVendor::Huawei);
  std::size_t fields = 0, sensitive = 0;
  for (const auto& v : t) {
    if (v.vendor != OcrVendor::Builtin) {
      // The built-in engine is left out because its docs_url is empty, as checked above.
      EXPECT_TRUE(v.docs_url.starts_with("https://")) << v.label;
    }
    for (const auto& f : v.auth_fields) {
      ++fields;
      sensitive += f.sensitive;
      EXPECT_TRUE(f.required);
    }
  }
  // Four vendors with two fields and two with three: 4 × 2 + 2 × 3 = 14. Three of them (app_id, ak
  // and project_id) are not sensitive, which leaves 11.
  EXPECT_EQ(fields, 14u);
  EXPECT_EQ(sensitive, 11u);  // the seven secrets and four key ids
  std::string keys;
  const core::Json tencent = core::to_json(t[1]);
  // The members follow the order of the record's declaration, so reordering it changes what the
  // page receives.
  for (const auto& [k, v] : tencent.members()) keys += k + " ";
  EXPECT_EQ(keys, "vendor label docs_url auth_fields default_endpoint ");
  EXPECT_EQ(core::to_json(t[1].auth_fields[1]).dump(),
            R"({"key":"secret_key","label":"SecretKey","required":true,"sensitive":true,"placeholder":"xxxxxxxx"})");
}

}  // namespace
}  // namespace ocr
