// The built-in OCR on 1920×1080 screenshots of Chinese text, beside tesseract on the same images:
// the first call in a fresh process (model load included), warm calls, resident memory, and
// character accuracy (1 − CER over the text without white space).
//
//   build/bench/bench_ocr [warm runs] [--no-first] [--no-tesseract]
//
// The two images are drawn with ImageMagick in Noto Sans CJK: a page-like screen (a side rail of
// short labels, a title, paragraphs at 16 px) and a dense one (30 lines at 22 px).
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "measure.hpp"
#include "ocr/engine.hpp"
#include "ocr/ocr.hpp"

extern char** environ;

namespace {

constexpr const char* kFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

const char* kSentences[] = {
    "泽维克工作台是一个本地优先的桌面人工智能助手，数据默认保存在本机。",
    "你可以为每个角色设置不同的模型、记忆和技能，并在会话之间自由切换。",
    "定时任务会在指定的时间自动运行，并把结果写回对应的会话记录里。",
    "图片附件会先在本机识别文字，再把识别结果连同问题一起交给模型。",
    "如果网络需要代理，请在设置的网络分区里填写地址并选择使用范围。",
    "所有密钥都经过加密后保存，页面上只显示是否已经填写，不显示原文。",
    "今天下午三点在二号会议室讨论第四季度的产品计划，请提前准备材料。",
    "统计页面按天汇总令牌用量和费用，可以按服务商、模型和角色筛选。",
    "删除会话前请确认内容已经导出，删除后数据无法从回收站恢复。",
    "文件访问策略决定了助手可以读取和修改哪些文件夹，默认只读。",
};

const char* kLabels[] = {"对话", "角色", "最近会话", "模型设置", "服务商", "语音播报", "语音输入",
                         "图像识别", "网络代理", "文件访问", "记忆管理", "定时任务", "用量统计", "关于"};

struct Shot {
  std::string name;
  std::string path;
  std::string truth;  // the drawn text, in reading order
};

bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void annotate(std::vector<std::string>& args, int size, const char* colour, int x, int y, const std::string& text) {
  args.insert(args.end(), {"-pointsize", std::to_string(size), "-fill", colour, "-annotate",
                           "+" + std::to_string(x) + "+" + std::to_string(y), text});
}

Shot page_shot(const std::string& dir) {
  Shot s{"page-like", dir + "/page.png", ""};
  std::vector<std::string> args{"convert", "-size", "1920x1080", "xc:#fbfbfc", "-fill", "#eef0f3", "-draw",
                                "rectangle 0,0 260,1080", "-font", kFont};
  // The rail's labels come first in the scan only where their tops are higher; the truth
  // follows the drawing rows, top to bottom, rail before content on a row.
  std::vector<std::pair<int, std::string>> rows;
  for (int i = 0; i < 14; ++i) {
    annotate(args, 16, "#333", 32, 60 + 64 * i, kLabels[i]);
    rows.emplace_back(60 + 64 * i, kLabels[i]);
  }
  annotate(args, 26, "#111", 320, 70, "图像识别设置");
  rows.emplace_back(70, "图像识别设置");
  for (int i = 0; i < 22; ++i) {
    const std::string line = kSentences[i % 10];
    const int y = 130 + 42 * i;
    annotate(args, 16, i % 4 == 3 ? "#777" : "#222", 320, y, line);
    rows.emplace_back(y, line);
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [y, t] : rows) s.truth += t;
  args.push_back(s.path);
  run(args);
  return s;
}

Shot dense_shot(const std::string& dir) {
  Shot s{"dense 30 lines", dir + "/dense.png", ""};
  std::vector<std::string> args{"convert", "-size", "1920x1080", "xc:white", "-font", kFont};
  for (int i = 0; i < 30; ++i) {
    std::string line = std::string(kSentences[i % 10]) + kSentences[(i + 3) % 10];
    annotate(args, 22, "black", 40, 32 + 35 * i, line);
    s.truth += line;
  }
  args.push_back(s.path);
  run(args);
  return s;
}

std::vector<UChar32> code_points(const std::string& s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c != ' ' && c != '\n' && c != '\t' && c != 0x3000) out.push_back(c);
  }
  return out;
}

double accuracy(const std::string& truth, const std::string& got) {
  const auto a = code_points(truth), b = code_points(got);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return 1.0 - static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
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
  const Shot shots[] = {page_shot(dir), dense_shot(dir)};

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
