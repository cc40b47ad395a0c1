#pragma once
// Test runs only: lets an outside test script run an async function in one of the program's
// windows and read what it returned, so checks under Xvfb can look into a real window's page.

#include <functional>
#include <string>
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace shell::desktop_test_run {

// Reads requests from the FIFO `dir`/probe.in, one JSON line each: {"id", "label", "body"}, where
// body is the text of an async function. Each answer is one JSON line {"id", "ok"} or {"id",
// "error"} appended to `dir`/probe.out. Runs on the main loop; find maps a window label to its
// view (nullptr when no such window is open).
void start_page_probe(const std::string& dir, std::function<WebKitWebView*(std::string_view)> find);

}  // namespace shell::desktop_test_run
