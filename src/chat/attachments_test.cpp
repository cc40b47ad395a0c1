#include "chat/attachments.hpp"

#include <gtest/gtest.h>

#include "chat/env_test_support.hpp"
#include "chat/test_support.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "file_manager/picked_files.hpp"

namespace chat {
namespace {

using testing::spit;
using testing::TempHome;
using testing::use_image_ocr;
namespace fs = std::filesystem;

class Attachments : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Outside every authorised root: files here pass only as the turn's working folder.
    wd_ = home_ / "project";
    fs::create_directories(wd_);
  }
  std::string file(const std::string& name, std::string_view bytes) {
    spit(wd_ / name, bytes);
    return (wd_ / name).string();
  }
  std::vector<std::string> entries(const std::vector<std::string>& paths, bool images = false,
                                   std::string_view session = "s1") {
    auto r = prepare_chat_attachments(paths, wd_, images, session);
    EXPECT_TRUE(r) << r.error().message;
    if (!r || r->text.empty()) return {};
    const std::string head = "\n\n以下是用户提供的附件内容:\n";
    EXPECT_TRUE(r->text.starts_with(head));
    return core::split(r->text.substr(head.size()), "\n\n");
  }
  fs::path wd_;
};

TEST_F(Attachments, InlinesTextWithinTheSizeLimits) {
  const std::string exact = file("exact.txt", std::string(102400, 'a'));
  const std::string over = file("over.txt", std::string(102401, 'a'));
  auto e = entries({exact, over, wd_.string(), (wd_ / "missing.txt").string()});
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], "<file name=\"exact.txt\">\n" + std::string(102400, 'a') + "\n</file>");
  EXPECT_EQ(e[1], "[附件 " + over + " 文件过大 (102401 bytes)，已跳过]");
  EXPECT_EQ(e[2], "[附件 " + wd_.string() + " 无法读取]");
  EXPECT_EQ(e[3], "[附件 " + (wd_ / "missing.txt").string() + " 无法读取]");

  // The running total: three of 100000 fit (300000), a fourth of 8000 would pass 307200, a fifth
  // of 7000 still fits. Text stays as it was, blanks included.
  std::vector<std::string> many;
  for (int i = 0; i < 3; ++i) many.push_back(file("big" + std::to_string(i) + ".txt", std::string(100000, 'b')));
  many.push_back(file("eight.txt", std::string(8000, 'c')));
  many.push_back(file("seven.txt", "  " + std::string(6996, 'd') + "\n "));
  e = entries(many);
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[3], "[附件 " + many[3] + " 超出附件总大小上限 (307200 bytes)，已跳过]");
  EXPECT_EQ(e[4], "<file name=\"seven.txt\">\n  " + std::string(6996, 'd') + "\n \n</file>");

  const std::string utf16 = file("utf16.txt", std::string("\xff\xfeh\0i\0", 6));
  EXPECT_EQ(entries({utf16}), std::vector<std::string>{"[附件 " + utf16 + " 是二进制文件，无法作为文本读取]"});
}

// A 1×1 PNG and a 2×2 JPEG.
constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
constexpr std::string_view kJpeg =
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgICAgMCAgIDAwMDBAYEBAQEBAgGBgUGCQgKCgkICQkKDA8MCgsOCwkJDRENDg8QEBEQCgwSExIQ"
    "Ew8QEBD/2wBDAQMDAwQDBAgEBAgQCwkLEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBD/wAARCAACAAID"
    "AREAAhEBAxEB/8QAFAABAAAAAAAAAAAAAAAAAAAACP/EABQQAQAAAAAAAAAAAAAAAAAAAAD/xAAVAQEBAAAAAAAAAAAAAAAAAAAHCf/EABQRAQAA"
    "AAAAAAAAAAAAAAAAAAD/2gAMAwEAAhEDEQA/ADoDFU3/2Q==";

TEST_F(Attachments, ImagesBecomeDataUrlsOrOcrText) {
  const std::string png = file("shot.png", *core::base64_decode(kPng));
  const std::string jpg = file("photo.JPG", *core::base64_decode(kJpeg));
  // The bytes decide the type, never the name.
  const std::string disguised = file("disguised.png", *core::base64_decode(kJpeg));
  const std::string tif = file("scan.tiff", "T");
  auto r = prepare_chat_attachments({png, jpg, disguised, tif}, wd_, true, "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->images, (std::vector<std::string>{"data:image/png;base64," + std::string(kPng),
                                                 "data:image/jpeg;base64," + std::string(kJpeg),
                                                 "data:image/jpeg;base64," + std::string(kJpeg)}));
  EXPECT_NE(r->text.find("[附件 scan.tiff 不是可识别的图片，已跳过]"), std::string::npos) << r->text;

  EXPECT_EQ(entries({png}), std::vector<std::string>{"[附件 shot.png 图片 OCR 失败: OCR 引擎初始化失败: 未提供内置 OCR 引擎]"});
  const auto ocr = use_image_ocr([](const fs::path& p) -> core::Result<std::string> {
    if (p.filename() == "shot.png") return std::string("  识别的文字 \n");
    return std::string(" ");
  });
  EXPECT_EQ(entries({png, jpg}), (std::vector<std::string>{"<image_ocr name=\"shot.png\">\n识别的文字\n</image_ocr>",
                                                            "[附件 photo.JPG 是图片，OCR 未识别到可读文本]"}));
}

