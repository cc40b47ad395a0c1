#pragma once
// Notebook export: one session as a .zvknb document (pretty JSON with a cell per message part).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record.hpp"

namespace zvknb {

// The document of a session; "会话不存在: {}" for an unknown or invalid id.
core::Result<core::Json> build_zvknb_notebook(std::string_view session_id);
// "{title with every non-alphanumeric character but '-' as '_'}_{first 8 bytes of the id}.zvknb".
std::string default_file_name(const std::optional<std::string>& title, std::string_view session_id);
// $XDG_DOWNLOAD_DIR, else ~/Downloads when it exists, else the home folder.
std::filesystem::path default_export_dir();
// Writes the notebook and returns the written path. An explicit path must pass the directory
// policy; the default folder is allowed. An existing file is never replaced: an explicit path
// that exists fails, a default name gets " (n)" added.
core::Result<std::string> export_session_zvknb(std::string_view session_id, const std::optional<std::string>& output_path);

struct ExportZvknbRequest {
  std::string session_id;
  std::optional<std::string> output_path;
  static const core::RecordDesc& record();
};
// The page's form of the export: {"path": written path}.
core::Result<core::Json> export_session_zvknb_cmd(const ExportZvknbRequest& req);

}  // namespace zvknb
