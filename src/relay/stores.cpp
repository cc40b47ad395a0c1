/*
 * Loads and saves two TOML files in the settings folder, one with a section per platform and one
 * with a map from role id to binding, and picks and checks the folders a role's relay works in. A
 * load goes from the file's text through parse_toml_record to a record; a save turns the record
 * into text first and then replaces the file. The public functions take the file's mutex, and the
 * helpers ending in _locked expect it to be held already. When the bindings file does not exist,
 * loading it builds the map from the other file, which takes the second mutex while the first is
 * held.
 */
#include "relay/stores.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/toml.hpp"
#include "relay/text.hpp"
#include "relay/toml_record.hpp"

namespace fs = std::filesystem;

namespace relay {

// These rows name the members that ZV_RELAY_SENDER_FIELDS declares in the header, so a field added
// to one macro needs its counterpart in the other.
#define ZV_RELAY_SENDER_ROWS                                              \
  opt("allowed_senders", &Self::allowed_senders, core::kOmitIfEmpty),     \
      opt("other_senders", &Self::other_senders, core::kOmitIfNone),      \
      opt("remote_agent", &Self::remote_agent, core::kOmitIfNone),        \
      opt("tool_policy", &Self::tool_policy, core::kOmitIfNone)

ZV_RECORD(AppSectionConfig,
          req("app_id", &Self::app_id),
          req("encrypted_app_secret", &Self::encrypted_app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode),
          opt("character_id", &Self::character_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

ZV_RECORD(WechatSectionConfig,
          opt("encrypted_bot_token", &Self::encrypted_bot_token),
          opt("bot_id", &Self::bot_id),
          opt("user_id", &Self::user_id),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode),
          opt("character_id", &Self::character_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

ZV_RECORD(RemoteChatStore,
          opt("feishu_websocket", &Self::feishu_websocket, core::kOmitIfNone),
          opt("dingtalk_stream", &Self::dingtalk_stream, core::kOmitIfNone),
          opt("wechat_ilink", &Self::wechat_ilink, core::kOmitIfNone))

ZV_RECORD(RemoteCharacterBinding,
          opt("character_id", &Self::character_id),
          opt("platform", &Self::platform),
          opt("relay_mode", &Self::relay_mode),
          opt("app_id", &Self::app_id, core::kOmitIfNone),
          opt("encrypted_app_secret", &Self::encrypted_app_secret, core::kOmitIfNone),
          opt("open_base_url", &Self::open_base_url, core::kOmitIfNone),
          opt("encrypted_bot_token", &Self::encrypted_bot_token, core::kOmitIfNone),
          opt("bot_id", &Self::bot_id, core::kOmitIfNone),
          opt("wechat_user_id", &Self::wechat_user_id, core::kOmitIfNone),
          opt("wechat_base_url", &Self::wechat_base_url, core::kOmitIfNone),
          opt("custom_workspace_dir", &Self::custom_workspace_dir, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

namespace {

// Wraps the map because the file keeps it under a top-level "bindings" key; the map's own keys are
// role ids.
struct BindingStoreFile {
  BindingMap bindings;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(BindingStoreFile, opt("bindings", &Self::bindings))

namespace {

std::mutex& remote_chat_mutex() {
  static std::mutex m;
  return m;
}
// Where both mutexes are needed, this one is taken first, as in load_bindings_locked. Taking them
// the other way round on another thread could deadlock.
std::mutex& bindings_mutex() {
  static std::mutex m;
  return m;
}


template <class T>
core::Result<std::string> to_toml(const T& rec) {
  return core::write_toml(core::to_json(rec));
}

// The file's content: none when it does not exist; only "not found" counts as absent.
core::Result<std::optional<std::string>> read_if_present(const fs::path& p, std::string_view what) {
  auto bytes = core::read_store_file(p);
  if (!bytes) {
    // Copying the error keeps its other fields; only the message is replaced, with one that names
    // the store and its path.
    core::Error e = bytes.error();
    e.message = fmt::format("读取 {} 失败: {}", what, core::path_display_string(p));
    return std::unexpected(e);
  }
  return *bytes;
}

// A file that no longer reads as its record is kept aside before it is written over.
template <class T>
core::Status write_over(const fs::path& path, std::string_view bytes) {
  // Only a file that was read and does not parse is moved. An absent, unreadable or well-formed
  // one goes straight to the write. The update functions normally stop before this point on a
  // broken file, since their load has failed, so this mostly serves the plain save functions.
  if (auto cur = core::read_store_file(path); cur && *cur && !parse_toml_record<T>(**cur)) {
    // If the move fails we return here, so the only copy of the broken file is not overwritten.
    ZV_CHECK(core::move_aside_broken(path));
  }
  return core::write_file_atomically(path, bytes);
}

core::Result<RemoteChatStore> load_remote_chat_config_locked() {
  ZV_TRY(text, read_if_present(remote_chat_config_path(), "remote_chat.toml"));
  // A missing file is a valid start: the caller gets a store with no sections, not an error.
  if (!*text) return RemoteChatStore{};
  auto store = parse_toml_record<RemoteChatStore>(**text);
  if (!store) {
    core::Error e;
    e.message = "解析 remote_chat.toml 失败";
    e.cause = store.error().message;
    return std::unexpected(e);
  }
  return store;
}

core::Status save_remote_chat_config_locked(const RemoteChatStore& store) {
  // Encoding comes before any file access, so a record that cannot be encoded leaves the file as
  // it was.
  ZV_TRY(text, to_toml(store));
  return write_over<RemoteChatStore>(remote_chat_config_path(), *text);
}

core::Status save_bindings_locked(const BindingMap& map) {
  ZV_TRY(text, to_toml(BindingStoreFile{map}));
  return write_over<BindingStoreFile>(remote_binding_store_path(), *text);
}

// Adds one app-based section to the map as a binding. It skips a section that is absent or lacks
// an app id or secret, the same test is_binding_configured applies, so a migrated binding counts
// as configured.
template <class S>
void migrate_app_section(BindingMap& map, const std::optional<S>& sec, const char* platform) {
  if (!sec || core::is_blank(sec->app_id) || sec->encrypted_app_secret.empty()) return;
  // A missing or blank role id falls back to the default role, so several sections can end up on
  // the same role.
  const std::string role = core::is_blank(sec->character_id.value_or("")) ? kDefaultRoleId : *sec->character_id;
  // The first section to claim a role keeps it. If Feishu and DingTalk both have no character_id,
  // both map to the default role; Feishu is migrated first and DingTalk is dropped.
  if (map.contains(role)) return;
  RemoteCharacterBinding b;
  b.character_id = role;
  b.platform = platform;
  b.relay_mode = sec->relay_mode;
  b.app_id = sec->app_id;
  b.encrypted_app_secret = sec->encrypted_app_secret;
  // The section holds a plain string, so the binding's optional is set even when the URL is empty.
  b.open_base_url = sec->open_base_url;
  b.updated_at = sec->updated_at;
  b.last_connected_at = sec->last_connected_at;
  b.allowed_senders = sec->allowed_senders;
  b.other_senders = sec->other_senders;
  b.remote_agent = sec->remote_agent;
  b.tool_policy = sec->tool_policy;
  map.emplace(role, std::move(b));
}

// The caller holds bindings_mutex, because this may also write the file.
core::Result<BindingMap> load_bindings_locked() {
  const fs::path path = remote_binding_store_path();
  ZV_TRY(text, read_if_present(path, "remote_chat_bindings.toml"));
  // This tests that the file exists, not that it has content. Once it exists, even with no
  // bindings left, remote_chat.toml is not consulted again, so deleted bindings do not come back.
  if (*text) {
    auto store = parse_toml_record<BindingStoreFile>(**text);
    if (!store) {
      core::Error e;
      e.message = "解析 remote_chat_bindings.toml 失败";
      e.cause = store.error().message;
      return std::unexpected(e);
    }
    return std::move(store->bindings);
  }
  BindingMap map;
  RemoteChatStore cfg;
  {
    // The lock covers just the read; the copy in cfg is used after it is released. An unreadable
    // or broken remote_chat.toml fails this load rather than passing for an empty one.
    std::lock_guard lock(remote_chat_mutex());
    ZV_TRY(loaded, load_remote_chat_config_locked());
    cfg = std::move(*loaded);
  }
  migrate_app_section(map, cfg.feishu_websocket, "feishu");
  migrate_app_section(map, cfg.dingtalk_stream, "dingtalk");
  // WeChat comes last, so it gets a role only if neither app section took it. It has no app id,
  // and its bot token alone decides whether it is migrated.
  if (const auto& w = cfg.wechat_ilink; w && !w->encrypted_bot_token.empty()) {
    const std::string role = core::is_blank(w->character_id.value_or("")) ? kDefaultRoleId : *w->character_id;
    if (!map.contains(role)) {
      RemoteCharacterBinding b;
      b.character_id = role;
      b.platform = "wechat";
      b.relay_mode = w->relay_mode;
      b.encrypted_bot_token = w->encrypted_bot_token;
      b.bot_id = w->bot_id;
      b.wechat_user_id = w->user_id;
      b.wechat_base_url = w->base_url;
      b.updated_at = w->updated_at;
      b.last_connected_at = w->last_connected_at;
      b.allowed_senders = w->allowed_senders;
      b.other_senders = w->other_senders;
      b.remote_agent = w->remote_agent;
      b.tool_policy = w->tool_policy;
      map.emplace(role, std::move(b));
    }
  }
  // With nothing to migrate no file is written, so the next load looks at remote_chat.toml again
  // and picks up a section added since. A failed save fails the load.
  if (!map.empty()) ZV_CHECK(save_bindings_locked(map));
  return map;
}

core::Error outer(std::string text) {
  core::Error e;
  e.message = std::move(text);
  return e;
}

}  // namespace

fs::path remote_chat_config_path() { return core::settings_dir() / "remote_chat.toml"; }
fs::path remote_binding_store_path() { return core::settings_dir() / "remote_chat_bindings.toml"; }

core::Result<RemoteChatStore> load_remote_chat_config() {
  std::lock_guard lock(remote_chat_mutex());
  return load_remote_chat_config_locked();
}

core::Status save_remote_chat_config(const RemoteChatStore& store) {
  std::lock_guard lock(remote_chat_mutex());
  return save_remote_chat_config_locked(store);
}

core::Status update_remote_chat_config(const std::function<core::Status(RemoteChatStore&)>& change) {
  std::lock_guard lock(remote_chat_mutex());
  auto store = load_remote_chat_config_locked();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  // `change` runs with the mutex held, and std::mutex is not recursive, so it must not call the
  // functions here that load or save either file: a bindings load may need this same mutex to
  // migrate.
  ZV_CHECK(change(*store));
  if (auto r = save_remote_chat_config_locked(*store); !r)
    return core::fail(fmt::format("保存远程接入配置失败: {}", r.error().message));
  return {};
}

core::Result<BindingMap> load_remote_bindings() {
  std::lock_guard lock(bindings_mutex());
  return load_bindings_locked();
}

core::Status save_remote_bindings(const BindingMap& map) {
  std::lock_guard lock(bindings_mutex());
  return save_bindings_locked(map);
}

core::Status update_remote_bindings(const std::function<core::Status(BindingMap&)>& change) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  // As above, `change` must not call another bindings function, since they take the mutex held
  // here. It edits a copy in memory, which reaches the file only through the save below.
  ZV_CHECK(change(*map));
  if (auto r = save_bindings_locked(*map); !r)
    return std::unexpected(outer(fmt::format("保存绑定配置失败: {}", r.error().message)));
  return {};
}

// A role without a binding is a success holding none; an error means the store could not be
// loaded. The binding is a copy and the lock is gone on return, so edits belong in
// update_remote_bindings.
core::Result<std::optional<RemoteCharacterBinding>> find_remote_binding(std::string_view role_id) {
  auto map = load_remote_bindings();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  if (auto it = map->find(std::string(role_id)); it != map->end()) return std::optional(it->second);
  return std::optional<RemoteCharacterBinding>();
}

core::Status upsert_remote_binding(const RemoteCharacterBinding& binding) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    // Replaces the whole entry: a field left unset in `binding`, such as last_connected_at, is
    // lost from the stored one.
    map[binding.character_id] = binding;
    return {};
  });
}

core::Status delete_remote_binding(std::string_view role_id) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    // Erasing an unknown role changes nothing and still succeeds, though the file is written
    // again.
    map.erase(std::string(role_id));
    return {};
  });
}

core::Status touch_binding_connected(std::string_view role_id, std::string_view when) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  auto it = map->find(std::string(role_id));
  // A role whose binding was deleted meanwhile is not recreated, and nothing is written.
  if (it == map->end()) return {};
  it->second.last_connected_at = std::string(when);
  if (auto r = save_bindings_locked(*map); !r)
    return std::unexpected(outer(fmt::format("保存绑定配置失败: {}", r.error().message)));
  return {};
}

