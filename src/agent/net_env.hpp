#pragma once
// What the web tools take from their surroundings: the addresses of the outside services, the
// browsers they look for, and the loopback ports on 127.0.0.1 that their address guard lets
// through (a test's stand-in for an outside server; the command sandboxes' proxy has its own, in
// sandbox/env.hpp). The program runs on the empty one, where nothing on this machine is
// reachable; a test builds its own.
// Nothing in the settings or in a tool's arguments reaches it. Each check reads the one installed then.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace agent {

// The base addresses of the outside services (scheme, host, and no trailing slash).
struct WebEndpoints {
  std::string tavily = "https://api.tavily.com";
  std::string duckduckgo_html = "https://html.duckduckgo.com";
  std::string duckduckgo_lite = "https://lite.duckduckgo.com";
  std::string bing_cn = "https://cn.bing.com";
  std::string bing_global = "https://www.bing.com";
  std::string sogou = "https://www.sogou.com";
  std::string baidu = "https://www.baidu.com";
  std::string google = "https://www.google.com";
  std::string jina_reader = "https://r.jina.ai";
};

struct NetEnv {
  std::optional<WebEndpoints> endpoints;                     // null: the real services
  std::optional<std::vector<std::filesystem::path>> browsers;  // null: the usual install paths
  std::set<int> web_loopback_ports;                          // the web tools' guard lets these through
};

void install_net_env(NetEnv env);
// The one installed now (an empty one before any install).
std::shared_ptr<const NetEnv> net_env();

// The outside services of the one installed now (the real ones when it names none). The
// reference holds until this thread asks again.
const WebEndpoints& web_endpoints();

}  // namespace agent
