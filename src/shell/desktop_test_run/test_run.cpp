// The desktop test module (zelvik-desktop-test.so): the desktop shell loads it from the
// program's folder in a test run only, and tells the run made here of what it watches. What the
// run does is chosen by the test's environment: ZELVIK_DESKTOP_SMOKE (the smoke run),
// ZELVIK_DESKTOP_BENCH (the benchmark's hooks), ZELVIK_TEST_PAGE_PROBE (the page probe, and each
// context menu shown written to context-menu.jsonl in its folder).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "shell/desktop_test_run/probe.hpp"
#include "shell/desktop_test_run/runs.hpp"

namespace shell::desktop_test_run {

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class Run final : public desktop::TestRun {
 public:
  explicit Run(TestRunHost& host) {
    if (std::string dir = variable("ZELVIK_DESKTOP_SMOKE"); !dir.empty()) {
      const std::string mode = variable("ZELVIK_DESKTOP_SMOKE_MODE");
      smoke_.emplace(host, dir, mode == "instance", mode == "tts" ? variable("ZELVIK_DESKTOP_SMOKE_TTS_URL") : "");
    }
    if (std::string report = variable("ZELVIK_DESKTOP_BENCH"); !report.empty())
      bench_.emplace(host, report, std::clamp(std::atoi(variable("ZELVIK_DESKTOP_BENCH_ROUNDS").c_str()), 0, 1000000));
    if (std::string probe = variable("ZELVIK_TEST_PAGE_PROBE"); !probe.empty()) {
      context_menu_log_ = (std::filesystem::path(probe) / "context-menu.jsonl").string();
      start_page_probe(probe, [&host](std::string_view label) { return host.view_of(label); });
    }
  }

  void main_view_made(WebKitWebView* view) override {
    if (smoke_) smoke_->watch(view);
    if (bench_) bench_->watch(view);
  }
  void main_window_shown() override {
    if (bench_) bench_->line("window");
  }
  void second_launch() override {
    if (smoke_) smoke_->note_activation();
  }
  void main_window_closed() override {
    if (smoke_) smoke_->note_close();
  }
  void page_call_arrived(std::string_view command, std::chrono::steady_clock::time_point at) override {
    if (bench_) bench_->note_arrival(command, at);
  }
  std::function<void()> answer_hook() override {
    if (!bench_) return {};
    return [b = &*bench_] { b->on_answer(); };
  }
  void context_menu_shown(const core::Json& menu) override {
    if (!context_menu_log_.empty()) std::ofstream(context_menu_log_, std::ios::app) << menu.dump() << "\n";
  }

 private:
  std::optional<SmokeRun> smoke_;
  std::optional<BenchRun> bench_;
  std::string context_menu_log_;
};

}  // namespace

}  // namespace shell::desktop_test_run

extern "C" __attribute__((visibility("default"))) shell::desktop::TestRun* zelvik_new_desktop_test_run(
    shell::desktop::TestRunHost& host) {
  return new shell::desktop_test_run::Run(host);
}

// The entry's type is the one the shell calls through.
static_assert(std::is_same_v<decltype(&zelvik_new_desktop_test_run), shell::desktop::TestRunEntry>);
