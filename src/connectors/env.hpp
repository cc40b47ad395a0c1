#pragma once
// What the connectors take from their surroundings: the WeChat media CDN that images are
// downloaded from and files uploaded to. The program runs on the default-made one (the platform's
// own CDN); a test or a benchmark installs one that points at a local server. Each transfer reads
// the one installed then.

#include <memory>
#include <string>

namespace connectors {

struct ConnectorsEnv {
  // Scheme, host and path up to the CDN's calls, without a trailing slash ("/download?…" or
  // "/upload?…" follows).
  std::string wechat_cdn_base = "https://novac2c.cdn.weixin.qq.com/c2c";
};

void install_connectors_env(ConnectorsEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const ConnectorsEnv> connectors_env();

}  // namespace connectors
