// Process entry: parse the flags and hand over to start-up.
//
//   zelvik                      the desktop window
//   zelvik --serve [--port N]   the page on http://127.0.0.1:N/ (0 or no --port: a free port)
//   zelvik --has-desktop        exit code 0: this build has the desktop window
//
// The desktop window lives in a module beside the program (zelvik-desktop.so), loaded only here,
// so `--serve` starts without GTK, WebKitGTK and their libraries.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/own_module.hpp"
#include "app/startup.hpp"
#include "core/launch_env.hpp"
#include "core/process.hpp"
#include "shell/desktop/module.hpp"
#include "shell/serve/serve.hpp"

namespace {

int usage(const char* problem) {
  if (problem) std::fprintf(stderr, "zelvik: %s\n", problem);
  std::fprintf(stderr, "usage: zelvik [--serve [--port N]]\n");
  return 2;
}

core::Result<shell::desktop::ModuleEntry> load_desktop() {
  ZV_TRY(entry, core::load_own_module(shell::desktop::kModuleFile, shell::desktop::kModuleEntry, "桌面模块"));
  return reinterpret_cast<shell::desktop::ModuleEntry>(*entry);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the environment or starts a thread.
  core::take_launch_secrets();
  core::tune_allocator();
  bool serve = false;
  bool has_desktop_query = false;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--serve") {
      serve = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (!end || *end || port < 0 || port > 65535) return usage("--port takes a number from 0 to 65535");
    } else if (a == "--secrets-fd" && i + 1 < argc) {
      // Our own restart hands the secrets over this inherited pipe.
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (!end || *end || fd < 3 || fd > 65535) return usage("--secrets-fd takes a descriptor number");
      if (auto r = core::read_launch_secrets(core::UniqueFd(static_cast<int>(fd))); !r)
        std::fprintf(stderr, "zelvik: %s\n", r.error().message.c_str());
    } else if (a == "--has-desktop") {
      has_desktop_query = true;
    } else if (a == "--host" || a == "--address" || a == "--bind") {
      return usage("the page is served on 127.0.0.1 only");
    } else {
      return usage(("unknown argument " + std::string(a)).c_str());
    }
  }
  if (has_desktop_query || !serve) {
    core::unblock_quit_signals();
    if (!has_desktop_query && port != 0) return usage("--port goes with --serve");
    auto entry = load_desktop();
    if (!entry) {
      std::fprintf(stderr, "zelvik: %s\n", entry.error().message.c_str());
      return 1;
    }
    if (has_desktop_query) return 0;
    std::unique_ptr<app::Shell> desktop((*entry)(argc, argv));
    return app::run(*desktop);
  }

  // Before anything of the start: a quit signal from now on is kept for the event loop.
  if (auto r = core::watch_quit_signals(); !r) std::fprintf(stderr, "zelvik: %s\n", r.error().message.c_str());
  shell::serve::Options options;
  options.port = static_cast<std::uint16_t>(port);
  // Our own restart hands the token on (through the pipe, never the environment), so the open page
  // keeps it; whoever starts the program may choose it with the variable.
  if (auto t = core::launch_secret(shell::serve::kTokenVariable)) options.token = *t;
  shell::serve::ServeShell shell(options);

  struct PrintAddress final : app::Shell {
    shell::serve::ServeShell& inner;
    explicit PrintAddress(shell::serve::ServeShell& s) : inner(s) {}
    core::Status build(const app::AppContext& c, const core::CommandTable& t) override {
      auto r = inner.build(c, t);
      if (r) {
        std::printf("%s\n", inner.page_address().c_str());
        std::fflush(stdout);
      }
      return r;
    }
    int run_event_loop() override { return inner.run_event_loop(); }
  } printing(shell);
  return app::run(printing);
}
