/*
 * Keeps the role-to-bot bindings in one TOML file and works out from a binding its credential,
 * account, base URL and workspace folder. Access to the file goes through one mutex, and a change
 * is a load, an edit and a save under a single hold of it. While the file does not exist, a load
 * builds the map from the platform-wide sections and saves what it finds. The functions at the end
 * need no lock: they work on a binding or a path handed to them.
 */
#include "relay/binding_store.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "relay/store_files.hpp"
#include "relay/text.hpp"

namespace fs = std::filesystem;

namespace relay {

// The quoted names are keys in the saved file, so renaming one leaves values already stored under
// it unread.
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
          base_fields<SenderPolicy>())

namespace {

struct BindingStoreFile {
  BindingMap bindings;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(BindingStoreFile, opt("bindings", &Self::bindings))

namespace {

// Not recursive: a function that takes it must call the _locked helpers, not the public loaders,
// or it waits on itself.
std::mutex& bindings_mutex() {
  static std::mutex m;
  return m;
}

// Call with bindings_mutex held. The text is built first, so a failure there leaves the stored
// file untouched.
core::Status save_bindings_locked(const BindingMap& map) {
  ZV_TRY(text, core::write_toml(core::to_json(BindingStoreFile{map})));
  return write_store_over<BindingStoreFile>(remote_binding_store_path(), *text);
}

// A platform-wide bot's section becomes the binding of the role it names (the default role when
// none), unless that role has one already.
template <class Section>
void migrate_section(BindingMap& map, const std::optional<Section>& sec, const PlatformRow& row) {
  if (!sec || !section_configured(*sec)) return;
  const std::string role = core::is_blank(sec->character_id.value_or("")) ? kDefaultRoleId : *sec->character_id;
  // The first platform in platform_rows() order wins: if two sections name the same role, the
  // second is left out.
  if (map.contains(role)) return;
  RemoteCharacterBinding b;
  b.character_id = role;
  b.platform = row.key;
  b.relay_mode = sec->relay_mode;
  // The two kinds of section have different fields, so the choice is made at compile time. Secrets
  // are copied still encrypted.
  if constexpr (std::is_same_v<Section, WechatSectionConfig>) {
    b.encrypted_bot_token = sec->encrypted_bot_token;
    b.bot_id = sec->bot_id;
    b.wechat_user_id = sec->user_id;
    b.wechat_base_url = sec->base_url;
  } else {
    b.app_id = sec->app_id;
    b.encrypted_app_secret = sec->encrypted_app_secret;
    b.open_base_url = sec->open_base_url;
  }
  b.updated_at = sec->updated_at;
  b.last_connected_at = sec->last_connected_at;
  b.allowed_senders = sec->allowed_senders;
  b.other_senders = sec->other_senders;
  b.remote_agent = sec->remote_agent;
  b.tool_policy = sec->tool_policy;
  map.emplace(role, std::move(b));
}

// Call with bindings_mutex held. A file that exists is the only source, even with no bindings in
// it, so a deleted binding is not migrated back from its old section.
core::Result<BindingMap> load_bindings_locked() {
  const fs::path path = remote_binding_store_path();
  ZV_TRY(text, read_store_if_present(path, "remote_chat_bindings.toml"));
  if (*text) {
    ZV_TRY(store, core::with_context(parse_toml_record<BindingStoreFile>(**text), "解析 remote_chat_bindings.toml 失败"));
    return std::move(store->bindings);
  }
  BindingMap map;
  RemoteChatStore cfg;
  {
    // Taken while bindings_mutex is held. Code holding this mutex must not call the binding
    // functions, as the opposite order can deadlock.
    std::lock_guard lock(remote_chat_store_mutex());
    ZV_TRY(loaded, load_remote_chat_config_locked());
    cfg = std::move(*loaded);
  }
  for (const PlatformRow& row : platform_rows())
    with_section(cfg, row.id, [&](const auto& sec) { migrate_section(map, sec, row); });
  // An empty result is not saved, so the next load looks at the sections again.
  if (!map.empty()) ZV_CHECK(save_bindings_locked(map));
  return map;
}

// A folder made 0700 as every folder of the data folder is (the user's own folder, when it
// exists, is left as it is).
std::string made_dir(const fs::path& dir) {
  (void)core::ensure_dir(dir);
  return core::path_display_string(dir);
}

}  // namespace

fs::path remote_binding_store_path() { return core::settings_dir() / "remote_chat_bindings.toml"; }

core::Result<BindingMap> load_remote_bindings() {
  std::lock_guard lock(bindings_mutex());
  return load_bindings_locked();
}

// `change` runs under the mutex and must not call the other functions that load or save bindings.
// It edits a local map: when it returns an error, nothing is written and its partial edits are
// gone.
core::Status update_remote_bindings(const std::function<core::Status(BindingMap&)>& change) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return core::with_context(map.error(), "读取绑定配置失败: {}");
  ZV_CHECK(change(*map));
  if (auto r = save_bindings_locked(*map); !r)
    return core::with_context(r.error(), "保存绑定配置失败: {}");
  return {};
}

// A role without a binding is a success holding an empty optional; an error means the store could
// not be read.
core::Result<std::optional<RemoteCharacterBinding>> find_remote_binding(std::string_view role_id) {
  auto map = load_remote_bindings();
  if (!map) return core::with_context(map.error(), "读取绑定配置失败: {}");
  if (auto it = map->find(std::string(role_id)); it != map->end()) return std::optional(it->second);
  return std::optional<RemoteCharacterBinding>();
}

core::Status delete_remote_binding(std::string_view role_id) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    map.erase(std::string(role_id));
    return {};
  });
}

