#pragma once
// The loopback transport: the embedded page and the command interface on 127.0.0.1 only, for a
// browser (tests, headless use). One GLib main loop serves the assets, POST /invoke and the
// event stream; a fresh token per run guards the commands and the events.

#include <cstdint>
#include <memory>
#include <string>

#include "app/startup.hpp"

namespace shell::serve {

inline constexpr std::size_t kMaxBodyBytes = 64u * 1024u * 1024u;
// The token's name among the launch secrets: a restart hands it to the new process over a pipe.
inline constexpr const char* kTokenVariable = "ZELVIK_SERVE_TOKEN";

struct Options {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string token;       // empty: a fresh random token
};

class ServeShell final : public app::Shell {
 public:
  explicit ServeShell(Options options);
  ~ServeShell() override;

  core::Status build(const app::AppContext& context, const core::CommandTable& commands) override;
  int run_event_loop() override;

  // Valid after build().
  std::uint16_t port() const;
  std::string page_address() const;  // http://127.0.0.1:PORT/#token=TOKEN
  // Ends run_event_loop from any thread.
  void quit();

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace shell::serve
