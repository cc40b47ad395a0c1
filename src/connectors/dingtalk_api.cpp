/*
 * Speaks DingTalk's side of the relay: it asks the gateway for a Stream address, reads and answers
 * Stream frames, turns robot callbacks into relay messages and posts replies to session webhooks.
 * A callback's session webhook becomes the message's reply target, and a reply later comes back
 * with it and is checked against the permitted hosts before anything is sent. The functions keep
 * no state between calls; the caller supplies the failure counter, cancel token and base URL.
 * Texts from the peer are cut to a short preview when they are quoted in errors.
 */
#include "connectors/dingtalk_api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "connectors/peer.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/text.hpp"

namespace connectors {

// Every field is optional, so a refusal holding just a code and message can still be read; the
// caller tests for a usable endpoint and ticket.
ZV_RECORD(DingtalkStreamOpenResponse,
          opt("endpoint", &Self::endpoint),
          opt("ticket", &Self::ticket),
          opt("expireTime", &Self::expireTime),
          opt("expirationTime", &Self::expirationTime),
          opt("code", &Self::code),
          opt("message", &Self::message))

ZV_RECORD(DingtalkStreamFrame, opt("type", &Self::type), opt("headers", &Self::headers), opt("data", &Self::data))

namespace {

struct IncomingText {
  std::optional<std::string> content;
  static const core::RecordDesc& record();
};
ZV_RECORD(IncomingText, opt("content", &Self::content))

struct IncomingMessageData {
  std::optional<std::string> msgId;
  std::optional<std::string> conversationId;
  std::optional<std::string> msgtype;
  std::optional<IncomingText> text;
  std::optional<std::string> sessionWebhook;
  // The sender id is taken from here first, and from senderId when this one is missing or blank.
  std::optional<std::string> senderStaffId;
  std::optional<std::string> senderId;
  std::optional<std::int64_t> createAt;  // milliseconds since the epoch
  static const core::RecordDesc& record();
};
ZV_RECORD(IncomingMessageData,
          opt("msgId", &Self::msgId),
          opt("conversationId", &Self::conversationId),
          opt("msgtype", &Self::msgtype),
          opt("text", &Self::text),
          opt("sessionWebhook", &Self::sessionWebhook),
          opt("senderStaffId", &Self::senderStaffId),
          opt("senderId", &Self::senderId),
          opt("createAt", &Self::createAt))

// The record reader also takes an array of the fields in order; the platform sends objects only.
template <class T>
core::Result<T> object_record(std::string_view text) {
  ZV_TRY(v, core::parse_json(text));
  if (!v->is_object()) return core::fail("not an object");
  return core::from_json<T>(*v);
}

// True for the domain itself and for names below it. The dot test keeps out names that merely end
// alike: for example.com, api.example.com has a dot at index 15 - 11 - 1 = 3 and passes, while
// myexample.com has a y at index 1 and fails. An empty domain is refused first, since every host
// ends with it.
bool host_in_domain(std::string_view host, std::string_view domain) {
  return !domain.empty() && (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                                host[host.size() - domain.size() - 1] == '.'));
}

}  // namespace

// ---- gateway and stream URL ----------------------------------------------------------------

core::Result<DingtalkStreamOpenResponse> open_dingtalk_stream_connection(const std::string& base_url,
                                                                         const std::string& client_id,
                                                                         const std::string& client_secret,
                                                                         const core::CancelToken& cancel) {
  ZV_TRY(client, platform_http_client(15, base_url));
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url + "/v1.0/gateway/connections/open";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // Subscribes to the robot topic alone, the same constant that callbacks are matched against when
  // they are parsed.
  req.body = core::Json::object({{"clientId", client_id},
                                 {"clientSecret", client_secret},
                                 {"subscriptions", core::Json(core::JsonArray{core::Json::object(
                                                       {{"type", "CALLBACK"}, {"topic", kDingtalkRobotTopic}})})},
                                 {"ua", kDingtalkUserAgent}})
                 .dump();
  req.max_body = 1024 * 1024;
  auto resp = client->send(req, cancel);
  const std::vector<std::string> secrets{client_secret};
  if (!resp) {
    const core::Error why = core::redact_secrets(resp.error(), secrets);
    // Too large means that an answer came but passed max_body, so the text speaks of reading the
    // response rather than of reaching the gateway.
    if (why.is_too_large()) return core::with_context(why, "读取钉钉 Stream 响应失败: {}");
    return core::with_context(why, "请求钉钉 Stream 接入地址失败: {}");
  }
  // A gateway that echoes the request must not put the secret into an error text.
  const std::string body = core::redact_secrets(resp->body, secrets);
  // The status is tested before parsing, so an error page that is not JSON is still reported with
  // its HTTP code and first characters.
  if (!ok_status(resp->status))
    return core::fail(fmt::format("钉钉 Stream 接入地址请求失败，HTTP {}：{}", resp->status,
                                  relay::truncate_preview_text(body, 180)));
  // Reads the raw body, not the masked copy, because masking could alter the endpoint or ticket.
  auto open = object_record<DingtalkStreamOpenResponse>(resp->body);
  if (!open) return core::fail(fmt::format("钉钉 Stream 响应解析失败：{}", relay::truncate_preview_text(body, 180)));
  // A successful HTTP status can still carry a refusal; a blank endpoint or ticket is what marks
  // it, and the gateway's code and message explain it.
  if (core::is_blank(open->endpoint) || core::is_blank(open->ticket))
    return core::fail(fmt::format("获取钉钉 Stream 地址失败：code={}，{}", open->code.value_or("unknown"),
                                  open->message.value_or("未返回 endpoint/ticket")));
  return *open;
}

