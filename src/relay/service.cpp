/*
 * Binds the page commands' request structs to their JSON keys and holds the small helpers the
 * command files share. A request passes through its record first, which tells required keys from
 * optional ones; the helpers then check ids, look up platform rows and cut addresses down. They
 * keep no state of their own.
 */
#include "relay/service.hpp"

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/service_parts.hpp"
#include "relay/text.hpp"

namespace relay {

// Here and below, a plain string marked `opt`, such as app_secret, can't tell a key left out from
// an empty value; the std::optional fields can.
ZV_RECORD(OnboardAppRequest,
          req("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(StartPlatformRequest, opt("mode", &Self::mode))
ZV_RECORD(WechatLoginRequest, opt("base_url", &Self::base_url), opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatConfirmRequest,
          req("qrcode_ticket", &Self::qrcode_ticket),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(SetRemoteChannelCharacterRequest, req("channel", &Self::channel), req("character_id", &Self::character_id))
ZV_RECORD(SetRemoteChannelAgentRequest, req("channel", &Self::channel), req("remote_agent", &Self::remote_agent))
ZV_RECORD(CharacterIdRequest, req("character_id", &Self::character_id))
ZV_RECORD(SaveRemoteBindingRequest,
          req("character_id", &Self::character_id),
          req("platform", &Self::platform),
          opt("relay_mode", &Self::relay_mode),
          opt("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("custom_workspace_dir", &Self::custom_workspace_dir),
          opt("allowed_senders", &Self::allowed_senders),
          opt("other_senders", &Self::other_senders),
          opt("remote_agent", &Self::remote_agent),
          opt("tool_policy", &Self::tool_policy))
ZV_RECORD(SetRemoteWorkspaceDirRequest,
          req("character_id", &Self::character_id),
          opt("custom_workspace_dir", &Self::custom_workspace_dir))
ZV_RECORD(StartRemoteRelayRequest, req("character_id", &Self::character_id), opt("mode", &Self::mode))
ZV_RECORD(OnboardRemoteForCharacterRequest,
          req("character_id", &Self::character_id),
          req("platform", &Self::platform),
          req("app_id", &Self::app_id),
          opt("app_secret", &Self::app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatQrcodeForCharacterRequest,
          req("character_id", &Self::character_id),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(WechatConfirmLoginForCharacterRequest,
          req("character_id", &Self::character_id),
          req("qrcode_ticket", &Self::qrcode_ticket),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode))
ZV_RECORD(AllowRemoteSenderRequest,
          opt("character_id", &Self::character_id),
          req("platform", &Self::platform),
          req("sender_id", &Self::sender_id))

using core::Json;

// An unset string becomes an explicit null, so a view can carry the key either way.
Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The result points into the platform_rows() table rather than at a copy. An unknown word is an
// error and never falls back to a default platform.
core::Result<const PlatformRow*> channel_platform(const std::string& channel) {
  for (const PlatformRow& row : platform_rows())
    if (channel == row.key) return &row;
  return core::fail("未知渠道");
}

// A parsed address with no port gets 0, so host "a" gives "a:0", and with port 8443 it gives
// "a:8443". Two addresses that both fail to parse give equal empty strings, so a same-host check
// has to rule out empty first.
std::string url_host(const std::string& url) {
  auto u = net::parse_url(url);
  return u ? u->host + ":" + std::to_string(u->port.value_or(0)) : std::string();
}

// For example, user:pw@host/path?t=1 keeps its scheme, host and path and loses the rest. Text that
// does not parse can't be cut up by parts, so it goes through redact_urls instead of being
// returned as it came.
std::string strip_query(const std::string& url) {
  auto u = net::parse_url(url);
  if (!u) return redact_urls(url);
  u->query.reset();
  u->username.clear();
  u->password.clear();
  return u->serialize();
}

// The first bad id refuses the whole list, and an empty list passes. The limit counts bytes before
// trimming: 256 pass, 257 fail, and a Chinese character in UTF-8 usually takes three of them.
core::Status check_sender_ids(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (core::is_blank(id) || id.size() > 256) return core::fail("发送者 ID 无效");
  return {};
}

}  // namespace relay
