#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/connector.hpp"
#include "relay/pipeline.hpp"
#include "relay/service_parts.hpp"
#include "relay/stores.hpp"
#include "relay/text.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"

// Who may talk to a bot: a sender allowed from the relay log.

namespace relay {

using core::Json;

core::Status allow_remote_sender(const AllowRemoteSenderRequest& req) {
  const auto platform = normalize_platform_name(req.platform);
  if (!platform) return core::fail("未知平台");
  ZV_CHECK(check_sender_ids({req.sender_id}));
  const std::string sender(core::trim(req.sender_id));
  auto add = [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), sender) == list.end()) list.push_back(sender);
  };
  if (req.character_id && !core::is_blank(*req.character_id) && *req.character_id != kLegacyKey) {
    ZV_TRY(id, check_role_id(*req.character_id));
    return update_remote_bindings([&](BindingMap& map) -> core::Status {
      auto it = map.find(*id);
      if (it == map.end()) return core::fail("该角色尚未配置远程接入");
      add(it->second.allowed_senders);
      return {};
    });
  }
  return update_remote_chat_config([&](RemoteChatStore& st) -> core::Status {
    if (*platform == "wechat") {
      if (!st.wechat_ilink) return core::fail(start_texts("wechat").missing);
      add(st.wechat_ilink->allowed_senders);
    } else {
      auto& s = app_section(st, *platform);
      if (!s) return core::fail(start_texts(*platform).missing);
      add(s->allowed_senders);
    }
    return {};
  });
}

}  // namespace relay