std::string default_remote_workspace_dir(std::string_view role_id) {
  // Role ids reach here checked; anything else still stays inside remote_workspace.
  std::string name(role_id);
  // All ids that fail the check share this one folder.
  if (!core::is_plain_component(name)) name = "_invalid_";
  const fs::path dir = core::work_root_dir() / "remote_workspace" / name;
  std::error_code ec;
  // A creation error is not reported: the path is returned either way, so it may not exist.
  fs::create_directories(dir, ec);
  return core::path_display_string(dir);
}

std::string resolve_remote_workspace_dir(std::string_view role_id, const std::optional<std::string>& custom) {
  // A blank custom folder counts as none. Otherwise it is trimmed, so " /srv/bot " becomes
  // "/srv/bot".
  if (custom && !core::is_blank(*custom)) {
    const fs::path dir{std::string(core::trim(*custom))};
    std::error_code ec;
    fs::create_directories(dir, ec);
    return core::path_display_string(dir);
  }
  return default_remote_workspace_dir(role_id);
}

core::Result<std::string> check_workspace_dir(std::string_view raw) {
  const std::string text(core::trim(raw));
  const fs::path p(text);
  std::error_code ec;
  if (text.empty() || !p.is_absolute()) return core::fail("工作目录必须是绝对路径");
  if (!fs::is_directory(p, ec)) return core::fail("工作目录不存在或不是文件夹");
  // Resolves symlinks and "..", so the tests below see the real target: a link in the home folder
  // that points to /etc is refused as /etc.
  const fs::path canon = fs::canonical(p, ec);
  if (ec) return core::fail("工作目录无法解析");
  auto same = [&](const fs::path& q) {
    std::error_code e2;
    // The weak form also accepts a path that does not exist, which canonical would report as an
    // error.
    const fs::path c = fs::weakly_canonical(q, e2);
    return !e2 && c == canon;
  };
  auto inside = [&](const fs::path& root) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(root, e2);
    if (e2) return false;
    // Compares whole path components, not text. Against /etc, /etc/ssh gives "ssh" and /etc itself
    // gives ".", both inside; /etcetera gives "../etcetera", which is outside.
    auto rel = canon.lexically_relative(c);
    return !rel.empty() && *rel.begin() != "..";
  };
  // The home folder is refused only as itself, so folders below it can pass, while the data folder
  // is refused with everything under it.
  if (canon == canon.root_path() || same(core::home_dir()) || inside(core::data_dir()))
    return core::fail("不能使用该目录作为工作目录");
  // Each root goes through the same resolving, so where /bin is a link to /usr/bin it still
  // matches the canonical path.
  for (const char* root : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/root", "/run", "/sbin", "/sys",
                           "/usr", "/var"}) {
    if (inside(root)) return core::fail("不能使用系统目录作为工作目录");
  }
  return core::path_display_string(canon);
}

// Checks that the credentials the platform needs are present, not that they work. An unknown
// platform is never configured.
bool is_binding_configured(const RemoteCharacterBinding& b) {
  if (b.platform == "feishu" || b.platform == "dingtalk")
    return b.app_id && !core::is_blank(*b.app_id) && b.encrypted_app_secret && !b.encrypted_app_secret->empty();
  if (b.platform == "wechat") return b.encrypted_bot_token && !b.encrypted_bot_token->empty();
  return false;
}

}  // namespace relay
