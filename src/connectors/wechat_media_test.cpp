// Images and files sent into the active WeChat chat through the fake iLink interface and CDN;
// the fake decrypts each upload with Node's crypto, a second reader of our ciphertext. The tools
// check their arguments and the directory policy before anything is read or sent.
#include "connectors/wechat_media.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "agent/home_test_support.hpp"
#include "connectors/wechat_crypto.hpp"
#include "connectors/wechat_fake_test_support.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"

namespace connectors {
namespace {

using core::Json;
using namespace connectors::testing;
namespace fs = std::filesystem;

class WechatMedia : public agent::testing::AgentHome {
 protected:
  zv_testing::TempDir dir{"wechat-media"};
  std::unique_ptr<WechatFake> fake;

  void start(Json upload_url, Json cdn_answer, Json send_answer = testing::ok(Json::object({{"ret", 0}}))) {
    fake = std::make_unique<WechatFake>(dir, Json::object({{"/ilink/bot/getuploadurl", answers({std::move(upload_url)})},
                                                           {"/c2c/upload", answers({std::move(cdn_answer)})},
                                                           {"/ilink/bot/sendmessage", answers({std::move(send_answer)})}}));
  }
  static Json cdn_ok() {
    return Json::object({{"status", 200}, {"body", ""}, {"headers", Json::object({{"x-encrypted-param", "dl+param/1"}})}});
  }
  WechatActiveContext context() const { return {"bot-tok", fake->base(), "u1", "ct1", std::nullopt}; }
  void TearDown() override {
    clear_wechat_active_context("turn-a");
    clear_wechat_active_context("turn-b");
  }
};

TEST_F(WechatMedia, AnImageAndAFileAreUploadedEncryptedAndAnnounced) {
  start(testing::ok(Json::object({{"upload_param", " up=1&x "}})), cdn_ok());
  const fs::path img = allowed / "cat.png", doc = allowed / "报告.txt";
  zv_testing::write_file(img, std::string(16, 'i'));
  zv_testing::write_file(doc, std::string(15, 'd'));

  auto a = send_wechat_media(WechatMediaKind::Image, img, std::nullopt, context());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "图片已发送：cat.png");
  auto b = send_wechat_media(WechatMediaKind::File, doc, std::nullopt, context());
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, "文件已发送：报告.txt (15 字节)");

  const auto ups = fake->bodies("/ilink/bot/getuploadurl");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].find("media_type")->as_int(), 1);
  EXPECT_EQ(ups[0].find("rawsize")->as_int(), 16);
  EXPECT_EQ(ups[0].find("filesize")->as_int(), 32);
  EXPECT_EQ(ups[0].find("aeskey")->as_string().size(), 24u);
  EXPECT_EQ(ups[1].find("media_type")->as_int(), 3);
  EXPECT_EQ(ups[1].find("filesize")->as_int(), 16);
  EXPECT_EQ(ups[1].find("aeskey")->as_string().size(), 44u);
  EXPECT_EQ(ups[1].find("rawfilemd5")->as_string(), md5_hex(std::string(15, 'd')));
  EXPECT_TRUE(ups[0].find("no_need_thumb")->as_bool());
  EXPECT_NE(ups[0].find("aeskey")->as_string(), ups[1].find("aeskey")->as_string());  // a fresh key per file
  const std::string filekey = ups[1].find("filekey")->as_string();
  EXPECT_TRUE(filekey.starts_with("zelvik_")) << filekey;
  EXPECT_TRUE(filekey.ends_with("_" + md5_hex(std::string(15, 'd')).substr(0, 8))) << filekey;
  for (char c : filekey.substr(7, filekey.size() - 16)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || c == '.') << filekey;

  // What the CDN got decrypts (Node) to the file; its upload parameter arrived untrimmed.
  const auto uploads = fake->find("upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(*core::base64_decode(uploads[0].find("plain_b64")->as_string()), std::string(16, 'i'));
  EXPECT_EQ(*core::base64_decode(uploads[1].find("plain_b64")->as_string()), std::string(15, 'd'));
  EXPECT_EQ(uploads[1].find("filekey")->as_string(), filekey);
  EXPECT_EQ(fake->requests("/c2c/upload")[0].find("query")->find("encrypted_query_param")->as_string(), " up=1&x ");

  const auto msgs = fake->bodies("/ilink/bot/sendmessage");
  const Json& image_item = msgs[0].find("msg")->find("item_list")->items()[0];
  EXPECT_EQ(image_item.find("type")->as_int(), 2);
  EXPECT_EQ(*image_item.find("image_item")->find("media"),
            Json::object({{"encrypt_query_param", "dl+param/1"}, {"aes_key", ups[0].find("aeskey")->as_string()}, {"encrypt_type", 0}}));
  const Json& file_item = *msgs[1].find("msg")->find("item_list")->items()[0].find("file_item");
  EXPECT_EQ(file_item.find("file_name")->as_string(), "报告.txt");
  EXPECT_EQ(file_item.find("len")->as_string(), "15");
  EXPECT_EQ(msgs[1].find("msg")->find("context_token")->as_string(), "ct1");
}


