#pragma once
// What the session store takes from its surroundings for its message logs: the size of the parts
// a big log's message offsets are read in side by side, who is told of each block read from a log,
// and the generation of what is known of the logs (their line counts and message offsets). The
// program installs none and runs on the defaults; a test or benchmark installs its own. Each use
// reads the one installed at that moment; installs and reads are safe from any thread.

#include <cstdint>
#include <functional>
#include <memory>

namespace session {

struct SessionEnv {
  // A big log's message offsets are read in parts of this size, side by side.
  std::uint64_t log_part_bytes = std::uint64_t{16} << 20;
  // Told of each block read from a message log, with its bytes, on the reading thread (the task
  // pool's too); null: nobody is told.
  std::function<void(std::uint64_t)> on_log_read;
  // What is known of the logs holds within one generation: under another, every log is read as
  // a new process would find it.
  std::uint64_t log_generation = 0;
};

void install_session_env(SessionEnv env);
// The one installed now (the defaults before any install).
std::shared_ptr<const SessionEnv> session_env();

}  // namespace session