core::Result<std::string> build_dingtalk_stream_url(std::string_view endpoint, std::string_view ticket) {
  auto u = net::parse_url(endpoint);
  if (!u) return core::fail("钉钉返回的 Stream endpoint 格式无效");
  const std::string pair = "ticket=" + net::form_encode(core::trim(ticket));
  u->query = u->query && !u->query->empty() ? *u->query + "&" + pair : pair;
  return u->serialize();
}

// ---- frames --------------------------------------------------------------------------------

core::Result<DingtalkStreamFrame> read_dingtalk_stream_frame(std::string_view text) {
  // Text that is not UTF-8 never reaches the JSON parser; it fails with the same message as
  // malformed JSON or a value that is not an object.
  auto f = core::is_valid_utf8(text) ? object_record<DingtalkStreamFrame>(text) : core::Result<DingtalkStreamFrame>(core::fail("utf-8"));
  if (!f) return core::fail(fmt::format("解析钉钉 Stream 帧失败：{}", relay::truncate_preview_text(text, 180)));
  return f;
}

// Returns the trimmed value, and an empty string for a missing header as well as a blank one;
// callers that must tell these apart look in the map themselves.
std::string dingtalk_frame_header(const DingtalkStreamFrame& frame, const std::string& name) {
  auto it = frame.headers.find(name);
  return it == frame.headers.end() ? std::string() : std::string(core::trim(it->second));
}

bool is_dingtalk_disconnect_frame(const DingtalkStreamFrame& frame) {
  return core::ascii_iequals(frame.type, "SYSTEM") && core::ascii_iequals(dingtalk_frame_header(frame, "topic"), "disconnect");
}

std::optional<std::string> dingtalk_frame_message_id(const DingtalkStreamFrame& frame) {
  std::string id = dingtalk_frame_header(frame, "messageId");
  if (id.empty()) return std::nullopt;
  return id;
}

bool is_dingtalk_callback_frame(std::string_view type) { return core::ascii_iequals(type, "CALLBACK"); }

// Gives the text for the acknowledgement's data field. A system ping gets its own data back: a
// string unchanged, other JSON in dumped form, and {} for null or blank data. A robot callback
// gets an object with a null response, and the remaining frames get {}.
std::string dingtalk_frame_reply(const DingtalkStreamFrame& frame) {
  const std::string topic = dingtalk_frame_header(frame, "topic");
  if (core::ascii_iequals(frame.type, "SYSTEM") && core::ascii_iequals(topic, "ping")) {
    if (frame.data.is_string()) return core::is_blank(frame.data.as_string()) ? "{}" : frame.data.as_string();
    if (frame.data.is_null()) return "{}";
    return frame.data.dump();
  }
  if (is_dingtalk_callback_frame(frame.type) && topic == kDingtalkRobotTopic) return R"({"response": null})";
  return "{}";
}

std::string build_dingtalk_ack_frame(std::string_view message_id, std::uint32_t code, std::string_view message,
                                     std::string_view reply_data) {
  // The reply data goes in as a JSON string, not as a nested object, so {} is sent as "{}" in
  // quotes.
  return core::Json::object({{"code", code},
                             {"data", reply_data},
                             {"headers", core::Json::object({{"contentType", "application/json"}, {"messageId", message_id}})},
                             {"message", message}})
      .dump();
}