core::Status touch_binding_connected(std::string_view role_id, std::string_view when) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return core::with_context(map.error(), "读取绑定配置失败: {}");
  auto it = map->find(std::string(role_id));
  // The binding may have been deleted meanwhile; it is not created again, and the file is not
  // rewritten.
  if (it == map->end()) return {};
  it->second.last_connected_at = std::string(when);
  if (auto r = save_bindings_locked(*map); !r)
    return core::with_context(r.error(), "保存绑定配置失败: {}");
  return {};
}

// Returns a reference into `b`, so `b` must outlive it. An unknown platform gets the app secret
// field.
const std::optional<std::string>& binding_credential(const RemoteCharacterBinding& b) {
  const PlatformRow* row = platform_of(b);
  return row && row->login == BotLogin::QrCode ? b.encrypted_bot_token : b.encrypted_app_secret;
}

std::string binding_account(const RemoteCharacterBinding& b) {
  const PlatformRow* row = platform_of(b);
  return (row && row->login == BotLogin::QrCode ? b.bot_id : b.app_id).value_or("");
}

// An unknown platform uses the fallback row here, so there is a default URL to return.
std::string binding_base_url(const RemoteCharacterBinding& b) {
  const PlatformRow& row = platform_or_feishu(b.platform);
  return (row.login == BotLogin::QrCode ? b.wechat_base_url : b.open_base_url).value_or(row.default_base_url);
}

bool is_binding_configured(const RemoteCharacterBinding& b) {
  const PlatformRow* row = platform_of(b);
  // Checked first because binding_credential would still pick a field for an unknown platform.
  if (!row) return false;
  const auto& secret = binding_credential(b);
  if (!secret || core::is_blank(*secret)) return false;
  // A QR login needs its token alone; the others need a non-blank app id as well.
  return row->login == BotLogin::QrCode || (b.app_id && !core::is_blank(*b.app_id));
}

std::string default_remote_workspace_dir(std::string_view role_id) {
  // Role ids reach here checked; anything else still stays inside remote_workspace.
  std::string name(role_id);
  // Ids that fail the check all share this one folder.
  if (!core::is_plain_component(name)) name = "_invalid_";
  const fs::path all = core::work_root_dir() / "remote_workspace";
  const std::string dir = made_dir(all / name);
  // Older versions made these 0755; they are the data folder's, so 0700.
  for (const fs::path& p : {all, all / name}) ::chmod(p.c_str(), 0700);
  return dir;
}

std::string resolve_remote_workspace_dir(std::string_view role_id, const std::optional<std::string>& custom) {
  // A blank custom path counts as none. Unlike the default folder, a custom one does not have its
  // mode reset.
  if (custom && !core::is_blank(*custom)) return made_dir(fs::path{std::string(core::trim(*custom))});
  return default_remote_workspace_dir(role_id);
}

core::Result<std::string> check_workspace_dir(std::string_view raw) {
  const std::string text(core::trim(raw));
  const fs::path p(text);
  std::error_code ec;
  if (text.empty() || !p.is_absolute()) return core::fail("工作目录必须是绝对路径");
  if (!fs::is_directory(p, ec)) return core::fail("工作目录不存在或不是文件夹");
  // Links and ".." are resolved before the comparisons, so a link in the home folder that points
  // to /etc is judged as /etc.
  const fs::path canon = fs::canonical(p, ec);
  if (ec) return core::fail("工作目录无法解析");
  auto same = [&](const fs::path& q) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(q, e2);
    return !e2 && c == canon;
  };
  auto inside = [&](const fs::path& root) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(root, e2);
    if (e2) return false;
    // Compared by whole components: against /etc, /etc/ssh gives "ssh" and /etc gives ".", both
    // inside, while /etcetera gives "../etcetera", outside.
    auto rel = canon.lexically_relative(c);
    return !rel.empty() && *rel.begin() != "..";
  };
  // The home folder is refused only itself, and folders below it may pass; the data folder is
  // refused with everything under it.
  if (canon == canon.root_path() || same(core::home_dir()) || inside(core::data_dir()))
    return core::fail("不能使用该目录作为工作目录");
  for (const char* root : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/root", "/run", "/sbin", "/sys",
                           "/usr", "/var"}) {
    // The root is resolved too, so where /bin links to /usr/bin the two sides still match.
    if (inside(root)) return core::fail("不能使用系统目录作为工作目录");
  }
  // The caller gets the resolved path, the one the checks were made on, not the text typed.
  return core::path_display_string(canon);
}

}  // namespace relay
