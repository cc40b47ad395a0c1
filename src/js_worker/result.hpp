#pragma once
// The outcome of one code run, whichever engine ran it; its JSON form (keys in this order) is what
// the model reads and what the page sends back for a Python run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace js_worker {

struct SandboxImage {
  std::string data;  // the picture's bytes as Base64 text
  std::string mime_type;
  std::optional<std::string> label;
  static const core::RecordDesc& record();
};

struct SandboxResult {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // 0 success, 1 failure, 124 time limit
  std::vector<SandboxImage> images;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::string> runtime;
  static const core::RecordDesc& record();
};

constexpr std::int32_t kExitTimedOut = 124;

// Replaces the runtime text.
SandboxResult set_sandbox_runtime(SandboxResult result, std::string runtime);

}  // namespace js_worker
