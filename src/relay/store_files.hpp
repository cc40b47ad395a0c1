#pragma once
// What the relay's TOML stores share (not for other modules): a file read that tells "absent"
// from a read error, its TOML read into a record, and a write that keeps a broken file aside,
// and remote_chat.toml read under its mutex (the bindings' first load migrates from it).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/toml_record.hpp"

namespace relay {

// The file's content: none when it does not exist; only "not found" counts as absent.
inline core::Result<std::optional<std::string>> read_store_if_present(const std::filesystem::path& p, std::string_view what) {
  auto bytes = core::read_store_file(p);
  if (!bytes) {
    core::Error e = bytes.error();
    e.message = std::string("读取 ") + std::string(what) + " 失败: " + core::path_display_string(p);
    return std::unexpected(e);
  }
  return *bytes;
}

// A file that no longer reads as its record is kept aside before it is written over.
template <class T>
core::Status write_store_over(const std::filesystem::path& path, std::string_view bytes) {
  if (auto cur = core::read_store_file(path); cur && *cur && !parse_toml_record<T>(**cur)) {
    ZV_CHECK(core::move_aside_broken(path));
  }
  return core::write_file_atomically(path, bytes);
}

std::mutex& remote_chat_store_mutex();
// Under remote_chat_store_mutex().
core::Result<RemoteChatStore> load_remote_chat_config_locked();

}  // namespace relay
