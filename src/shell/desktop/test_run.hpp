#pragma once
// What a test run sees of the desktop shell. In a test run (ZELVIK_TEST_COMMANDS=1) the shell
// loads zelvik-desktop-test.so from the program's folder, hands its entry a TestRunHost, and tells
// the TestRun it gets back of the moments the smoke run, the desktop benchmark and the page
// probe watch. The shell itself holds none of their code. Everything here runs on the GTK main
// thread.

#include <chrono>
#include <functional>
#include <string_view>

#include "core/json.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell::desktop {

inline constexpr std::string_view kTestRunModuleFile = "zelvik-desktop-test.so";
inline constexpr const char* kTestRunModuleEntry = "zelvik_new_desktop_test_run";

// What the shell lets a test run do.
class TestRunHost {
 public:
  virtual ~TestRunHost() = default;
  // The view of the window with this label; nullptr when no such window is open.
  virtual WebKitWebView* view_of(std::string_view label) = 0;
  virtual bool main_window_visible() = 0;
  // A tray host was on the bus at start (closing the main window then only hides it).
  virtual bool tray_present() = 0;
  // The loop was told to end.
  virtual bool quitting() = 0;
  // What the tray's show item does.
  virtual void show_main_window() = 0;
  // Ends the loop with this exit code (the first request's code stands).
  virtual void request_exit(int code) = 0;
};

class TestRun {
 public:
  virtual ~TestRun() = default;
  // The main window's view is made, before its page starts to load.
  virtual void main_view_made(WebKitWebView* view) = 0;
  // The main window is shown.
  virtual void main_window_shown() = 0;
  // A second launch asked this one to come forward; its window is shown already.
  virtual void second_launch() = 0;
  // The user's close of the main window was handled (the window hidden, or the loop ending).
  virtual void main_window_closed() = 0;
  // A page call arrived; what runs once a page call's answer is sent (empty: nothing).
  virtual void page_call_arrived(std::string_view command, std::chrono::steady_clock::time_point at) = 0;
  virtual std::function<void()> answer_hook() = 0;
  // The window's own context menu was shown: its language, labels, enabled states and target.
  virtual void context_menu_shown(const core::Json& menu) = 0;
};

// The module's entry: the test run for this process's environment (the caller owns it).
using TestRunEntry = TestRun* (*)(TestRunHost& host);

}  // namespace shell::desktop