TEST_F(WechatMedia, EachStepsFaultHasItsText) {
  const fs::path f = allowed / "a.bin";
  zv_testing::write_file(f, "abc");
  struct Case {
    Json upload, cdn, send;
    std::string error;
  };
  const Json no_header = Json::object({{"status", 200}, {"body", ""}});
  const Json cdn_500 = Json::object({{"status", 500}, {"body", ""}, {"headers", Json::object({{"x-encrypted-param", "p"}})}});
  const std::vector<Case> cases = {
      {testing::ok(Json::object({{"upload_param", 5}})), cdn_ok(), testing::ok(""), "服务端未返回 upload_param"},
      {testing::ok(Json::object({{"upload_param", "  "}})), cdn_ok(), testing::ok(""), "服务端未返回 upload_param"},
      {testing::ok("not json"), cdn_ok(), testing::ok(""), "上传地址响应解析失败：not json"},
      {testing::status(403, "no"), cdn_ok(), testing::ok(""), "获取上传地址 HTTP 403：no"},
      {testing::ok(Json::object({{"upload_param", "u"}})), no_header, testing::ok(""), "CDN 未返回 x-encrypted-param 响应头"},
      {testing::ok(Json::object({{"upload_param", "u"}})), cdn_500, testing::ok(""), "CDN 上传 HTTP 500"},
      {testing::ok(Json::object({{"upload_param", "u"}})), cdn_ok(), testing::status(500, "bad"), "发送文件消息 HTTP 500：bad"},
      // A 200 with a code in its JSON refuses the step.
      {testing::ok(Json::object({{"upload_param", "u"}, {"errcode", 40001}, {"errmsg", "no quota"}})), cdn_ok(), testing::ok(""),
       "获取上传地址返回错误：errcode=40001，no quota"},
      {testing::ok(Json::object({{"upload_param", "u"}})), cdn_ok(), testing::ok(Json::object({{"ret", 1}, {"errmsg", "x"}})),
       "发送文件消息返回错误：ret=1，x"},
  };
  for (const auto& c : cases) {
    fake.reset();
    start(c.upload, c.cdn, c.send);
    auto r = send_wechat_media(WechatMediaKind::File, f, std::nullopt, context());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST_F(WechatMedia, FilesAreCheckedBeforeAnyTraffic) {
  start(testing::ok(Json::object({{"upload_param", "u"}})), cdn_ok());
  const fs::path empty = allowed / "empty", big = allowed / "big";
  zv_testing::write_file(empty, "");
  zv_testing::write_file(big, "");
  fs::resize_file(big, 52428801);
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{allowed / "none", "文件不存在：" + (allowed / "none").string()},
                                         {empty, "文件为空，无法发送"},
                                         {big, "文件大小超过 50MB 限制"},
                                         {allowed, "读取文件失败：Is a directory"}}) {
    auto r = send_wechat_media(WechatMediaKind::Image, c.path, std::nullopt, context());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(fake->find("http").empty());
}

TEST_F(WechatMedia, ToolsCheckArgumentsContextAndDirectoryPolicy) {
  start(testing::ok(Json::object({{"upload_param", "u"}})), cdn_ok());
  const fs::path ok_file = allowed / "ok.txt", secret = guarded / "s.txt", away = outside / "o.txt",
                 data = core::data_dir() / "settings" / "x.txt", ws_file = outside / "ws" / "w.txt";
  for (const auto& p : {ok_file, secret, away, data, ws_file}) zv_testing::write_file(p, "content");
  auto q = [](const fs::path& p) { return Json::object({{"path", p.string()}}).dump(); };
  // Links inside the allowed root that lead out of it: the file is judged where it really is.
  fs::create_symlink(away, allowed / "link-out.txt");
  fs::create_directory_symlink(outside, allowed / "door");
  fs::create_symlink(data, allowed / "data-link.txt");

  // No context anywhere; then one turn's context is no other turn's, and a call outside a turn
  // (no id) has none.
  auto none = run_wechat_send_file_tool(q(ok_file), "turn-a");
  EXPECT_EQ(none.error, "当前没有活跃的微信远程对话上下文，无法发送媒体");
  set_wechat_active_context("turn-a", context());
  for (const char* other : {"turn-b", ""})
    EXPECT_EQ(run_wechat_send_file_tool(q(ok_file), other).error, "当前没有活跃的微信远程对话上下文，无法发送媒体") << other;
  struct Case {
    std::string args;
    std::string error;  // empty: sent
  };
  const std::vector<Case> cases = {
      {"{not json", "参数解析失败："},
      {"[]", "缺少 path 参数"},
      {R"({"path":5})", "缺少 path 参数"},
      {R"({"file_name":"x"})", "缺少 path 参数"},
      {q(away), "未授权："},
      {q(allowed / "link-out.txt"), "未授权："},
      {q(allowed / "door" / "o.txt"), "未授权："},
      {q(allowed / "data-link.txt"), "不允许发送应用数据目录中的文件："},
      {q(secret), ""},  // filled below: the protected root's own refusal
      {q(data), "不允许发送应用数据目录中的文件："},
      {q(allowed / "missing"), "文件不存在："},
      {q(ok_file), ""},
  };
  for (const auto& c : cases) {
    auto r = run_wechat_send_image_tool(c.args, "turn-a");
    if (c.args == q(secret)) {
      EXPECT_FALSE(r.success) << "a protected root must refuse";
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r.success) << r.error.value_or("");
      EXPECT_EQ(r.output, "图片已发送：ok.txt");
    } else {
      EXPECT_FALSE(r.success) << c.args;
      EXPECT_TRUE(r.error.value_or("").starts_with(c.error)) << c.args << " -> " << r.error.value_or("");
    }
  }
  // Only the allowed file went up.
  const auto paths = fake->paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/ilink/bot/getuploadurl"), 1) << core::join(paths, " ");
  // A second turn reaches its own chat; its workspace may hold files outside the roots; a numeric
  // file name falls back to the file's own.
  auto role = context();
  role.to_user_id = "u-role";
  role.workspace_dir = outside / "ws";
  set_wechat_active_context("turn-b", role);
  auto r = run_wechat_send_file_tool(Json::object({{"path", ws_file.string()}, {"file_name", 7}}).dump(), "turn-b");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.output, "文件已发送：w.txt (7 字节)");
  EXPECT_EQ(fake->bodies("/ilink/bot/sendmessage").back().find("msg")->find("to_user_id")->as_string(), "u-role");
  auto named = run_wechat_send_file_tool(Json::object({{"path", ok_file.string()}, {"file_name", "给你.txt"}}).dump(), "turn-b");
  EXPECT_EQ(named.output, "文件已发送：给你.txt (7 字节)");
}


