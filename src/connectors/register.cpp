#include "connectors/register.hpp"

#include <memory>

#include "connectors/feishu.hpp"

namespace connectors {

void register_connectors() { relay::register_connector("feishu", std::make_shared<FeishuConnector>()); }

}  // namespace connectors
