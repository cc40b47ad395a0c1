#pragma once
// remote_chat.toml in the settings folder: one section per platform-wide bot. Every
// load-change-save holds the file's mutex.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"
#include "core/strings.hpp"
#include "relay/platform.hpp"
#include "relay/sender_policy.hpp"

namespace relay {

// What every platform's section keeps after its login: the mode, the role, when it was changed and
// last connected, and who may talk to the bot. Each section's record writes its login first, then
// these.
struct SectionConfig : SenderPolicy {
  std::string relay_mode = "agent";
  std::optional<std::string> character_id;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_connected_at;
  static const core::RecordDesc& record();
};

struct AppSectionConfig : SectionConfig {  // feishu_websocket and dingtalk_stream
  std::string app_id;
  std::string encrypted_app_secret;
  std::string open_base_url;
  static const core::RecordDesc& record();
};

struct WechatSectionConfig : SectionConfig {
  std::string encrypted_bot_token;
  std::string bot_id;
  std::string user_id;
  std::string base_url;
  static const core::RecordDesc& record();
};

struct RemoteChatStore {
  std::optional<AppSectionConfig> feishu_websocket;
  std::optional<AppSectionConfig> dingtalk_stream;
  std::optional<WechatSectionConfig> wechat_ilink;
  static const core::RecordDesc& record();
};

// The platform's section (std::optional<AppSectionConfig>& or std::optional<WechatSectionConfig>&)
// handed to f, which sees both kinds alike through the fields of their base and the accessors below.
template <class Store, class F>
decltype(auto) with_section(Store& s, Platform p, F&& f) {
  switch (p) {
    case Platform::Dingtalk: return f(s.dingtalk_stream);
    case Platform::Wechat: return f(s.wechat_ilink);
    case Platform::Feishu: break;
  }
  return f(s.feishu_websocket);
}

// The section of an app platform (Feishu, DingTalk).
inline std::optional<AppSectionConfig>& app_section(RemoteChatStore& s, Platform p) {
  return p == Platform::Dingtalk ? s.dingtalk_stream : s.feishu_websocket;
}
inline const std::optional<AppSectionConfig>& app_section(const RemoteChatStore& s, Platform p) {
  return p == Platform::Dingtalk ? s.dingtalk_stream : s.feishu_websocket;
}

// The encrypted credential, the account (App ID, bot id) and the stored base URL of a section.
inline std::string& credential_of(AppSectionConfig& s) { return s.encrypted_app_secret; }
inline std::string& credential_of(WechatSectionConfig& s) { return s.encrypted_bot_token; }
inline const std::string& credential_of(const AppSectionConfig& s) { return s.encrypted_app_secret; }
inline const std::string& credential_of(const WechatSectionConfig& s) { return s.encrypted_bot_token; }
inline const std::string& account_of(const AppSectionConfig& s) { return s.app_id; }
inline const std::string& account_of(const WechatSectionConfig& s) { return s.bot_id; }
inline const std::string& base_url_of(const AppSectionConfig& s) { return s.open_base_url; }
inline const std::string& base_url_of(const WechatSectionConfig& s) { return s.base_url; }
// A section whose credential is kept (and, for an app, its App ID).
inline bool section_configured(const AppSectionConfig& s) {
  return !core::is_blank(s.app_id) && !core::is_blank(s.encrypted_app_secret);
}
inline bool section_configured(const WechatSectionConfig& s) { return !core::is_blank(s.encrypted_bot_token); }

std::filesystem::path remote_chat_config_path();

core::Result<RemoteChatStore> load_remote_chat_config();
// What a failed read or save of the file says before the cause: "{read}: {cause}", "{save}: {cause}".
struct RemoteChatStoreWords {
  std::string_view read = "读取远程接入配置失败";
  std::string_view save = "保存远程接入配置失败";
};
// Load, change, save under the file's mutex; `change` returning an error saves nothing.
core::Status update_remote_chat_config(const std::function<core::Status(RemoteChatStore&)>& change,
                                       const RemoteChatStoreWords& words = {});

}  // namespace relay
