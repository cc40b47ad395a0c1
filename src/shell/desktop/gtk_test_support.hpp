#pragma once
// For the desktop tests that need real GTK: a private Xvfb and the GTK loop on a thread of its
// own, as the desktop program runs it beside the tool threads.

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "testing/scoped_env.hpp"

namespace shell::desktop::testing {

// Xvfb on a display number of its own choosing (-displayfd), unless a display is already there.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
      ok_ = true;
      return;
    }
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    core::UniqueFd read_end(fds[0]), write_end(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      read_end.reset();
      const std::string fd = std::to_string(write_end.get());
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    write_end.reset();
    std::string number;
    char c;
    while (::read(read_end.get(), &c, 1) == 1 && c != '\n') number += c;
    read_end.reset();
    if (number.empty()) return;
    display_.emplace("DISPLAY", ":" + number);
    ok_ = true;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      display_.reset();
    }
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
  std::optional<zv_testing::ScopedEnvOverride> display_;
};

// The GTK loop on a thread of its own, as the desktop program runs it beside the tool threads.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    ok_ = started.get();
    if (!ok_) thread_.join();
  }
  ~GtkLoop() {
    if (!ok_) return;
    g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  std::thread thread_;
  bool ok_ = false;
};

// One display and one GTK loop for the whole test program: GTK cannot be set up a second time
// once its display is gone, so every suite shares these and they live until the process exits.
// At exit the loop ends first, then the display goes.
inline PrivateDisplay* g_shared_display = nullptr;
inline GtkLoop* g_shared_loop = nullptr;

inline bool gtk_ready() {
  static const bool ready = [] {
    g_shared_display = new PrivateDisplay();
    if (g_shared_display->ok()) g_shared_loop = new GtkLoop();
    std::atexit([] {
      delete g_shared_loop;
      delete g_shared_display;
    });
    return g_shared_loop && g_shared_loop->ok();
  }();
  return ready;
}

}  // namespace shell::desktop::testing
