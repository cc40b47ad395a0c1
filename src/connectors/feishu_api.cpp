/*
 * Talks to the Feishu open platform over HTTPS and turns its JSON into the relay's types. The
 * records below describe the wire format and are parsed in one step; the functions then check,
 * trim and convert the values. Each request follows the same path: transport error, HTTP status,
 * JSON shape, the platform's own code, then the data, with a different error text at each stage. A
 * reply takes a token from the caller's cache, posts, and on failure repeats both steps once. The
 * functions take no lock, so a FeishuTokenCache must not be used by two threads at once.
 */
#include "connectors/feishu_api.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "connectors/peer.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/text.hpp"

namespace connectors {

// With each field optional, a partial config still parses, and apply_feishu_client_config leaves
// the absent settings as they were.
ZV_RECORD(FeishuWsClientConfig,
          opt("ReconnectCount", &Self::ReconnectCount),
          opt("ReconnectInterval", &Self::ReconnectInterval),
          opt("ReconnectNonce", &Self::ReconnectNonce),
          opt("PingInterval", &Self::PingInterval))

namespace {

struct EndpointData {
  std::optional<std::string> URL;
  std::optional<FeishuWsClientConfig> ClientConfig;
  static const core::RecordDesc& record();
};
ZV_RECORD(EndpointData, opt("URL", &Self::URL), opt("ClientConfig", &Self::ClientConfig))

struct EndpointResponse {
  // Required in the record below: an answer without a code is a format error and can't pass as
  // success through the default 0.
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<EndpointData> data;
  static const core::RecordDesc& record();
};
ZV_RECORD(EndpointResponse, req("code", &Self::code), opt("msg", &Self::msg), opt("data", &Self::data))

struct EventHeader {
  std::optional<std::string> event_type;
  std::optional<std::string> event_id;
  static const core::RecordDesc& record();
};
ZV_RECORD(EventHeader, opt("event_type", &Self::event_type), opt("event_id", &Self::event_id))

struct SenderId {
  std::optional<std::string> open_id;
  static const core::RecordDesc& record();
};
ZV_RECORD(SenderId, opt("open_id", &Self::open_id))

struct EventSender {
  std::optional<std::string> sender_type;
  std::optional<SenderId> sender_id;
  static const core::RecordDesc& record();
};
ZV_RECORD(EventSender, opt("sender_type", &Self::sender_type), opt("sender_id", &Self::sender_id))

struct EventMessage {
  std::optional<std::string> message_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> message_type;
  std::optional<std::string> content;
  std::optional<std::string> create_time;  // milliseconds since the epoch, as text
  static const core::RecordDesc& record();
};
ZV_RECORD(EventMessage,
          opt("message_id", &Self::message_id),
          opt("chat_id", &Self::chat_id),
          opt("message_type", &Self::message_type),
          opt("content", &Self::content),
          opt("create_time", &Self::create_time))

struct EventData {
  std::optional<EventMessage> message;
  std::optional<EventSender> sender;
  static const core::RecordDesc& record();
};
ZV_RECORD(EventData, opt("message", &Self::message), opt("sender", &Self::sender))

struct EventEnvelope {
  std::optional<EventHeader> header;
  std::optional<EventData> event;
  static const core::RecordDesc& record();
};
ZV_RECORD(EventEnvelope, opt("header", &Self::header), opt("event", &Self::event))

struct TextContent {
  std::optional<std::string> text;
  static const core::RecordDesc& record();
};
ZV_RECORD(TextContent, opt("text", &Self::text))

struct TenantTokenResponse {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<std::string> tenant_access_token;
  std::optional<std::int64_t> expire;
  static const core::RecordDesc& record();
};
ZV_RECORD(TenantTokenResponse,
          req("code", &Self::code),
          opt("msg", &Self::msg),
          opt("tenant_access_token", &Self::tenant_access_token),
          opt("expire", &Self::expire))

struct CommonResponse {
  std::int64_t code = 0;
  std::optional<std::string> msg;
  static const core::RecordDesc& record();
};
ZV_RECORD(CommonResponse, req("code", &Self::code), opt("msg", &Self::msg))

std::string or_unknown(std::string s) { return s.empty() ? std::string("未知错误") : s; }

// Invalid UTF-8 sequences as U+FFFD, so a preview of any payload is text.
std::string lossy_utf8(std::string_view s) {
  // Valid text is returned whole; the byte-by-byte walk is for payloads with at least one bad
  // sequence.
  if (core::is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. A continuation byte or 0xFF matches none and gives 0, which marks it as bad.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length must fit in what is left before substr is checked; the check then rejects
    // sequences with a good lead byte but wrong bytes after it.
    if (n && i + n <= s.size() && core::is_valid_utf8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Skips one byte, not the length the lead byte promised, so valid text right after it
      // survives: FF 7B 7D becomes U+FFFD followed by "{}".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// ---- connection settings ---------------------------------------------------------------------

bool apply_feishu_client_config(FeishuClientSettings& s, const FeishuWsClientConfig& c) {
  // Compared after clamping, so a server value that clamps to the current one is no change. The
  // received flag is left out of the comparison: a first config equal to the defaults sets it and
  // still returns false.
  const FeishuClientSettings before = s;
  // Out-of-range values are pulled to the nearest bound, not refused: a ping interval of 5 becomes
  // 10, and 1000 becomes 600.
  if (c.PingInterval) s.ping_interval = clamp(*c.PingInterval, 10, 600);
  if (c.ReconnectInterval) s.reconnect_interval = clamp(*c.ReconnectInterval, 1, 600);
  if (c.ReconnectNonce) s.reconnect_nonce = clamp(*c.ReconnectNonce, 0, 120);
  // Every negative count becomes -1, which the link reads as no limit; 0 stays 0. The cap of
  // 10000, applied before the cast, also keeps the value inside int32: 123456 becomes 10000.
  if (c.ReconnectCount) s.reconnect_count = *c.ReconnectCount < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(*c.ReconnectCount, 10000));
  s.server_config_received = true;
  return before.ping_interval != s.ping_interval || before.reconnect_interval != s.reconnect_interval ||
         before.reconnect_nonce != s.reconnect_nonce || before.reconnect_count != s.reconnect_count;
}

std::chrono::milliseconds feishu_reconnect_jitter(std::int64_t interval, std::int64_t nonce, std::uint32_t attempt) {
  // The first wait is random so that clients dropped together do not all come back at the same
  // moment. A nonce of 0 or less means no wait, and returning early keeps the unsigned bound below
  // from wrapping.
  if (attempt <= 1) {
    if (nonce <= 0) return std::chrono::milliseconds(0);
    // The bounds are inclusive: a nonce of 30 draws from 0 to 29999 ms.
    return std::chrono::milliseconds(core::random().uniform(0, static_cast<std::uint64_t>(nonce) * 1000 - 1));
  }
  // At least a second, so an interval of 0 can't turn the retries into a busy loop.
  return std::chrono::seconds(std::max<std::int64_t>(interval, 1));
}

std::optional<FeishuWsClientConfig> read_feishu_client_config(std::string_view payload) {
  auto c = core::from_json_text<FeishuWsClientConfig>(payload);
  if (!c) return std::nullopt;
  return *c;
}

// ---- endpoint ------------------------------------------------------------------------------

core::Result<FeishuWsEndpoint> fetch_feishu_ws_endpoint(const std::string& base_url, const std::string& app_id,
                                                        const std::string& secret, const core::CancelToken& cancel) {
  ZV_TRY(client, platform_http_client(15, base_url));
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/callback/ws/endpoint";
  req.headers = {{"locale", "zh"}, {"Content-Type", "application/json"}};
  req.body = core::Json::object({{"AppID", app_id}, {"AppSecret", secret}}).dump();
  req.max_body = 1024 * 1024;
  auto resp = client->send(req, cancel);
  if (!resp) {
    // The request body holds the secret, so the error text is redacted before any context is
    // wrapped around it.
    const core::Error why = core::redact_secrets(resp.error(), {secret});
    // Too large means that an answer came but passed max_body, hence a text about reading and not
    // about the request.
    if (why.is_too_large()) return core::with_context(why, "读取飞书响应失败: {}");
    return core::with_context(why, "请求飞书 WebSocket 接入地址失败: {}");
  }
  if (!ok_status(resp->status)) {
    const std::string preview = relay::truncate_preview_text(resp->body, 160);
    return core::fail(fmt::format("飞书返回 HTTP {}，无法获取 WebSocket 地址{}", resp->status,
                                  preview.empty() ? std::string() : "：" + preview));
  }
  auto body = core::from_json_text<EndpointResponse>(resp->body);
  if (!body) return core::fail(fmt::format("飞书响应格式异常：{}", relay::truncate_preview_text(resp->body, 160)));
  // The platform can report a failure under HTTP 200, so its own code is checked after the status.
  if (body->code != 0) return core::fail(fmt::format("飞书返回错误 code={}：{}", body->code, or_unknown(trimmed(body->msg))));
  // Missing data, a missing URL and a blank one all end as an empty string and share one error.
  // Past that check the URL is not empty, so data is known to be present when client_config is
  // read from it.
  const std::string url = body->data ? trimmed(body->data->URL) : std::string();
  if (url.empty()) return core::fail("飞书未返回可用的 WebSocket 地址");
  return FeishuWsEndpoint{url, body->data->ClientConfig};
}

std::int32_t feishu_service_id(std::string_view ws_url) {
  auto v = query_value(ws_url, "service_id");
  if (!v) return 0;
  std::string_view d = *v;
  // from_chars takes a minus sign but no plus, so one plus is removed by hand: "+12" gives 12,
  // while "++12" is refused by the next check and gives 0.
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty() || d.starts_with('+') || d.starts_with(' ')) return 0;
  std::int32_t out = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
  // The number must fill the whole value and fit int32: "9x" and "99999999999" both give 0, the
  // same as no parameter.
  if (ec != std::errc() || p != d.data() + d.size()) return 0;
  return out;
}

// ---- events --------------------------------------------------------------------------------

core::Result<std::optional<relay::RemoteIncomingMessage>> parse_feishu_message_event(std::string_view payload) {
  // Invalid UTF-8 is turned into a failed result before the JSON parser sees it, so both kinds of
  // bad payload share the error below, whose preview is made valid by lossy_utf8.
  auto env = core::is_valid_utf8(payload) ? core::from_json_text<EventEnvelope>(payload)
                                          : core::Result<EventEnvelope>(core::fail("utf-8"));
  if (!env) return core::fail(fmt::format("解析飞书事件失败：{}", relay::truncate_preview_text(lossy_utf8(payload), 180)));
  using None = std::optional<relay::RemoteIncomingMessage>;
  // Compared without trimming: a type with a leading space is another event and yields nothing,
  // not an error.
  if (!env->header || env->header->event_type.value_or("") != "im.message.receive_v1") return None{};
  if (!env->event) return None{};
  const auto& ev = *env->event;
  // A sender that is absent or has no type passes as a user; just an explicit other type, such as
  // "app", is dropped.
  if (ev.sender && ev.sender->sender_type && *ev.sender->sender_type != "user") return None{};
  if (!ev.message) return None{};
  const auto& m = *ev.message;
  relay::RemoteIncomingMessage out;
  out.message_id = trimmed(m.message_id);
  // By now the event is known to be a message the relay would handle, so a missing id is an error,
  // which the link answers with code 500, and no longer a silent skip.
  if (out.message_id.empty()) return core::fail("缺少 message_id");
  out.chat_id = trimmed(m.chat_id);
  if (out.chat_id.empty()) return core::fail("缺少 chat_id");
  out.event_id = env->header->event_id.value_or("");
  out.message_type = core::ascii_lower(trimmed(m.message_type));
  if (out.message_type.empty()) out.message_type = "unknown";
  const std::string content = m.content.value_or("");
  // The content of a text message is itself JSON text, {"text":"hi"}. When it does not parse, or
  // its text is blank, the trimmed content is used as it came, so {"text":""} is passed on
  // literally.
  if (out.message_type == "text") {
    auto t = core::from_json_text<TextContent>(content);
    const std::string inner = t ? trimmed(t->text) : std::string();
    out.text = inner.empty() ? std::string(core::trim(content)) : inner;
  } else {
    // Other types are described to the reader by type name and a preview of the raw content, cut
    // at 160.
    const std::string preview = relay::truncate_preview_text(content, 160);
    out.text = fmt::format("收到一条 {} 消息，内容：{}", out.message_type, preview.empty() ? "(无内容)" : preview);
  }
  // Just a text message with blank content can end here; the description above is never empty.
  if (out.text.empty()) return None{};
  if (ev.sender && ev.sender->sender_id) out.sender_id = ev.sender->sender_id->open_id.value_or("");
  if (m.create_time) {
    std::int64_t ms = 0;
    const std::string& c = *m.create_time;
    // The time is optional information: unless the whole string is a positive number, created_at
    // stays unset and the message is still delivered.
    auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), ms);
    if (ec == std::errc() && p == c.data() + c.size() && ms > 0)
      out.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  return std::optional(std::move(out));
}

bool is_feishu_message_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Without slash, dot, question mark or percent sign the id stays a single path segment when
  // post_feishu_reply pastes it into the URL unescaped.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ---- token and replies ---------------------------------------------------------------------

core::Result<std::string> fetch_feishu_tenant_token(const relay::RelayRunContext& ctx, FeishuTokenCache& cache,
                                                    const core::CancelToken& cancel) {
  const auto now0 = core::clock().steady();
  // A token with 15 s or less to live is replaced early, so it does not run out while the reply
  // that uses it is under way. With 16 s left it is still returned, without a request.
  if (cache.token && cache.expires_at > now0 + std::chrono::seconds(15)) return *cache.token;
  ZV_TRY(client, platform_http_client(15, ctx.base_url));
  net::HttpRequest req;
  req.method = "POST";
  req.url = ctx.base_url + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::Json::object({{"app_id", ctx.app_id}, {"app_secret", ctx.secret}}).dump();
  req.max_body = 1024 * 1024;
  auto resp = client->send(req, cancel);
  const std::vector<std::string> secrets{ctx.secret};
  if (!resp) {
    const core::Error why = core::redact_secrets(resp.error(), secrets);
    if (why.is_too_large()) return core::with_context(why, "读取 tenant_access_token 响应失败: {}");
    return core::with_context(why, "请求 tenant_access_token 失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("tenant_access_token 请求失败，HTTP {}：{}", resp->status,
                                  relay::truncate_preview_text(resp->body, 180)));
  auto body = core::from_json_text<TenantTokenResponse>(resp->body);
  // The body can hold the token itself: never quoted once it parsed.
  if (!body) return core::fail(fmt::format("tenant_access_token 响应解析失败：{}", relay::truncate_preview_text(resp->body, 180)));
  if (body->code != 0) {
    const std::string msg = body->msg.value_or("");
    return core::fail(fmt::format("获取 tenant_access_token 失败：code={}，{}", body->code, core::is_blank(msg) ? "未知错误" : msg));
  }
  const std::string token = body->tenant_access_token.value_or("");
  if (core::is_blank(token)) return core::fail("tenant_access_token 为空");
  const std::int64_t expire = body->expire.value_or(0);
  // The cached life ends 30 s before the platform's: 7200 gives 7170 and 61 gives 31. For 60 or
  // less, negative or missing, it is 30 s, of which the margin above leaves about 15 s of reuse.
  const auto life = std::chrono::seconds(expire >= 61 ? expire - 30 : 30);
  // Written after every check has passed, so a failed fetch leaves the cache untouched. The clock
  // is read again because the life starts at the answer, not at the request.
  cache.token = token;
  cache.expires_at = core::clock().steady() + life;
  return token;
}

std::string feishu_reply_uuid(std::string_view message_id, std::string_view text) {
  std::string in(message_id);
  // The zero byte marks where the id ends; without it "ab" with "c" and "a" with "bc" would hash
  // the same input.
  in.push_back('\0');
  in.append(text);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  // The first 16 of the hash's 32 bytes are shaped into a UUID: the high half of byte 6 becomes
  // version 4 (0xAB turns into 0x4B) and the top two bits of byte 8 become the variant 10 (0xFF
  // turns into 0xBF).
  d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x40);
  d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Dashes after bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", d[i]);
  }
  return out;
}

