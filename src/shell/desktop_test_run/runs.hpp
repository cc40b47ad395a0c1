#pragma once
// The test runs of the desktop module: the smoke run (smoke_run.cpp) and the benchmark's hooks
// (bench_run.cpp), each on only when its variable names where its findings go. Internal to
// this module; everything here runs on the GTK main thread.

#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/desktop/test_run.hpp"

namespace shell::desktop_test_run {

using desktop::TestRunHost;

// ZELVIK_DESKTOP_SMOKE naming a folder: a few round trips through the real bridge, or the speech
// preview as a user runs it (ZELVIK_DESKTOP_SMOKE_MODE=tts with ZELVIK_DESKTOP_SMOKE_TTS_URL),
// with their outcomes and a screenshot written to the folder; then the main window is closed the
// way the user closes it. In the instance mode (ZELVIK_DESKTOP_SMOKE_MODE=instance) the window
// waits for a second launch instead.
class SmokeRun {
 public:
  SmokeRun(TestRunHost& host, std::string dir, bool instance, std::string tts_url)
      : host_(host), dir_(std::move(dir)), instance_(instance), tts_url_(std::move(tts_url)) {}
  // Hooks the run onto the main window's view.
  void watch(WebKitWebView* view);
  // What a second launch found: written down, and the run ends.
  void note_activation();
  // What closing the main window did: written down, and the run ends.
  void note_close();

 private:
  void signal_ready();
  void start(WebKitWebView* view);

  TestRunHost& host_;
  std::string dir_;
  bool instance_;
  std::string tts_url_;
  bool started_ = false;
};

// ZELVIK_DESKTOP_BENCH naming a file or pipe: as soon as the page's document is there it sends a
// trivial command (the page itself asks nothing at start), and a line "answered" goes to the
// file once the page has its first answer; with ZELVIK_DESKTOP_BENCH_ROUNDS=N the page then
// makes N round trips of a trivial command one after the other, timed here on arrival (the
// page's own clock has 1 ms steps), the line "rounds N <µs> ..." follows and the program ends.
class BenchRun {
 public:
  BenchRun(TestRunHost& host, std::string report, int rounds) : host_(host), report_(std::move(report)), rounds_(rounds) {}
  void watch(WebKitWebView* view);
  void line(const std::string& text);
  void note_arrival(std::string_view command, std::chrono::steady_clock::time_point at);
  void on_answer();

 private:
  static constexpr int kWarmup = 50;
  void on_loaded();
  void maybe_start_rounds();
  void finish_rounds(double page_ms);

  TestRunHost& host_;
  std::string report_;
  int rounds_;
  bool answered_ = false;
  bool loaded_ = false;
  bool started_ = false;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace shell::desktop_test_run
