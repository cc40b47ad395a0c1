/*
 * Creates one shared connector object per platform and hands it to the registry, where
 * find_connector looks it up by platform.
 */
#include "connectors/register.hpp"

#include <memory>

#include "connectors/dingtalk.hpp"
#include "connectors/feishu.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_media.hpp"

namespace connectors {

// Has to run before a connector is looked up, as the platform test does.
void register_connectors() {
  relay::register_connector(relay::Platform::Feishu, std::make_shared<FeishuConnector>());
  relay::register_connector(relay::Platform::Dingtalk, std::make_shared<DingtalkConnector>());
  relay::register_connector(relay::Platform::Wechat, std::make_shared<WechatConnector>());
  register_wechat_tools();
}

}  // namespace connectors
