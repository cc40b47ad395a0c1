#pragma once
// remote_chat_bindings.toml in the settings folder: one bot per role (first built from
// remote_chat.toml's sections), and the folder a role's relay works in. Every load-change-save
// holds the file's mutex.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "relay/platform.hpp"
#include "relay/sender_policy.hpp"

namespace relay {

struct RemoteCharacterBinding : SenderPolicy {  // who may talk to the bot written last
  std::string character_id;
  std::string platform;  // a row's key
  std::string relay_mode = "agent";
  std::optional<std::string> app_id;
  std::optional<std::string> encrypted_app_secret;
  std::optional<std::string> open_base_url;
  std::optional<std::string> encrypted_bot_token;
  std::optional<std::string> bot_id;
  std::optional<std::string> wechat_user_id;
  std::optional<std::string> wechat_base_url;
  std::optional<std::string> custom_workspace_dir;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_connected_at;
  static const core::RecordDesc& record();
};
using BindingMap = std::map<std::string, RemoteCharacterBinding>;

std::filesystem::path remote_binding_store_path();

core::Result<BindingMap> load_remote_bindings();  // migrates from remote_chat.toml on first use
core::Result<std::optional<RemoteCharacterBinding>> find_remote_binding(std::string_view role_id);
core::Status delete_remote_binding(std::string_view role_id);
// Sets last_connected_at and nothing else, on the binding as it is in the file now.
core::Status touch_binding_connected(std::string_view role_id, std::string_view when);
core::Status update_remote_bindings(const std::function<core::Status(BindingMap&)>& change);

// The binding's platform row; none for a word that names none.
inline const PlatformRow* platform_of(const RemoteCharacterBinding& b) { return find_platform(b.platform); }
// Its encrypted credential (App Secret or bot token), account (App ID or bot id) and base URL
// (the platform's default when none is kept), by its platform's login.
const std::optional<std::string>& binding_credential(const RemoteCharacterBinding& b);
std::string binding_account(const RemoteCharacterBinding& b);
std::string binding_base_url(const RemoteCharacterBinding& b);
bool is_binding_configured(const RemoteCharacterBinding& b);

// The folders of a role's relay are made 0700, as every folder of the data folder.
std::string default_remote_workspace_dir(std::string_view role_id);
std::string resolve_remote_workspace_dir(std::string_view role_id, const std::optional<std::string>& custom);
// A folder a user may give a role's relay: existing, canonical, and none of /, $HOME, the data
// folder or a system root. The canonical path.
core::Result<std::string> check_workspace_dir(std::string_view dir);

}  // namespace relay