// An error means a robot callback that cannot be used, an empty optional means a frame that needs
// no delivery, and a value is ready to deliver. The caller acknowledges the first with 500 and the
// second with 200, so moving a case from one to the other changes what the platform is told.
core::Result<std::optional<relay::RemoteIncomingMessage>> parse_dingtalk_callback(const DingtalkStreamFrame& frame) {
  using None = std::optional<relay::RemoteIncomingMessage>;
  if (!is_dingtalk_callback_frame(frame.type) || dingtalk_frame_header(frame, "topic") != kDingtalkRobotTopic)
    return None{};
  core::Json value = frame.data;
  // The payload may be JSON text inside a string or JSON already in place; both end up in the same
  // value. A blank string becomes null, which the object test below turns into an error.
  if (frame.data.is_string()) {
    const std::string& text = frame.data.as_string();
    if (core::is_blank(text)) {
      value = core::Json();
    } else {
      auto parsed = core::parse_json(text);
      if (!parsed) return core::fail(fmt::format("解析钉钉回调 data 失败：{}", relay::truncate_preview_text(text, 180)));
      value = std::move(*parsed);
    }
  }
  // Null, numbers and truth values are no message; the record reader refuses them.
  auto data = value.is_object() ? core::from_json<IncomingMessageData>(value)
                                : core::Result<IncomingMessageData>(core::fail("not an object"));
  if (!data)
    return core::fail(fmt::format("解析钉钉消息事件失败：{}", relay::truncate_preview_text(frame.data.dump(), 180)));
  relay::RemoteIncomingMessage out;
  // Unlike dingtalk_frame_header, this keeps a missing header apart from a blank one, which the
  // choice of id below depends on.
  auto header_if_present = [&](const char* name) -> std::optional<std::string> {
    auto it = frame.headers.find(name);
    if (it == frame.headers.end()) return std::nullopt;
    return it->second;
  };
  // The body's msgId comes first, then the eventId header, then messageId. A later source is used
  // only when the earlier one is absent: a msgId of blanks is not replaced and ends as the
  // missing-id error.
  std::optional<std::string> id = data->msgId;
  if (!id) id = header_if_present("eventId");
  if (!id) id = header_if_present("messageId");
  out.message_id = trimmed(id);
  if (out.message_id.empty()) return core::fail("缺少 msgId");
  out.chat_id = trimmed(data->conversationId);
  if (out.chat_id.empty()) return core::fail("缺少 conversationId");
  // Lowercased so that Text and text take the same branch below.
  out.message_type = core::ascii_lower(trimmed(data->msgtype));
  if (out.message_type.empty()) out.message_type = "unknown";
  if (out.message_type == "text") {
    out.text = data->text ? trimmed(data->text->content) : std::string();
    // Text with no content is no error: it is acknowledged like a frame of another kind and not
    // delivered.
    if (out.text.empty()) return None{};
  } else {
    // Other types are delivered as a placeholder naming the type, such as 收到一条 picture 消息 for
    // picture; their content is not read.
    out.text = fmt::format("收到一条 {} 消息", out.message_type);
  }
  // The webhook is the only way to answer, so a message without one is refused rather than
  // delivered.
  out.reply_target = trimmed(data->sessionWebhook);
  if (out.reply_target.empty()) return core::fail("缺少 sessionWebhook");
  const std::string event_id = dingtalk_frame_header(frame, "eventId");
  // Falls back to the message id, which was tested above, so the event id is never empty.
  out.event_id = event_id.empty() ? out.message_id : event_id;
  out.sender_id = trimmed(data->senderStaffId);
  // May stay empty when neither sender field is filled; a message is not refused for that.
  if (out.sender_id.empty()) out.sender_id = trimmed(data->senderId);
  // A missing, zero or negative time leaves created_at at its default instead of setting a date at
  // or before the epoch.
  if (data->createAt && *data->createAt > 0)
    out.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(*data->createAt));
  return std::optional(std::move(out));
}

// ---- reconnect delay -----------------------------------------------------------------------

std::chrono::milliseconds reconnect_backoff_delay(std::uint32_t counter) {
  // Doubles from 2 s at counter 0 to 32 s at counter 4 and stays at 60 s from 5 on, which also
  // keeps the shift small for large counters. Up to 999 ms of chance is added so that links lost
  // together do not all return together: counter 1 waits between 4000 and 4999 ms.
  const std::int64_t secs = counter >= 5 ? 60 : std::min<std::int64_t>(std::int64_t{1} << (counter + 1), 60);
  return std::chrono::seconds(secs) + std::chrono::milliseconds(core::random().uniform(0, 999));
}

// ---- session-webhook replies ---------------------------------------------------------------

