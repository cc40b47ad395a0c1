// The built-in OCR on screens rendered by chromium (headless, Noto Sans CJK), beside tesseract on
// the same images: the first call in a fresh process (model load included), warm calls, the
// memory the engine adds, and character accuracy (1 − CER over the text without white space), in
// reading order and line by line; then each target with its verdict.
//
//   build/bench/bench_ocr [warm runs] [--no-first] [--no-tesseract]
//   build/bench/bench_ocr pairs N BEFORE [warm runs]
//   build/bench/bench_ocr idle [pairs=7]
//
// Three screens: a 1920×1080 page (a side rail of short labels, a title, 22 lines of 19 px UI text,
// Chinese and long English ones, some grey), a dense one (30 lines at 22 px) and a small label.
// `pairs` runs BEFORE (another build's bench_ocr) and this one alternately, each in a fresh process
// with `--no-first --no-tesseract`, which goes first turning each pair, for the "no slower" targets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "ocr/engine.hpp"
#include "ocr/engine/recognizers.hpp"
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
  std::vector<std::string> lines;  // the drawn lines, in reading order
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
  Shot s{"page 19 px", dir + "/page.png", {}};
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
  for (auto& [y, t] : rows) s.lines.push_back(t);
  render(page, dir, s.path);
  return s;
}

Shot dense_shot(const std::string& dir) {
  Shot s{"dense 30 lines", dir + "/dense.png", {}};
  Page page{1920, 1080, "white", ""};
  for (int i = 0; i < 30; ++i) {
    std::string line = std::string(kSentences[i % 10]) + " " + kSentences[(i + 3) % 10];
    page.text(40, 8 + 35 * i, 22, "black", line);
    s.lines.push_back(line);
  }
  render(page, dir, s.path);
  return s;
}

Shot label_shot(const std::string& dir) {
  Shot s{"small label", dir + "/label.png", {"模型设置 Settings"}};
  Page page{240, 40, "white", ""};
  page.text(12, 6, 19, "#222", s.lines[0]);
  render(page, dir, s.path);
  return s;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The text as a whole against the drawn lines in reading order.
double reading_order_accuracy(const std::vector<std::string>& truth, const std::string& got) {
  std::string all;
  for (const auto& t : truth) all += t;
  return 1.0 - static_cast<double>(zv_testing::text_errors(all, got)) / static_cast<double>(zv_testing::text_length(all));
}

// Line by line, whatever their order: each drawn line against the line read that matches it
// best, each read line used once (the closest pairs first); a drawn line no read line is left
// for counts whole, and so does every read line left over.
double line_accuracy(const std::vector<std::string>& truth, const std::string& got) {
  const std::vector<std::string> read = split_lines(got);
  struct Pair {
    std::size_t errors, t, r;
  };
  std::vector<Pair> pairs;
  std::size_t total = 0;
  for (std::size_t t = 0; t < truth.size(); ++t) {
    total += zv_testing::text_length(truth[t]);
    for (std::size_t r = 0; r < read.size(); ++r) pairs.push_back({zv_testing::text_errors(truth[t], read[r]), t, r});
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.errors < b.errors; });
  std::vector<bool> t_done(truth.size()), r_done(read.size());
  std::size_t errors = 0;
  for (const Pair& p : pairs) {
    if (t_done[p.t] || r_done[p.r]) continue;
    t_done[p.t] = r_done[p.r] = true;
    errors += p.errors;
  }
  for (std::size_t t = 0; t < truth.size(); ++t)
    if (!t_done[t]) errors += zv_testing::text_length(truth[t]);
  for (std::size_t r = 0; r < read.size(); ++r)
    if (!r_done[r]) errors += zv_testing::text_length(read[r]);
  return 1.0 - static_cast<double>(errors) / static_cast<double>(total);
}

using bench::ms_since;
using bench::rss_kib;

// kB of a line of /proc/self/status ("VmHWM": the peak resident size).
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::stol(line.substr(n + 1));
  return 0;
}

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

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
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

struct Result {
  double warm = 0, cpu = 0, in_order = 0, by_line = 0;
  double tess = -1, tess_in_order = 0, tess_by_line = 0;
};

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

