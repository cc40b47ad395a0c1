// html_to_text of a 1 MB page shaped like a news or forum page: nested blocks, inline markup,
// links, tables, Chinese and ASCII text, character references, scripts and styles to skip; and of
// a 1 MB page with little readable text. Then both pages beside `lynx -dump`, the text-mode
// browser's reading of the same bytes from a file:
//
//   bench_web_html [benchmark flags]   the cases below, then 9 pairs beside lynx
//   bench_web_html lynx [pairs]        only the pairs beside lynx (at least 7)
//
// In each pair lynx and ours run one after the other, the order turning every pair. Ours is timed
// four ways: in a spawned process (this program again, reading the file and writing the text to
// a pipe, timed as lynx is: from the spawn to the output read to the end) and in this process
// from the bytes in memory; each both as the web tools call it (a prefix first, grown while it
// cannot yet tell the result) and with the whole page parsed at once, which is the work lynx
// does. The texts are checked to be the same reading: marker sentences of the page in both
// outputs, and a character similarity of ours against the same length of lynx's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/web/web_html.hpp"
#include "core/strings.hpp"
#include "measure.hpp"


namespace {

std::string make_page(std::size_t size, int* last_post = nullptr) {
  std::string page =
      "<!DOCTYPE html><html lang=zh><head><meta charset=utf-8><title>页面</title>"
      "<style>body{font:14px sans-serif}.post{margin:8px}</style>"
      "<script>window.__state={\"a\":[1,2,3],\"b\":\"<div>not markup</div>\"};</script></head><body>";
  for (int i = 0; page.size() < size; ++i) {
    page += "<div class=\"post\" id=\"p" + std::to_string(i) + "\"><div class=meta><a href=\"/u/" + std::to_string(i) +
            "\">用户" + std::to_string(i) + "</a> <span class=time>2026-12-16 04:0" + std::to_string(i % 10) +
            "</span></div><h3>第 " + std::to_string(i) + " 楼：关于 Rust 异步运行时的讨论</h3>"
            "<p>Tokio 是一个事件驱动的非阻塞 I/O 平台，用于编写<b>异步</b>应用程序 &amp; 网络服务。"
            "It provides the building blocks needed for writing network applications.</p>"
            "<ul><li>任务调度</li><li>定时器 &lt;timer&gt;</li><li><a href=\"https://tokio.rs/\">tokio.rs</a></li></ul>"
            "<table><tr><td>下载</td><td>" + std::to_string(i * 37) + "</td></tr></table>"
            "<script>track(" + std::to_string(i) + ")</script></div>\n";
  }
  page += "</body></html>";
  if (last_post) {
    const std::size_t at = page.rfind("id=\"p");
    *last_post = std::atoi(page.c_str() + at + 5);
  }
  return page;
}

void BM_HtmlToText1MB(benchmark::State& state) {
  const std::string page = make_page(1 << 20);
  std::size_t out = 0;
  for (auto _ : state) {
    std::string text = agent::html_to_text(page);
    out += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_HtmlToText1MB)->Unit(benchmark::kMillisecond);

// The worst case: a page whose readable text stays short however far it is read (the markup is
// mostly scripts and attributes), so the whole 1 MB is parsed.
std::string little_text_page() {
  std::string page = "<html><body>";
  for (int i = 0; page.size() < (1 << 20); ++i)
    page += "<div class=\"w" + std::to_string(i) + "\" data-x=\"" + std::string(40, 'a') +
            "\"><script>f(" + std::to_string(i) + ",'<b>x</b>')</script><span></span></div>";
  page += "<p>end</p></body></html>";
  return page;
}

// A 2.3 MB page of the kind the tools' reading costs most on: its first 64 KiB hold some 4,600
// characters (the header, the lead), then come related links (markup, hardly any text) and a table
// of 2.2 MB with little text (rows whose data sits in attributes, inline icons, scripts), and the
// rest of the article after it. The tools'
// reading parses a 64 KiB prefix (too little text), then one of 256 KiB (it ends inside the table,
// which could still take text in front of itself), then the whole page.
std::string large_page() {
  std::string page =
      "<!DOCTYPE html><html lang=zh><head><meta charset=utf-8><title>长文</title>"
      "<link rel=stylesheet href=\"/s.css\"></head><body><header class=\"site-header\"><nav>";
  for (int i = 0; i < 40; ++i)
    page += "<a class=\"nav-link\" href=\"/c/" + std::to_string(i) + "\" data-track=\"nav-" + std::to_string(i) + "\">栏目 " +
            std::to_string(i) + "</a>";
  page += "</nav></header><article><h1>一篇很长的文章</h1>";
  for (int i = 0; core::char_count(page) < 8600; ++i)  // some 4,600 of them text
    page += "<p class=\"lead\">第 " + std::to_string(i) + " 段导语：这是一段用于测量的正文。 The lead goes on.</p>";
  for (int i = 0; page.size() < 100000; ++i)  // related links: markup, hardly any text
    page += "<div class=\"related\" data-id=\"r" + std::to_string(i) + "\" data-src=\"" + std::string(40, 'u') +
            "\"><a class=\"thumb\" href=\"/r/" + std::to_string(i) + "\"><span class=img></span></a></div>";
  page += "<table class=\"grid\">";
  for (int i = 0; page.size() < 2250000; ++i)
    page += "<tr class=\"row row-" + std::to_string(i % 7) + "\" data-id=\"" + std::to_string(i) + "\" data-price=\"" +
            std::to_string(i * 13 % 997) + "\" data-meta='{\"k\":\"" + std::string(30, 'v') +
            "\"}'><td class=c><svg class=icon viewBox=\"0 0 24 24\" aria-hidden=true><path d=\"M12 2L2 7l10 5 10-5-10-5z\"/>"
            "</svg></td><td class=\"badge\" style=\"color:#333\"><script>c(" + std::to_string(i) + ",'<i>x</i>')</script></td></tr>";
  page += "</table>";
  for (int i = 0; i < 60; ++i)
    page += "<p>第 " + std::to_string(i) + " 段正文：文章在表格之后接着写下去，读者读到这里。 The article ends here.</p>";
  page += "</article><script>window.__done=true</script></body></html>";
  return page;
}

void BM_HtmlToText1MBLittleText(benchmark::State& state) {
  const std::string page = little_text_page();
  for (auto _ : state) benchmark::DoNotOptimize(agent::html_to_text(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToText1MBLittleText)->Unit(benchmark::kMillisecond);

// The same page read whole in one parse, the peer of the case above.
void BM_HtmlToText1MBLittleTextOneParse(benchmark::State& state) {
  const std::string page = little_text_page();
  for (auto _ : state) benchmark::DoNotOptimize(agent::html_to_text(page, page.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToText1MBLittleTextOneParse)->Unit(benchmark::kMillisecond);

void BM_HtmlToText2MBLargePage(benchmark::State& state) {
  const std::string page = large_page();
  for (auto _ : state) benchmark::DoNotOptimize(agent::html_to_text(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_HtmlToText2MBLargePage)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- beside lynx ----------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::ms_since;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The child of the spawned runs: the file's text as the web tools read it ("prefix") or with the
// whole page parsed at once ("whole"), written to standard output.
int to_text_child(const char* file, std::string_view mode) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return 2;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string html = ss.str();
  const std::string text = mode == "whole" ? agent::html_to_text(html, html.size()) : agent::html_to_text(html);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return 3;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Unicode scalar values of UTF-8 text (the pages are valid UTF-8).
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += static_cast<std::size_t>(len);
  }
  return out;
}

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x3000; }

// The text with white space left out: the two readers lay a page out differently (lynx wraps at
// 80 columns and indents; ours puts a space between neighbouring text nodes), and that is not a
// difference of what was read. Lynx's list bullets ("* " before an item) go too.
std::u32string reading(std::string_view text, bool lynx_bullets) {
  std::u32string out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (lynx_bullets && line.starts_with("* ")) line.remove_prefix(2);
    for (char32_t c : code_points(line))
      if (!is_space(c)) out += c;
    i = j + 1;
  }
  return out;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

struct PeerPage {
  std::string name;
  std::string html;
  std::vector<std::string> markers;      // in what ours gives (its first 8192 characters) and in lynx's
  std::vector<std::string> end_markers;  // the page's last text: in lynx's, which reads it all
};

struct Way {
  const char* label;
  std::vector<double> ms;
};

bool beside_lynx_page(const PeerPage& page, const fs::path& dir, int pairs) {
  const fs::path file = dir / (page.name + ".html");
  {
    std::ofstream out(file, std::ios::binary);
    out << page.html;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> lynx_argv = {"lynx",
                                              "-dump",
                                              "-nolist",
                                              "-force_html",
                                              "-assume_charset=utf-8",
                                              "-display_charset=utf-8",
                                              file.string()};
  const std::vector<std::string> ours_prefix_argv = {self, "--to-text", file.string(), "prefix"};
  const std::vector<std::string> ours_whole_argv = {self, "--to-text", file.string(), "whole"};

  const std::string ours = agent::html_to_text(page.html);
  const std::string ours_whole = agent::html_to_text(page.html, page.html.size());
  const bench::ProgramRun lynx_first = bench::run_program(lynx_argv);
  if (!lynx_first.ok) {
    std::fprintf(stderr, "lynx could not be run (run scripts/setup)\n");
    return false;
  }
  bool ok = ours_whole == ours;
  if (!ok) std::printf("  the whole-page reading differs from the prefix reading\n");

  Way lynx{"lynx -dump, spawned", {}};
  Way sp{"ours, spawned, as the tools read", {}};
  Way sw{"ours, spawned, whole page parsed", {}};
  Way ip{"ours, in process, as the tools read", {}};
  Way iw{"ours, in process, whole page parsed", {}};
  auto run_lynx = [&] {
    const bench::ProgramRun r = bench::run_program(lynx_argv);
    if (!r.ok || r.out != lynx_first.out) ok = false;
    lynx.ms.push_back(r.ms);
  };
  auto run_ours = [&] {
    for (auto [way, argv] : {std::pair{&sp, &ours_prefix_argv}, std::pair{&sw, &ours_whole_argv}}) {
      const bench::ProgramRun r = bench::run_program(*argv);
      if (!r.ok || r.out != ours) ok = false;
      way->ms.push_back(r.ms);
    }
    for (auto [way, prefix] : {std::pair{&ip, true}, std::pair{&iw, false}}) {
      const auto t0 = Clock::now();
      std::string text = prefix ? agent::html_to_text(page.html) : agent::html_to_text(page.html, page.html.size());
      way->ms.push_back(ms_since(t0));
      benchmark::DoNotOptimize(text);
      if (text != ours) ok = false;
    }
  };
  run_ours();  // warm-up, not counted
  for (Way* w : {&sp, &sw, &ip, &iw}) w->ms.clear();
  double load_before[3] = {0, 0, 0};
  getloadavg(load_before, 3);
  for (int i = 0; i < pairs; ++i) {
    if (i % 2 == 0) {
      run_lynx();
      run_ours();
    } else {
      run_ours();
      run_lynx();
    }
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s page, %zu bytes, %d pairs (load average %.2f %.2f %.2f before, %.2f %.2f %.2f after)\n",
              page.name.c_str(), page.html.size(), pairs, load_before[0], load_before[1], load_before[2], load[0], load[1],
              load[2]);
  for (const Way* w : {&lynx, &sp, &sw, &ip, &iw}) {
    const auto [lo, hi] = std::minmax_element(w->ms.begin(), w->ms.end());
    std::printf("  %-38s median %8.2f ms  (%.2f - %.2f)\n", w->label, median(w->ms), *lo, *hi);
  }
  const double l = median(lynx.ms);
  std::printf(
      "  lynx / ours: spawned as the tools read %.2fx, spawned whole %.2fx; in process as the tools read %.2fx, "
      "whole %.2fx\n",
      l / median(sp.ms), l / median(sw.ms), l / median(ip.ms), l / median(iw.ms));
  // Each pair's ours / lynx, the two of a pair run one right after the other.
  for (const Way* w : {&sp, &sw, &ip, &iw}) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < w->ms.size(); ++i) ratio.push_back(w->ms[i] / lynx.ms[i]);
    const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("  %-38s / lynx per pair: min %.2f, median %.2f, max %.2f\n", w->label, *lo, median(ratio), *hi);
  }

  // Same reading: the markers, and how close ours is to the same length of lynx's text.
  const std::u32string a = reading(ours, false);
  const std::u32string b_all = reading(lynx_first.out, true);
  std::size_t found = 0, wanted = 0;
  auto check = [&](const std::string& m, const std::u32string& in, const char* who) {
    ++wanted;
    if (in.find(reading(m, false)) != std::u32string::npos) {
      ++found;
      return;
    }
    std::printf("  marker missing from %s: %s\n", who, m.c_str());
  };
  for (const auto& m : page.markers) {
    check(m, a, "ours");
    check(m, b_all, "lynx");
  }
  for (const auto& m : page.end_markers) check(m, b_all, "lynx");
  const std::size_t dist = edit_distance(a, b_all.substr(0, a.size()));
  const std::size_t dist_bullets = edit_distance(a, reading(lynx_first.out, false).substr(0, a.size()));
  const double n = static_cast<double>(std::max<std::size_t>(a.size(), 1));
  std::printf(
      "  text: ours %zu characters (cut at 8192), lynx %zu bytes; markers found %zu of %zu; similarity of ours "
      "to as much of lynx's, white space left out: %.4f (edit distance %zu over %zu characters; %.4f with "
      "lynx's list bullets kept)\n",
      core::char_count(ours), lynx_first.out.size(), found, wanted, 1.0 - static_cast<double>(dist) / n, dist,
      a.size(), 1.0 - static_cast<double>(dist_bullets) / n);
  if (!ok) std::printf("  a run failed or gave a different text\n");
  return ok && found == wanted;
}

int beside_lynx(int pairs) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path() / ("zv-bench-web-html-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  int last = 0;
  PeerPage forum{"forum", make_page(1 << 20, &last), {}, {}};
  const int mid = 40;  // a post well inside what ours gives
  for (int i : {0, mid})
    forum.markers.insert(forum.markers.end(),
                         {"用户" + std::to_string(i) + " 2026-12-16 04:0" + std::to_string(i % 10),
                          "第 " + std::to_string(i) + " 楼：关于 Rust 异步运行时的讨论",
                          "Tokio 是一个事件驱动的非阻塞 I/O 平台，用于编写异步应用程序 & 网络服务。"
                          "It provides the building blocks needed for writing network applications.",
                          "任务调度 定时器 <timer> tokio.rs", "下载 " + std::to_string(i * 37)});
  forum.end_markers = {"第 " + std::to_string(last) + " 楼：关于 Rust 异步运行时的讨论",
                       "下载 " + std::to_string(last * 37)};
  PeerPage little{"little-text", little_text_page(), {"end"}, {"end"}};
  PeerPage large{"large", large_page(), {"第 0 段导语：这是一段用于测量的正文", "栏目 39"}, {"第 59 段正文：文章在表格之后接着写下去"}};
  bool ok = true;
  for (const PeerPage* p : {&forum, &little, &large}) ok = beside_lynx_page(*p, dir, pairs) && ok;
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--to-text") == 0) return to_text_child(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "lynx") == 0) {
    const int pairs = argc >= 3 ? std::atoi(argv[2]) : 9;
    if (pairs < 7) {
      std::fprintf(stderr, "usage: bench_web_html lynx [pairs, at least 7]\n");
      return 2;
    }
    return beside_lynx(pairs);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return beside_lynx(9);
}
