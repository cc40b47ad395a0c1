#pragma once
// The user's compression of a long session: the older part of its log summarised by a model and
// stored as the session's context compression (the log itself never changes); and the session's
// token figures.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/record.hpp"

namespace chat {

struct CompressContextRequest {
  std::string session_id;
  std::optional<std::uint32_t> keep_recent_pairs;
  static const core::RecordDesc& record();
};

struct CompressContextResponse {
  bool success = true;
  std::string summary;
  std::uint32_t compressed_up_to_message_index = 0;
  std::uint64_t total_prompt_tokens = 0;
  std::uint64_t total_completion_tokens = 0;
  static const core::RecordDesc& record();
};

struct SessionContextInfo {
  std::uint64_t total_prompt_tokens = 0;
  std::uint64_t total_completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t message_count = 0;
  bool has_compression = false;
  std::optional<std::string> compression_summary;
  std::optional<std::uint32_t> compressed_up_to_message_index;
  std::optional<std::string> compressed_at;
  static const core::RecordDesc& record();
};

core::Result<CompressContextResponse> compress_session_context(const CompressContextRequest& req);
core::Result<SessionContextInfo> get_session_context_info(const std::string& session_id);

// The summariser's system prompt (eleven lines).
const std::string& compression_system_prompt();

}  // namespace chat