int run(int runs, bool firsts_too, bool tesseract_too) {
  std::printf("load average at start: %s\n", load_average().c_str());
  char tmpl[] = "/tmp/zv-bench-ocr-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const Shot shots[] = {page_shot(dir), dense_shot(dir), label_shot(dir)};
  std::vector<ocr::RgbImage> images;
  for (const auto& s : shots) {
    auto img = ocr::decode_image_file(s.path);
    if (!img) {
      std::printf("%s: %s\n", s.name.c_str(), img.error().message.c_str());
      return 1;
    }
    images.push_back(std::move(*img));
  }

  for (const auto& s : shots) {
    if (!firsts_too) break;
    // First call, fresh process each time (three of them).
    std::vector<double> firsts;
    for (int i = 0; i < 3; ++i) {
      const auto child = bench::run_program({self_path(), "--first", s.path});
      if (child.ok) firsts.push_back(std::atof(child.out.c_str()));
    }
    std::printf("%s: first call (model load + recognition), median of 3 fresh processes: %.0f ms\n", s.name.c_str(),
                median(firsts));
  }

  // The built-in engine on every screen first, so its peak is its own; tesseract after it.
  std::vector<Result> results(std::size(shots));
  const long before = rss_kib(), peak_before = status_kib("VmHWM");
  for (std::size_t k = 0; k < std::size(shots); ++k) {
    const Shot& s = shots[k];
    std::string text;
    std::vector<double> warm, warm_cpu;
    const long at_start = rss_kib();
    for (int i = 0; i <= runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_ms();
      auto r = ocr::run_builtin_ocr(images[k]);
      const double ms = ms_since(t0);
      if (!r) {
        std::printf("%s: %s\n", s.name.c_str(), r.error().message.c_str());
        return 1;
      }
      text = *r;
      if (i > 0) {  // the first is the model load (measured above)
        warm.push_back(ms);
        warm_cpu.push_back(cpu_ms() - c0);
      }
    }
    Result& res = results[k];
    res.warm = median(warm);
    res.cpu = median(warm_cpu);
    res.in_order = reading_order_accuracy(s.lines, text);
    res.by_line = line_accuracy(s.lines, text);
    const long after = rss_kib();
    std::printf("%s: built-in warm median %.0f ms (CPU %.0f ms) over %d runs, accuracy %.2f %%, line by line %.2f %%, "
                "resident +%.0f MiB (process %.0f MiB)\n",
                s.name.c_str(), res.warm, res.cpu, runs, 100 * res.in_order, 100 * res.by_line, (after - at_start) / 1024.0,
                after / 1024.0);
    if (std::getenv("ZV_BENCH_OCR_SHOW")) std::printf("--- text ---\n%s\n---\n", text.c_str());
  }
  const double added = (rss_kib() - before) / 1024.0, peak = (status_kib("VmHWM") - peak_before) / 1024.0;
  std::printf("memory the built-in engine added: resident +%.0f MiB after the three screens, peak +%.0f MiB\n", added,
              std::max(peak, added));

  auto tess = tesseract_too ? ocr::engine::make_tesseract_recognizer() : core::fail("not asked for");
  if (tess) {
    for (std::size_t k = 0; k < std::size(shots); ++k) {
      std::vector<double> tw;
      std::string ttext;
      for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = (*tess)->recognize(images[k]);
        tw.push_back(ms_since(t0));
        if (r) ttext = ocr::join_region_texts(*r);
      }
      Result& res = results[k];
      res.tess = median(tw);
      res.tess_in_order = reading_order_accuracy(shots[k].lines, ttext);
      res.tess_by_line = line_accuracy(shots[k].lines, ttext);
      std::printf("%s: tesseract chi_sim+eng median %.0f ms over 3 runs, accuracy %.2f %%, line by line %.2f %%\n",
                  shots[k].name.c_str(), res.tess, 100 * res.tess_in_order, 100 * res.tess_by_line);
    }
  }
  std::printf("load average at end: %s\n", load_average().c_str());

  std::printf("targets:\n");
  if (tess) {
    for (std::size_t k = 0; k < std::size(shots); ++k)
      std::printf("  %s: line by line %.2f %% against tesseract's %.2f %%: %s\n", shots[k].name.c_str(),
                  100 * results[k].by_line, 100 * results[k].tess_by_line,
                  verdict(results[k].by_line >= results[k].tess_by_line));
    const double ratio = results[1].warm / results[1].tess;
    std::printf("  dense screen within 0.2 x tesseract's time: %.0f / %.0f ms = %.2f x: %s\n", results[1].warm,
                results[1].tess, ratio, verdict(ratio <= 0.2));
  } else {
    std::printf("  accuracy and the dense ratio need tesseract (run without --no-tesseract)\n");
  }
  std::printf("  memory added within +400 MiB: peak +%.0f MiB: %s\n", std::max(peak, added),
              verdict(std::max(peak, added) <= 400));
  std::printf("  page and label no slower than before: bench_ocr pairs N BEFORE\n");
  std::printf("images in %s\n", dir.c_str());
  return 0;
}

