/*
 * Maps the platform sections to TOML and back, and runs each load and each change of the file
 * under one mutex. An update parses the whole file into a local store, lets the callback alter it
 * and writes the whole store back, so two updates in this process can't lose each other's fields.
 * The load with the `_locked` suffix takes no lock itself; its caller must already hold the mutex,
 * which remote_chat_store_mutex hands out.
 */
#include "relay/remote_chat_store.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/toml.hpp"
#include "relay/store_files.hpp"

namespace fs = std::filesystem;

namespace relay {

// TOML has no null, so an optional that is unset has to be left out of the file.
ZV_RECORD(SectionConfig,
          opt("relay_mode", &Self::relay_mode),
          opt("character_id", &Self::character_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          base_fields<SenderPolicy>())

ZV_RECORD(AppSectionConfig,
          req("app_id", &Self::app_id),
          req("encrypted_app_secret", &Self::encrypted_app_secret),
          opt("open_base_url", &Self::open_base_url),
          base_fields<SectionConfig>())

ZV_RECORD(WechatSectionConfig,
          opt("encrypted_bot_token", &Self::encrypted_bot_token),
          opt("bot_id", &Self::bot_id),
          opt("user_id", &Self::user_id),
          opt("base_url", &Self::base_url),
          base_fields<SectionConfig>())

ZV_RECORD(RemoteChatStore,
          opt("feishu_websocket", &Self::feishu_websocket, core::kOmitIfNone),
          opt("dingtalk_stream", &Self::dingtalk_stream, core::kOmitIfNone),
          opt("wechat_ilink", &Self::wechat_ilink, core::kOmitIfNone))

namespace {

// A function-local static is built on first use, even when two threads arrive together. The mutex
// is not recursive.
std::mutex& remote_chat_mutex() {
  static std::mutex m;
  return m;
}

core::Status save_locked(const RemoteChatStore& store) {
  ZV_TRY(text, core::write_toml(core::to_json(store)));
  return write_store_over<RemoteChatStore>(remote_chat_config_path(), *text);
}

}  // namespace

fs::path remote_chat_config_path() { return core::settings_dir() / "remote_chat.toml"; }

core::Result<RemoteChatStore> load_remote_chat_config_locked() {
  ZV_TRY(text, read_store_if_present(remote_chat_config_path(), "remote_chat.toml"));
  // No file yet is an ordinary state: it reads as a store with no sections, and the first saved
  // update starts from that.
  if (!*text) return RemoteChatStore{};
  return core::with_context(parse_toml_record<RemoteChatStore>(**text), "解析 remote_chat.toml 失败");
}

std::mutex& remote_chat_store_mutex() { return remote_chat_mutex(); }

core::Result<RemoteChatStore> load_remote_chat_config() {
  std::lock_guard lock(remote_chat_mutex());
  return load_remote_chat_config_locked();
}

// `change` runs with the mutex held, so it must not call load_remote_chat_config or this function
// again: the thread would wait for itself.
core::Status update_remote_chat_config(const std::function<core::Status(RemoteChatStore&)>& change,
                                       const RemoteChatStoreWords& words) {
  std::lock_guard lock(remote_chat_mutex());
  auto store = load_remote_chat_config_locked();
  if (!store) return core::with_context(store.error(), "{}: {}", words.read);
  ZV_CHECK(change(*store));
  if (auto r = save_locked(*store); !r) return core::with_context(r.error(), "{}: {}", words.save);
  return {};
}

}  // namespace relay
