/*
 * Adds one sender to the stored allow-list of either a role's binding or a platform's own section.
 * The platform word and the sender id are checked before a store is opened, and the edit itself
 * runs inside that store's update callback, where an error ends the update.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"
#include "relay/binding_store.hpp"
#include "relay/remote_chat_store.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"

// Who may talk to a bot: a sender allowed from the relay log.

namespace relay {

using core::Json;

core::Status allow_remote_sender(const AllowRemoteSenderRequest& req) {
  const PlatformRow* platform = find_platform(req.platform);
  if (!platform) return core::fail("未知平台");
  ZV_CHECK(check_sender_ids({req.sender_id}));
  const std::string sender(core::trim(req.sender_id));
  // Shared by both branches. An id already in the list is not added twice, so allowing the same
  // sender again leaves the list as it was.
  auto add = [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), sender) == list.end()) list.push_back(sender);
  };
  // A missing or blank role, or kLegacyKey, the key platform-wide runs are registered under, means
  // the platform's section.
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
    return with_section(st, platform->id, [&](auto& sec) -> core::Status {
      if (!sec) return core::fail(platform->start.missing);
      add(sec->allowed_senders);
      return {};
    });
  });
}

}  // namespace relay