// A link swapped into a media path while the tool sends it, again and again (the file itself, or
// the folder it is in, exchanged atomically with a link to a secret outside the allowed roots):
// what goes up is the real file or nothing, never what the link points to.
TEST_F(WechatMedia, ALinkSwappedIntoTheMediaPathIsNeverFollowed) {
  start(testing::ok(Json::object({{"upload_param", "u"}})), cdn_ok());
  set_wechat_active_context("turn-a", context());
  const std::string secret = "SECRET-OUTSIDE-THE-ROOTS";
  zv_testing::write_file(outside / "secret.txt", secret);
  zv_testing::write_file(outside / "box" / "m.txt", secret);
  struct Case {
    const char* name;
    fs::path sent;   // the path the tool is given
    fs::path swap;   // exchanged again and again with `other`
    fs::path other;  // a link to the secret (or to its folder)
  };
  zv_testing::write_file(allowed / "swap.txt", "real file bytes");
  fs::create_symlink(outside / "secret.txt", allowed / ".swap-link");
  zv_testing::write_file(allowed / "box" / "m.txt", "real file bytes");
  fs::create_directory_symlink(outside / "box", allowed / ".box-link");
  const Case cases[] = {
      {"the file", allowed / "swap.txt", allowed / "swap.txt", allowed / ".swap-link"},
      {"its folder", allowed / "box" / "m.txt", allowed / "box", allowed / ".box-link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop) {
        if (::renameat2(AT_FDCWD, c.swap.c_str(), AT_FDCWD, c.other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    });
    int sent = 0;
    // 150 sends at least, and on until one got through between two swaps (on a busy machine the
    // swapping thread can win every race of the first 150).
    for (int i = 0; (i < 150 || sent == 0) && i < 5000; ++i)
      if (run_wechat_send_file_tool(Json::object({{"path", c.sent.string()}}).dump(), "turn-a").success) ++sent;
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 150);
    EXPECT_GT(sent, 0) << "no send got through: the test proves nothing";
    // Put the real entry back where it was for the next case.
    if (fs::is_symlink(c.swap)) ::renameat2(AT_FDCWD, c.swap.c_str(), AT_FDCWD, c.other.c_str(), RENAME_EXCHANGE);
  }
  const auto uploads = fake->find("upload");
  EXPECT_FALSE(uploads.empty());
  for (const auto& u : uploads) {
    const auto plain = core::base64_decode(u.find("plain_b64")->as_string());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "real file bytes");
  }
}

}  // namespace
}  // namespace connectors
