// The built-in OCR on screens rendered by chromium (headless, Noto Sans CJK), beside tesseract on
// the same images: the first call in a fresh process (model load included), warm calls, resident
// memory, and character accuracy (1 − CER over the text without white space).
//
//   build/bench/bench_ocr [warm runs] [--no-first] [--no-tesseract]
//
// Three screens: a 1920×1080 page (a side rail of short labels, a title, 22 lines of 19 px UI text,
// Chinese and long English ones, some grey), a dense one (30 lines at 22 px) and a small label.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "ocr/engine.hpp"
#include "ocr/ocr.hpp"
#include "testing/screen_text.hpp"

extern char** environ;

namespace {

const char* kSentences[] = {
    "泽维克工作台是一个本地优先的桌面人工智能助手，数据默认保存在本机。",
    "Open Settings to choose the model; the sync finished after the service restarted cleanly.",
    "你可以为每个角色设置不同的模型、记忆和技能，并在会话之间自由切换。",
    "定时任务会在指定的时间自动运行，并把结果写回对应的会话记录里。",
    "The import finished with 3 files skipped; check the list after it restarted cleanly.",
    "图片附件会先在本机识别文字，再把识别结果连同问题一起交给模型。",
    "如果网络需要代理，请在设置的网络分区里填写地址并选择使用范围。",
    "All keys are encrypted before they are stored, and Settings only shows whether one is filled in.",
    "今天下午三点在二号会议室讨论第四季度的产品计划，请提前准备材料。",
    "统计页面按天汇总令牌用量和费用，可以按服务商、模型和角色筛选。",
};

const char* kLabels[] = {"对话", "角色", "最近会话", "模型设置", "服务商", "语音播报", "语音输入",
                         "图像识别", "网络代理", "文件访问", "记忆管理", "定时任务", "Settings", "关于"};

struct Shot {
  std::string name;
  std::string path;
  std::string truth;  // the drawn text, in reading order
};

// Text placed at fixed points (top left of each line box), so the reading order is known.
struct Page {
  int width, height;
  std::string background;
  std::string body;
  void text(int x, int y, int size, const char* colour, const std::string& t) {
    body += "<div style=\"position:absolute;white-space:nowrap;left:" + std::to_string(x) + "px;top:" + std::to_string(y) +
            "px;font-size:" + std::to_string(size) + "px;color:" + colour + "\">" + t + "</div>\n";
  }
};

// Headless chromium screenshots the page at its own size.
void render(const Page& page, const std::string& dir, const std::string& png) {
  const std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0;background:" +
                           page.background + ";font-family:'Noto Sans CJK SC'\">" + page.body + "</body></html>";
  if (!zv_testing::render_with_chromium(html, page.width, page.height, png, dir)) {
    std::fprintf(stderr, "chromium could not render %s\n", png.c_str());
    std::exit(1);
  }
}

Shot page_shot(const std::string& dir) {
  Shot s{"page 19 px", dir + "/page.png", ""};
  Page page{1920, 1080, "#fbfbfc", "<div style=\"position:absolute;left:0;top:0;width:260px;height:1080px;background:#eef0f3\"></div>"};
  // The truth follows the rows, top to bottom, rail before content on a row.
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < 14; ++i) {
    page.text(32, 40 + 64 * i, 19, "#333", kLabels[i]);
    rows.emplace_back(40 + 64 * i, kLabels[i]);
  }
  page.text(320, 40, 26, "#111", "图像识别设置");
  rows.emplace_back(40, "图像识别设置");
  for (int i = 0; i < 22; ++i) {
    const std::string line = kSentences[i % 10];
    const int y = 108 + 42 * i;
    page.text(320, y, 19, i % 4 == 3 ? "#777" : "#222", line);
    rows.emplace_back(y, line);
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [y, t] : rows) s.truth += t;
  render(page, dir, s.path);
  return s;
}