core::Status post_feishu_reply(const relay::RelayRunContext& ctx, const std::string& token, const std::string& message_id,
                               const std::string& text, const core::CancelToken& cancel) {
  // Checked before a client is made, so a bad id costs no request.
  if (!is_feishu_message_id(message_id)) return core::fail("飞书 message_id 格式无效");
  ZV_TRY(client, platform_http_client(20, ctx.base_url));
  // Prepared once and used for both the content and the uuid, so the uuid matches the text really
  // sent.
  const std::string reply = relay::prepare_reply_text(text);
  net::HttpRequest req;
  req.method = "POST";
  req.url = ctx.base_url + "/open-apis/im/v1/messages/" + message_id + "/reply";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  // The content field is a string holding JSON, so the inner object is dumped first and then
  // escaped again by the outer dump.
  req.body = core::Json::object({{"content", core::Json::object({{"text", reply}}).dump()},
                                 {"msg_type", "text"},
                                 {"reply_in_thread", false},
                                 {"uuid", feishu_reply_uuid(message_id, reply)}})
                 .dump();
  req.max_body = 1024 * 1024;
  auto resp = client->send(req, cancel);
  // The token travels in a header and an answer may echo it, so it is redacted together with the
  // app secret.
  const std::vector<std::string> secrets{token, ctx.secret};
  if (!resp) {
    const core::Error why = core::redact_secrets(resp.error(), secrets);
    if (why.is_too_large()) return core::with_context(why, "读取飞书回复接口响应失败: {}");
    return core::with_context(why, "调用飞书回复接口失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("飞书回复接口 HTTP {}：{}", resp->status,
                                  relay::truncate_preview_text(core::redact_secrets(resp->body, secrets), 180)));
  auto body = core::from_json_text<CommonResponse>(resp->body);
  if (!body)
    return core::fail(fmt::format("飞书回复接口响应格式异常：{}",
                                  relay::truncate_preview_text(core::redact_secrets(resp->body, secrets), 180)));
  if (body->code != 0) return core::fail(fmt::format("飞书回复失败：code={}，msg={}", body->code, or_unknown(trimmed(body->msg))));
  return {};
}

core::Status send_feishu_reply(const relay::RelayRunContext& ctx, FeishuTokenCache& cache, const std::string& message_id,
                               const std::string& text, const core::CancelToken& cancel) {
  // Each attempt asks for the token itself: the first may use the cached one, the second runs
  // after the reset below and must fetch.
  auto attempt = [&]() -> core::Status {
    ZV_TRY(token, fetch_feishu_tenant_token(ctx, cache, cancel));
    return post_feishu_reply(ctx, *token, message_id, text, cancel);
  };
  auto first = attempt();
  if (first) return first;
  // Any failure leads here, not just a rejected token, because the error does not tell whether the
  // token was at fault.
  cache.token.reset();
  auto second = attempt();
  if (second) return second;
  // Both messages are kept, since the first failure may have another cause than the second.
  return core::with_context(second.error(), "{}；重试仍失败：{}", first.error().message);
}

}  // namespace connectors
