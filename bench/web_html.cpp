// html_to_text of a 1 MB page shaped like a news or forum page: nested blocks, inline markup,
// links, tables, Chinese and ASCII text, character references, scripts and styles to skip.

#include <benchmark/benchmark.h>

#include <string>

#include "agent/web_html.hpp"

namespace {

std::string make_page(std::size_t size) {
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

}  // namespace

BENCHMARK_MAIN();