Shot dense_shot(const std::string& dir) {
  Shot s{"dense 30 lines", dir + "/dense.png", ""};
  Page page{1920, 1080, "white", ""};
  for (int i = 0; i < 30; ++i) {
    std::string line = std::string(kSentences[i % 10]) + " " + kSentences[(i + 3) % 10];
    page.text(40, 8 + 35 * i, 22, "black", line);
    s.truth += line;
  }
  render(page, dir, s.path);
  return s;
}

Shot label_shot(const std::string& dir) {
  Shot s{"small label", dir + "/label.png", "模型设置 Settings"};
  Page page{240, 40, "white", ""};
  page.text(12, 6, 19, "#222", s.truth);
  render(page, dir, s.path);
  return s;
}

double accuracy(const std::string& truth, const std::string& got) {
  return 1.0 - static_cast<double>(zv_testing::text_errors(truth, got)) / static_cast<double>(zv_testing::text_length(truth));
}

using bench::ms_since;
using bench::rss_kib;

// CPU time of the whole process: under a loaded machine it moves much less than the wall clock.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// In a child process: decode, then time the first run_builtin_ocr (the models load in it).
int first_call(const char* path) {
  auto img = ocr::decode_image_file(path);
  if (!img) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  auto text = ocr::run_builtin_ocr(*img);
  std::printf("%.1f\n", ms_since(t0));
  return text ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--first") == 0) return first_call(argv[2]);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  bool firsts_too = true, tesseract_too = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-first") == 0) firsts_too = false;
    if (std::strcmp(argv[i], "--no-tesseract") == 0) tesseract_too = false;
  }
  char tmpl[] = "/tmp/zv-bench-ocr-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const Shot shots[] = {page_shot(dir), dense_shot(dir), label_shot(dir)};

  for (const auto& s : shots) {
    if (!firsts_too) break;
    // First call, fresh process each time (three of them).
    std::vector<double> firsts;
    for (int i = 0; i < 3; ++i) {
      std::string cmd = std::string(argv[0]) + " --first " + s.path;
      FILE* p = popen(cmd.c_str(), "r");
      double ms = 0;
      if (p && std::fscanf(p, "%lf", &ms) == 1) firsts.push_back(ms);
      if (p) pclose(p);
    }
    std::printf("%s: first call (model load + recognition), median of 3 fresh processes: %.0f ms\n", s.name.c_str(),
                median(firsts));
  }

  auto tess = tesseract_too ? ocr::make_tesseract_recognizer() : core::fail("not asked for");
  for (const auto& s : shots) {
    auto img = ocr::decode_image_file(s.path);
    if (!img) {
      std::printf("%s: %s\n", s.name.c_str(), img.error().message.c_str());
      return 1;
    }
    const long before = rss_kib();
    std::string text;
    std::vector<double> warm, warm_cpu;
    for (int i = 0; i <= runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_ms();
      auto r = ocr::run_builtin_ocr(*img);
      const double ms = ms_since(t0);
      if (i > 0) warm_cpu.push_back(cpu_ms() - c0);
      if (!r) {
        std::printf("%s: %s\n", s.name.c_str(), r.error().message.c_str());
        return 1;
      }
      text = *r;
      if (i > 0) warm.push_back(ms);  // the first is the model load (measured above)
    }
    const long after = rss_kib();
    std::printf("%s: built-in warm median %.0f ms (CPU %.0f ms) over %d runs, accuracy %.2f %%, resident +%.0f MiB (process %.0f MiB)\n",
                s.name.c_str(), median(warm), median(warm_cpu), runs, 100 * accuracy(s.truth, text), (after - before) / 1024.0, after / 1024.0);
    if (tess) {
      std::vector<double> tw;
      std::string ttext;
      for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = (*tess)->recognize(*img);
        tw.push_back(ms_since(t0));
        if (r) ttext = ocr::join_region_texts(*r);
      }
      std::printf("%s: tesseract chi_sim+eng median %.0f ms over 3 runs, accuracy %.2f %%\n", s.name.c_str(), median(tw),
                  100 * accuracy(s.truth, ttext));
    }
    if (std::getenv("ZV_BENCH_OCR_SHOW")) std::printf("--- text ---\n%s\n---\n", text.c_str());
  }
  std::printf("images in %s\n", dir.c_str());
  return 0;
}