// What the engine holds over an idle spell: resident size before the first call, after it and 50
// more (the page and the dense screen in turn), after kOcrIdleRelease without a call, then pairs
// of a warm call and a call after an idle spell (which goes first turning), the page screen each.
// The time to fault in `pages` fresh pages of this process's own (each written once): what the call
// after an idle spell pays at the least for the memory the release gave back, beyond a warm call.
double fresh_pages_ms(long pages) {
  if (pages <= 0) return 0;
  const std::size_t bytes = static_cast<std::size_t>(pages) * 4096;
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return -1;
  auto* p = static_cast<volatile char*>(m);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < bytes; i += 4096) p[i] = 1;
  const double ms = ms_since(t0);
  ::munmap(m, bytes);
  return ms;
}

int idle(int pairs) {
  std::printf("load average at start: %s\n", load_average().c_str());
  char tmpl[] = "/tmp/zv-bench-ocr-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const Shot shots[] = {page_shot(dir), dense_shot(dir)};
  std::vector<ocr::RgbImage> images;
  for (const auto& s : shots) {
    auto img = ocr::decode_image_file(s.path);
    if (!img) return 1;
    images.push_back(std::move(*img));
  }
  // The page faults of the last call: minor (a fresh page) and major (read back from the disk).
  long minor = 0, major = 0;
  auto call = [&](std::size_t k) {
    struct rusage u0{}, u1{};
    getrusage(RUSAGE_SELF, &u0);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ocr::run_builtin_ocr(images[k]);
    const double ms = ms_since(t0);
    getrusage(RUSAGE_SELF, &u1);
    minor = u1.ru_minflt - u0.ru_minflt;
    major = u1.ru_majflt - u0.ru_majflt;
    if (!r) std::printf("%s\n", r.error().message.c_str());
    return r ? ms : -1.0;
  };
  const auto idle_spell = ocr::kOcrIdleRelease + std::chrono::seconds(2);
  const long before = rss_kib();
  const double first = call(0);
  const long after_first = rss_kib();
  for (int i = 0; i < 50; ++i)
    if (call(static_cast<std::size_t>(i % 2)) < 0) return 1;
  const long after_calls = rss_kib(), peak = status_kib("VmHWM");
  std::this_thread::sleep_for(idle_spell);
  const long after_idle = rss_kib();
  std::printf("resident: before the first call %.0f MiB; after it (%.0f ms, the models loaded) %.0f MiB; after 50 more "
              "%.0f MiB (peak %.0f MiB); after %lld s without a call %.0f MiB\n",
              before / 1024.0, first, after_first / 1024.0, after_calls / 1024.0, peak / 1024.0,
              static_cast<long long>(idle_spell.count()), after_idle / 1024.0);
  std::vector<double> warm, rested, ratios, over_floor;
  for (int p = 0; p < pairs; ++p) {
    double w = 0, r = 0;
    long w_faults[2] = {0, 0}, r_faults[2] = {0, 0};
    if (p % 2 == 0) {
      if (call(0) < 0) return 1;  // the call before the warm one
      w = call(0);
      w_faults[0] = minor, w_faults[1] = major;
      std::this_thread::sleep_for(idle_spell);
      r = call(0);
      r_faults[0] = minor, r_faults[1] = major;
    } else {
      std::this_thread::sleep_for(idle_spell);
      r = call(0);
      r_faults[0] = minor, r_faults[1] = major;
      w = call(0);
      w_faults[0] = minor, w_faults[1] = major;
    }
    if (w < 0 || r < 0) return 1;
    warm.push_back(w);
    rested.push_back(r);
    ratios.push_back(r / w);
    // The floor of the call after the idle spell: the warm call and the fresh pages it faulted
    // beyond the warm one's, faulted here just after.
    const double fresh = fresh_pages_ms(r_faults[0] - w_faults[0]);
    if (fresh < 0) return 1;
    over_floor.push_back(r / (w + fresh));
    std::printf("pair %d (load %s): warm %.0f ms (page faults %ld minor, %ld major), after the idle spell %.0f ms (%ld, "
                "%ld) (%.2f x), resident %.0f MiB; its extra fresh pages alone %.0f ms, after the idle / (warm + them) "
                "%.2f\n",
                p + 1, load_average().c_str(), w, w_faults[0], w_faults[1], r, r_faults[0], r_faults[1], r / w,
                rss_kib() / 1024.0, fresh, r / (w + fresh));
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("after an idle spell / warm, page screen, %d pairs: min %.2f, median %.2f, max %.2f (warm median %.0f ms, "
              "after the idle %.0f ms)\n",
              pairs, ratios.front(), median(ratios), ratios.back(), median(warm), median(rested));
  std::sort(over_floor.begin(), over_floor.end());
  std::printf("after an idle spell / its floor (the warm call and the extra fresh pages), %d pairs: min %.2f, median "
              "%.2f, max %.2f\n",
              pairs, over_floor.front(), median(over_floor), over_floor.back());
  std::printf("load average at end: %s\n", load_average().c_str());
  return 0;
}

struct Warm {
  double ms = 0, cpu = 0;
};

// name → warm median and its CPU time, of the screens a bench_ocr run printed.
std::map<std::string, Warm> parse_warm(const std::string& out) {
  std::map<std::string, Warm> warm;
  constexpr std::string_view kMark = ": built-in warm median ";
  for (const auto& line : split_lines(out)) {
    const std::size_t colon = line.find(kMark);
    if (colon == std::string::npos) continue;
    Warm& w = warm[line.substr(0, colon)];
    w.ms = std::atof(line.c_str() + colon + kMark.size());
    if (const std::size_t cpu = line.find("(CPU ", colon); cpu != std::string::npos) w.cpu = std::atof(line.c_str() + cpu + 5);
  }
  return warm;
}

int pairs(int n, const std::string& before, int runs) {
  const std::string r = std::to_string(runs);
  const std::vector<std::string> sides[2] = {{before, r, "--no-first", "--no-tesseract"},
                                             {self_path(), r, "--no-first", "--no-tesseract"}};
  const char* names[] = {"page 19 px", "dense 30 lines", "small label"};
  std::map<std::string, std::vector<double>> warm[2], cpu[2];
  for (int p = 0; p < n; ++p) {
    std::printf("pair %d, load %s:", p + 1, load_average().c_str());
    std::map<std::string, Warm> got[2];
    for (int k = 0; k < 2; ++k) {
      const int side = (p + k) % 2;  // which side goes first turns each pair
      const auto run = bench::run_program(sides[side]);
      if (!run.ok) {
        std::printf(" %s failed\n", side == 0 ? "before" : "this build");
        return 1;
      }
      got[side] = parse_warm(run.out);
    }
    for (const char* s : names) {
      std::printf("  %s %.0f -> %.0f ms (CPU %.0f -> %.0f)", s, got[0][s].ms, got[1][s].ms, got[0][s].cpu, got[1][s].cpu);
      for (int side = 0; side < 2; ++side) {
        warm[side][s].push_back(got[side][s].ms);
        cpu[side][s].push_back(got[side][s].cpu);
      }
    }
    std::printf("\n");
  }
  std::printf("medians over %d pairs (before -> this build):\n", n);
  for (const char* s : names) {
    const double b = median(warm[0][s]), a = median(warm[1][s]);
    std::printf("  %s: %.0f -> %.0f ms (%.2f x), CPU %.0f -> %.0f ms%s\n", s, b, a, a / b, median(cpu[0][s]), median(cpu[1][s]),
                std::strcmp(s, "dense 30 lines") == 0 ? "" : (a <= b ? ": no slower, met" : ": slower, NOT MET"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine linked in, as the program's module entry makes it (no program beside the bench).
  ocr::engine::use_builtin_engine_directly();
  if (argc == 3 && std::strcmp(argv[1], "--first") == 0) return first_call(argv[2]);
  if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) return idle(argc > 2 ? std::max(1, std::atoi(argv[2])) : 7);
  if (argc >= 4 && std::strcmp(argv[1], "pairs") == 0)
    return pairs(std::max(1, std::atoi(argv[2])), argv[3], argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  bool firsts_too = true, tesseract_too = true;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-first") == 0) firsts_too = false;
    if (std::strcmp(argv[i], "--no-tesseract") == 0) tesseract_too = false;
  }
  return run(runs, firsts_too, tesseract_too);
}