TEST_F(Attachments, ThePolicyDecidesOutsideTheWorkingFolder) {
  spit(home_ / "outside" / "note.txt", "hi");
  const std::string outside = (home_ / "outside" / "note.txt").string();
  EXPECT_EQ(entries({outside}),
            std::vector<std::string>{"[附件未授权：" + outside +
                                     " 不在默认授权目录/历史授权目录/会话工作目录内，请前往 设置 > 文件权限，已跳过]"});

  // A protected root refuses even inside the working folder.
  const std::string inside = file("secret.txt", "s");
  zv_testing::rewrite_file(data() / "settings" / "file_roots.toml", "protected_roots = [\"" + wd_.string() + "\"]\n");
  auto e = entries({inside});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("[附件未授权：已拒绝：")) << e[0];
}

// The desktop dialog's pick grants its file to the next turn that attaches it, once; a picked
// file under a protected root stays refused.
TEST_F(Attachments, APickedFileIsReadableByOneTurn) {
  spit(home_ / "outside" / "ocr.txt", "picked text");
  spit(home_ / "outside" / "other.txt", "not picked");
  const std::string picked = (home_ / "outside" / "ocr.txt").string();
  const std::string other = (home_ / "outside" / "other.txt").string();
  // Picked by another spelling of the same path: the grant is for the file.
  file_manager::grant_picked_files({(home_ / "outside" / "." / "ocr.txt").string(), (home_ / "outside" / "missing.txt").string()},
                                   "s1");
  auto e = entries({picked, other});
  ASSERT_EQ(e.size(), 2u);
  EXPECT_NE(e[0].find("picked text"), std::string::npos) << e[0];
  EXPECT_TRUE(e[1].starts_with("[附件未授权：")) << e[1];
  // The next turn asks again.
  e = entries({picked});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("[附件未授权：")) << e[0];

  zv_testing::rewrite_file(data() / "settings" / "file_roots.toml", "protected_roots = [\"" + (home_ / "outside").string() + "\"]\n");
  file_manager::grant_picked_files({picked}, "s1");
  e = entries({picked});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(e[0].starts_with("[附件未授权：已拒绝：")) << e[0];
}

// A pick no turn used does not stay a grant: it ends after its time, and it is for the session it
// was picked in only. The clock is the test's.
TEST_F(Attachments, AnUnusedPickIsForgottenAfterItsTimeOrWhenItsSessionChanges) {
  const auto clock = std::make_shared<core::FixedClock>(std::chrono::system_clock::now());
  core::set_clock(clock);
  auto readable = [&](const std::string& path, std::string_view session) {
    auto e = entries({path}, false, session);
    return e.size() == 1 && !e[0].starts_with("[附件未授权：");
  };

  struct Case {
    const char* what;
    std::string_view picked_in, used_in;
    std::chrono::seconds unused_for;
    bool readable;
  } cases[] = {
      {"used at once", "s1", "s1", std::chrono::seconds(0), true},
      {"used just in time", "s1", "s1", file_manager::kPickedFileLifetime - std::chrono::seconds(1), true},
      {"used after its time", "s1", "s1", file_manager::kPickedFileLifetime, false},
      {"attached in another session", "s1", "s2", std::chrono::seconds(0), false},
      {"picked outside any session", "", "s1", std::chrono::seconds(0), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = (home_ / "outside" / ("case" + std::to_string(n++) + ".txt")).string();
    spit(path, c.what);
    file_manager::grant_picked_files({path}, c.picked_in);
    clock->advance(c.unused_for);
    EXPECT_EQ(readable(path, c.used_in), c.readable) << c.what;
    EXPECT_FALSE(readable(path, c.used_in)) << c.what << ": a second turn read it";
  }

  core::set_clock(nullptr);
}

// A pick for another session means the user moved on: what was picked in the first one is no
// grant any more, neither there nor in the session now picked in, nor after the user comes back.
TEST_F(Attachments, APickInAnotherSessionEndsTheEarlierSessionsGrants) {
  auto readable = [&](const std::string& path, std::string_view session) {
    auto e = entries({path}, false, session);
    return e.size() == 1 && !e[0].starts_with("[附件未授权：");
  };
  struct Case {
    const char* what;
    std::string_view attached_in;
    bool earlier_readable, later_readable;
  } cases[] = {
      {"in the first session", "s1", false, false},
      {"in the session picked in later", "s2", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string earlier = (home_ / "outside" / ("earlier" + std::to_string(n) + ".txt")).string();
    const std::string later = (home_ / "outside" / ("later" + std::to_string(n++) + ".txt")).string();
    spit(earlier, "picked in s1");
    spit(later, "picked in s2");
    file_manager::grant_picked_files({earlier}, "s1");
    file_manager::grant_picked_files({later}, "s2");
    EXPECT_EQ(readable(earlier, c.attached_in), c.earlier_readable) << c.what;
    EXPECT_EQ(readable(later, c.attached_in), c.later_readable) << c.what;
  }
  // Back in the first session, a new pick there ends the second one's grants as well.
  const std::string first = (home_ / "outside" / "first.txt").string();
  const std::string second = (home_ / "outside" / "second.txt").string();
  spit(first, "first");
  spit(second, "second");
  file_manager::grant_picked_files({second}, "s2");
  file_manager::grant_picked_files({first}, "s1");
  EXPECT_FALSE(readable(second, "s2"));
  EXPECT_FALSE(readable(second, "s1"));
  EXPECT_TRUE(readable(first, "s1"));
}

}  // namespace
}  // namespace chat