core::Status check_dingtalk_webhook_url(std::string_view url, std::string_view base_url) {
  // Must stay first: the host tests below use the parsed URL without looking again whether parsing
  // succeeded.
  if (auto bad = check_peer_url(url, "https", base_url, "钉钉会话 Webhook "); !bad) return bad;
  auto u = net::parse_url(url);
  auto base = net::parse_url(base_url);
  // A loopback webhook passes here only when the configured base is loopback too, as with a local
  // fake platform.
  if (is_loopback_base(base_url) && is_loopback_base(url)) return {};
  // Accepts the base URL's host, the listed webhook domains and names below either; a base that
  // does not parse leaves just the list.
  const bool known = (base && host_in_domain(u->host, base->host)) ||
                     std::any_of(dingtalk_webhook_domains().begin(), dingtalk_webhook_domains().end(),
                                 [&](const std::string& d) { return host_in_domain(u->host, d); });
  if (!known) return core::fail(fmt::format("钉钉会话 Webhook 地址不允许访问: {}", relay::redact_urls(url)));
  return {};
}

std::string dingtalk_webhook_error_text(const core::Json& body) {
  if (!body.is_object()) return "未知错误";
  // The first key that is present decides. With {"errmsg": "", "message": "x"} the result is the
  // unknown-error text, since a blank or non-string value ends the search.
  for (const char* key : {"errmsg", "message", "msg"}) {
    const core::Json* v = body.find(key);
    if (!v) continue;
    if (v->is_string() && !core::is_blank(v->as_string())) return std::string(core::trim(v->as_string()));
    return "未知错误";
  }
  return "未知错误";
}

core::Status post_dingtalk_webhook_reply(const std::string& base_url, const std::string& webhook, const std::string& text,
                                         const core::CancelToken& cancel) {
  // The webhook address arrived inside a message, so it is checked on every post, before the
  // client is made or the text sent.
  if (auto bad = check_dingtalk_webhook_url(webhook, base_url); !bad) return bad;
  ZV_TRY(client, platform_http_client(20, base_url));
  net::HttpRequest req;
  req.method = "POST";
  req.url = webhook;
  req.headers = {{"Accept", "*/*"}, {"Content-Type", "application/json"}};
  req.body = core::Json::object({{"msgtype", "text"},
                                 {"text", core::Json::object({{"content", relay::prepare_reply_text(text)}})}})
                 .dump();
  req.max_body = 1024 * 1024;
  auto resp = client->send(req, cancel);
  // The webhook's query is its credential: never shown.
  if (!resp) {
    const core::Error why = relay::redact_urls(resp.error());
    if (why.is_too_large()) return core::with_context(why, "读取钉钉会话 Webhook 响应失败: {}");
    return core::with_context(why, "调用钉钉会话 Webhook 失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("钉钉会话 Webhook HTTP {}：{}", resp->status, relay::truncate_preview_text(resp->body, 180)));
  auto body = core::parse_json(resp->body);
  // After a successful HTTP status, a body that is empty, not JSON or not an object counts as
  // delivered.
  if (!body || !body->is_object()) return {};
  const core::Json* code = body->find("errcode");
  // Read only when errcode is absent; an errcode of an unusable type is not replaced by code.
  if (!code) code = body->find("code");
  std::optional<std::string> usable;
  // Strings and integers are brought to one text form, so 0 and "0" compare alike. Null, blank
  // strings, truth values and fractions give no usable code and leave the decision to the success
  // field.
  if (code && code->is_string() && !core::is_blank(code->as_string())) usable = std::string(core::trim(code->as_string()));
  else if (code && code->type() == core::Json::Type::Int) usable = std::to_string(code->as_int());
  else if (code && code->type() == core::Json::Type::UInt) usable = std::to_string(code->as_uint());
  if (usable) {
    // An errcode of 0 ends here as sent; 40035 with errmsg "bad" becomes an error ending in "40035
    // bad".
    if (*usable == "0" || core::ascii_iequals(*usable, "ok") || core::ascii_iequals(*usable, "success")) return {};
    return core::fail(fmt::format("钉钉会话 Webhook 返回错误：{} {}", *usable, dingtalk_webhook_error_text(*body)));
  }
  const core::Json* success = body->find("success");
  // Only an explicit false is a failure; a body with neither a usable code nor a success field
  // counts as sent.
  if (success && success->is_bool() && !success->as_bool())
    return core::fail(fmt::format("钉钉会话 Webhook 返回错误：success=false {}", dingtalk_webhook_error_text(*body)));
  return {};
}

core::Status send_dingtalk_reply_with_retry(const std::string& base_url, const std::string& webhook,
                                            const std::string& text, const core::CancelToken& cancel) {
  // Whatever the first failure was, one more attempt follows without a pause, under the same
  // cancel token. If that fails too, the error carries both messages, so the first cause is not
  // lost.
  auto first = post_dingtalk_webhook_reply(base_url, webhook, text, cancel);
  if (first) return first;
  auto second = post_dingtalk_webhook_reply(base_url, webhook, text, cancel);
  if (second) return second;
  return core::with_context(second.error(), "{}；重试仍失败：{}", first.error().message);
}

}  // namespace connectors
