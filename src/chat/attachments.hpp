#pragma once
// The files a user attaches to a chat message, turned into model input under the directory
// policy: text files inlined, images as data URLs for a model that takes images or as OCR text
// otherwise. A file that cannot be used leaves a short note instead, so the model learns what
// was skipped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace chat {

inline constexpr std::uint64_t kMaxImageBytes = 20971520;
inline constexpr std::uint64_t kMaxTextFileBytes = 102400;
inline constexpr std::uint64_t kMaxInlinedBytes = 307200;

struct PreparedAttachments {
  std::string text;  // empty, or "\n\n以下是用户提供的附件内容:\n" and the entries
  std::vector<std::string> images;  // "data:{mime};base64,{data}"
};

// The only error: the authorised roots cannot be read while some attachment needs them. A file
// the user picked in the desktop's dialog for session_id is readable once (file_manager's grants).
// Images read by OCR go to the installed chat environment's (chat/env.hpp).
core::Result<PreparedAttachments> prepare_chat_attachments(const std::vector<std::string>& attachments,
                                                           const std::filesystem::path& working_dir,
                                                           bool accepts_images, std::string_view session_id);

}  // namespace chat
