/*
 * Speaks the iLink HTTP interface: it builds the requests, judges the answers and turns them into
 * relay types. An answer can fail in transport, by HTTP status, by JSON shape or by a code inside
 * a successful reply, and the calls below turn these into errors whose quoted text is redacted and
 * shortened. Polled messages go through convert_wechat_message, whose images are later fetched and
 * decrypted by download_wechat_image. Replies go out between typing on and typing off, with one
 * retry. No state is kept here: the poll cursor, the client id and the token come from the caller.
 */
#include "connectors/wechat_api.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <arpa/inet.h>

#include "connectors/env.hpp"
#include "connectors/peer.hpp"
#include "connectors/wechat_crypto.hpp"
#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "net/url.hpp"
#include "relay/platform.hpp"
#include "relay/text.hpp"

namespace connectors {

// Every field in these records is opt, so code that reads one has to deal with its absence;
// convert_wechat_message, for example, drops a message without a message_id.
ZV_RECORD(WechatCdnMedia,
          opt("encrypt_query_param", &Self::encrypt_query_param),
          opt("aes_key", &Self::aes_key),
          opt("encrypt_type", &Self::encrypt_type))
ZV_RECORD(WechatImageItem, opt("media", &Self::media), opt("aeskey", &Self::aeskey), opt("url", &Self::url))
ZV_RECORD(WechatTextItem, opt("text", &Self::text))
ZV_RECORD(WechatMessageItem,
          opt("type", &Self::type),
          opt("text_item", &Self::text_item),
          opt("image_item", &Self::image_item))
ZV_RECORD(WechatIncomingMessage,
          opt("message_id", &Self::message_id),
          opt("from_user_id", &Self::from_user_id),
          opt("to_user_id", &Self::to_user_id),
          opt("message_type", &Self::message_type),
          opt("session_id", &Self::session_id),
          opt("item_list", &Self::item_list),
          opt("context_token", &Self::context_token),
          opt("create_time_ms", &Self::create_time_ms))
ZV_RECORD(WechatGetUpdatesResponse,
          opt("ret", &Self::ret),
          opt("errcode", &Self::errcode),
          opt("errmsg", &Self::errmsg),
          opt("msgs", &Self::msgs),
          opt("get_updates_buf", &Self::get_updates_buf))
ZV_RECORD(WechatQrcodeStatusResponse,
          opt("status", &Self::status),
          opt("bot_token", &Self::bot_token),
          opt("ilink_bot_id", &Self::ilink_bot_id),
          opt("ilink_user_id", &Self::ilink_user_id),
          opt("baseurl", &Self::baseurl))

namespace {

// The answer to a QR-code request: qrcode_img_content becomes the URL to show, qrcode the ticket
// that later status polls send back.
struct QrcodeResponse {
  std::optional<std::string> qrcode;
  std::optional<std::string> qrcode_img_content;
  static const core::RecordDesc& record();
};
ZV_RECORD(QrcodeResponse, opt("qrcode", &Self::qrcode), opt("qrcode_img_content", &Self::qrcode_img_content))

constexpr std::size_t kSmallBody = 1u << 20;

// Redacts before it cuts. The other way round, a secret split by the cut would no longer match and
// its first part would stay in the text.
std::string preview(std::string_view body, std::size_t limit, const std::vector<std::string>& secrets) {
  return relay::truncate_preview_text(core::redact_secrets(body, secrets), limit);
}

core::Json base_info() { return core::Json::object({{"channel_version", "1.0.0"}}); }

// Refuses JSON that is not an object before the record is read. With every field optional, the
// callers still have to check the fields they need.
template <class T>
core::Result<T> read_object(std::string_view body) {
  auto v = core::parse_json(body);
  if (!v || !v->is_object()) return core::fail("not an object");
  return core::from_json<T>(*v);
}

}  // namespace

// ---- conventions ----------------------------------------------------------------------------

std::string random_wechat_uin() {
  // The decimal digits are encoded, not the four raw bytes: 12 goes in as the two characters "12".
  const auto n = core::random().uniform(0, 0xFFFFFFFFull);
  return core::base64_encode(std::to_string(n));
}

// Joins the time in milliseconds and 32 random bits, so ids made in the same millisecond still
// differ. After the prefix, time 1700000000000 and random 42 give "1700000000000-0000002a". A
// caller that repeats a send has to reuse the id instead of making another.
std::string new_client_message_id() {
  const auto since = core::clock().now().time_since_epoch();
  // A clock set before 1970 would give a negative count; it is held at 0.
  const auto ms = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0);
  return fmt::format("zelvik:{}-{:08x}", ms, core::random().uniform(0, 0xFFFFFFFFull));
}

// Takes the body by value because base_info is added to it, so the body has to be an object. The
// base URL and path are joined as they are: the base must not end in a slash and the path must
// start with one.
net::HttpRequest ilink_request(std::string_view base_url, std::string_view path, std::string_view bot_token,
                               core::Json body) {
  body.set("base_info", base_info());
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(base_url) + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"AuthorizationType", "ilink_bot_token"},
                 {"Authorization", fmt::format("Bearer {}", bot_token)},
                 {"X-WECHAT-UIN", random_wechat_uin()}};
  req.body = body.dump();
  // The limit of 1 MiB suits short answers; wechat_get_updates replaces it for its larger ones.
  req.max_body = kSmallBody;
  return req;
}

// Gives 4, 8, 16 and 32 s for failures 1 to 4 and 60 s from the fifth on, plus up to a second of
// jitter. WechatLink adds its own 500 ms on top.
std::chrono::milliseconds wechat_backoff_delay(std::uint32_t failure_count) {
  using namespace std::chrono;
  // Zero is handled first because the subtraction is unsigned: 0 - 1 would wrap and turn into the
  // longest delay. The cap of 4 also keeps the shift below small however long the failures last.
  const std::uint32_t doublings = failure_count == 0 ? 0 : std::min<std::uint32_t>(failure_count - 1, 4);
  // Four doublings make 64 s, which the second bound brings down to 60 s.
  const auto base = std::min(milliseconds(4000) * (1u << doublings), milliseconds(60000));
  // The random part keeps several clients that failed together from all coming back at the same
  // moment.
  return base + milliseconds(core::random().uniform(0, 1000));
}

// Finds the errors that arrive inside an HTTP success. Only a nonzero number in ret or errcode
// counts; an absent, zero or non-numeric code passes. If both are set, both are listed, as in
// "ret=-1，errcode=-14".
core::Status check_ilink_answer(std::string_view what, std::string_view body, const std::vector<std::string>& secrets) {
  auto v = core::parse_json(body);
  // A body that is not a JSON object passes here, so callers that need a shape have to check it
  // themselves.
  if (!v || !v->is_object()) return {};
  std::string codes;
  bool expired = false;
  for (const char* name : {"ret", "errcode"}) {
    const core::Json* c = v->find(name);
    if (!c || !c->is_number() || c->as_double() == 0) continue;
    // -14 in either field marks the session as expired. WechatLink's poll turns that kind into
    // kGiveUp, which ends the link instead of backing off and trying again.
    expired = expired || (c->is_integer() && c->as_int() == -14);
    codes += fmt::format("{}{}={}", codes.empty() ? "" : "，", name, c->dump());
  }
  if (codes.empty()) return {};
  const core::Json* msg = v->find("errmsg");
  std::string why = msg && msg->is_string() ? std::string(core::trim(msg->as_string())) : std::string();
  // The server's text is foreign input, so it is redacted and shortened like a quoted body.
  why = why.empty() ? std::string("未知错误") : preview(why, 180, secrets);
  return core::fail(fmt::format("{}返回错误：{}，{}", what, codes, why), expired ? core::ErrorKind::session_expired : core::ErrorKind::none);
}

// ---- long poll ------------------------------------------------------------------------------

core::Result<WechatGetUpdatesResponse> parse_wechat_updates(std::string_view body) {
  return read_object<WechatGetUpdatesResponse>(body);
}

// Turns one polled message into the relay's form, or gives nothing when it cannot be answered or
// has no content. Images are only listed here; the caller downloads them.
std::optional<WechatConverted> convert_wechat_message(const WechatIncomingMessage& m) {
  // Type 2 is what send_wechat_text puts on its own messages, so taking it in could make the bot
  // answer itself. Without an id there is nothing to fill event_id with.
  if (m.message_type == 2 || !m.message_id) return std::nullopt;
  const std::string context = trimmed(m.context_token);
  // The context token becomes reply_target and goes back with the answer, so a message without one
  // is dropped.
  if (context.empty()) return std::nullopt;
  static constexpr const char* kKinds[] = {"text", "image", "voice", "file", "video"};
  static constexpr const char* kStandIns[] = {nullptr, "收到一条图片消息", "收到一条语音消息", "收到一个文件", "收到一条视频消息"};
  WechatConverted out;
  std::string kind = "unknown", text;
  for (const auto& item : m.item_list.value_or(std::vector<WechatMessageItem>{})) {
    // Guards both table lookups: only types 1 to 5 become indexes 0 to 4. Other items are skipped,
    // not the whole message.
    if (!item.type || *item.type < 1 || *item.type > 5) continue;
    const auto t = static_cast<std::size_t>(*item.type - 1);
    // The last known item decides the kind: a text followed by an image gives "image", even though
    // the text is kept.
    kind = kKinds[t];
    if (t == 0) {
      const std::string piece = item.text_item ? trimmed(item.text_item->text) : std::string();
      if (piece.empty()) continue;
      if (!text.empty()) text += "\n";
      text += piece;
      continue;
    }
    // Images beyond the limit are left out, while the message itself still goes through.
    if (t == 1 && item.image_item && out.images.size() < kWechatMaxImagesPerMessage) out.images.push_back(*item.image_item);
    if (text.empty()) text = kStandIns[t];
  }
  if (text.empty()) return std::nullopt;
  auto& r = out.message;
  r.event_id = std::to_string(*m.message_id);
  r.message_id = r.event_id;
  // The sender's id serves as the chat id too, and send_reply later uses it as the recipient.
  r.chat_id = trimmed(m.from_user_id);
  r.sender_id = r.chat_id;
  r.message_type = kind;
  r.text = std::move(text);
  r.reply_target = context;
  // An absent, zero or negative time leaves created_at at its default.
  if (m.create_time_ms && *m.create_time_ms > 0)
    r.created_at = std::chrono::system_clock::time_point(std::chrono::milliseconds(*m.create_time_ms));
  return out;
}

// Sends the cursor from the last answer and returns the parsed batch. It does not advance the
// cursor; the caller stores the new get_updates_buf.
core::Result<WechatGetUpdatesResponse> wechat_get_updates(std::string_view base_url, std::string_view bot_token,
                                                          std::string_view cursor, const core::CancelToken& cancel) {
  ZV_TRY(client, platform_http_client(50, base_url));
  auto req = ilink_request(base_url, "/ilink/bot/getupdates", bot_token,
                           core::Json::object({{"get_updates_buf", std::string(cursor)}}));
  req.max_body = kWechatUpdatesMaxBody;
  auto resp = client->send(req, cancel);
  const std::vector<std::string> secrets{std::string(bot_token)};
  // WechatLink's poll asks is_timeout() of the error returned here, as a poll that ran out of time
  // is normal, so redaction and added context have to keep the error's kind.
  if (!resp) {
    const core::Error why = core::redact_secrets(resp.error(), secrets);
    if (why.is_too_large()) return core::with_context(why, "读取微信长轮询响应失败: {}");
    return core::with_context(why, "微信长轮询失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("微信长轮询接口 HTTP {}：{}", resp->status, preview(resp->body, 180, secrets)));
  auto body = parse_wechat_updates(resp->body);
  if (!body) return core::fail(fmt::format("微信长轮询响应解析失败：{}", preview(resp->body, 180, secrets)));
  // Comes after the parse, since this check lets a body that is not an object pass. An expired
  // session leaves the function here.
  ZV_CHECK(check_ilink_answer("微信长轮询", resp->body, secrets));
  return body;
}

// ---- sending --------------------------------------------------------------------------------

core::Status send_wechat_text(const WechatTextSendRequest& req, const std::string& client_id,
                              const core::CancelToken& cancel) {
  ZV_TRY(client, platform_http_client(20, req.base_url));
  // Item type 1 is text, the same number convert_wechat_message maps to "text".
  core::Json item = core::Json::object(
      {{"type", 1}, {"text_item", core::Json::object({{"text", relay::prepare_reply_text(req.text)}})}});
  // client_id is what lets the platform recognise a repeated send, and context_token ties the
  // reply to the message it answers.
  core::Json msg = core::Json::object({{"from_user_id", ""},
                                       {"to_user_id", req.to_user_id},
                                       {"client_id", client_id},
                                       {"message_type", 2},
                                       {"message_state", 2},
                                       {"context_token", req.context_token},
                                       {"item_list", core::Json(core::JsonArray{std::move(item)})}});
  auto http = ilink_request(req.base_url, "/ilink/bot/sendmessage", req.bot_token, core::Json::object({{"msg", std::move(msg)}}));
  auto resp = client->send(http, cancel);
  const std::vector<std::string> secrets{req.bot_token};
  if (!resp) return core::with_context(core::redact_secrets(resp.error(), secrets), "调用微信发送消息接口失败: {}");
  if (!ok_status(resp->status))
    return core::fail(fmt::format("微信发送消息接口 HTTP {}：{}", resp->status, preview(resp->body, 180, secrets)));
  // An HTTP success alone does not mean the message was accepted; the codes in the body decide.
  return check_ilink_answer("微信发送消息接口", resp->body, secrets);
}

// Takes two requests, one for a ticket and one that uses it. The ticket is not kept, so turning
// typing on and off asks for it twice. A result of success means a ticket was obtained, not that
// the state was shown.
core::Status send_wechat_typing(const WechatTextSendRequest& req, bool typing_on, const core::CancelToken& cancel) {
  ZV_TRY(client, platform_http_client(10, req.base_url));
  const std::vector<std::string> secrets{req.bot_token};
  auto config = ilink_request(req.base_url, "/ilink/bot/getconfig", req.bot_token,
                              core::Json::object({{"ilink_user_id", req.to_user_id}, {"context_token", req.context_token}}));
  auto resp = client->send(config, cancel);
  if (!resp) {
    const core::Error why = core::redact_secrets(resp.error(), secrets);
    if (why.is_too_large()) return core::with_context(why, "读取 getconfig 响应失败: {}");
    return core::with_context(why, "获取 typing_ticket 失败: {}");
  }
  auto body = core::parse_json(resp->body);
  if (!body) return core::fail(fmt::format("getconfig 响应解析失败：{}", preview(resp->body, 120, secrets)));
  // Runs before the ticket is looked for, so that a refusal is reported with the server's own
  // reason and not as a missing ticket.
  ZV_CHECK(check_ilink_answer("getconfig ", resp->body, secrets));
  const core::Json* ticket = body->is_object() ? body->find("typing_ticket") : nullptr;
  if (!ticket || !ticket->is_string() || core::is_blank(ticket->as_string())) return core::fail("getconfig 未返回 typing_ticket");
  auto typing = ilink_request(req.base_url, "/ilink/bot/sendtyping", req.bot_token,
                              core::Json::object({{"ilink_user_id", req.to_user_id},
                                                  {"typing_ticket", ticket->as_string()},
                                                  {"status", typing_on ? 1 : 2}}));
  (void)client->send(typing, cancel);  // the typing state is a courtesy: its outcome never fails a reply
  return {};
}

// Sends a reply with typing around it and tries once more on failure. One attempt makes up to five
// requests: two to turn typing on, one for the text and two to turn it off.
core::Status send_wechat_reply_with_typing(const WechatTextSendRequest& req, const std::string& client_id,
                                           const core::CancelToken& cancel) {
  auto attempt = [&] {
    (void)send_wechat_typing(req, true, cancel);
    // The result is held while typing is turned off, so the indicator is cleared after a failed
    // send too and only the text decides the outcome.
    auto r = send_wechat_text(req, client_id, cancel);
    (void)send_wechat_typing(req, false, cancel);
    return r;
  };
  auto first = attempt();
  // After a stop the first result is returned as it is, without a second attempt.
  if (first || cancel.cancelled()) return first;
  // Uses the same client_id: if the first send arrived and only its answer was lost, the platform
  // can drop the repeat.
  auto second = attempt();
  if (second) return second;
  return core::with_context(second.error(), "{}；重试仍失败：{}", first.error().message);
}

// ---- QR login -------------------------------------------------------------------------------

core::Result<relay::QrCode> request_wechat_qrcode(const std::string& base_url) {
  // Builds its request without ilink_request because there is no bot token before the login, which
  // is also why the previews below have no secrets to redact.
  ZV_TRY(client, platform_http_client(15, base_url));
  net::HttpRequest req;
  req.url = fmt::format("{}{}?bot_type=3", base_url, "/ilink/bot/get_bot_qrcode");
  req.max_body = kSmallBody;
  auto resp = client->send(req);
  if (!resp) {
    if (resp.error().is_too_large()) return core::with_context(resp.error(), "读取微信二维码响应失败: {}");
    return core::with_context(resp.error(), "请求微信登录二维码失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("微信二维码接口 HTTP {}：{}", resp->status, preview(resp->body, 180, {})));
  // Checked before the shape, so an error answer gives the server's reason and not a parse
  // failure.
  ZV_CHECK(check_ilink_answer("微信二维码接口", resp->body, {}));
  auto body = read_object<QrcodeResponse>(resp->body);
  if (!body) return core::fail(fmt::format("微信二维码响应解析失败：{}", preview(resp->body, 180, {})));
  relay::QrCode out{trimmed(body->qrcode_img_content), trimmed(body->qrcode)};
  // Both values are required: without the URL there is nothing to scan, and without the ticket the
  // scan cannot be followed.
  if (out.qrcode_url.empty()) return core::fail("微信未返回二维码图片 URL");
  if (out.qrcode_ticket.empty()) return core::fail("微信未返回二维码轮询令牌");
  return out;
}

core::Result<WechatQrcodeStatusResponse> poll_wechat_qrcode_status(const std::string& base_url, const std::string& ticket) {
  // Parsing the address first turns a malformed base into a clear error before a client is made.
  auto url = net::parse_url(base_url + "/ilink/bot/get_qrcode_status");
  if (!url) return core::fail("微信扫码状态接口 URL 格式无效");
  ZV_TRY(client, platform_http_client(40, base_url));
  net::HttpRequest req;
  // The ticket is encoded so that a character such as "&" in it cannot end the parameter early.
  req.url = url->serialize() + "?qrcode=" + net::form_encode(ticket);
  req.headers = {{"iLink-App-ClientVersion", "1"}};
  req.max_body = kSmallBody;
  auto resp = client->send(req);
  if (!resp) {
    if (resp.error().is_too_large()) return core::with_context(resp.error(), "读取微信扫码状态响应失败: {}");
    return core::with_context(resp.error(), "轮询微信扫码状态失败: {}");
  }
  if (!ok_status(resp->status))
    return core::fail(fmt::format("微信扫码状态接口 HTTP {}：{}", resp->status, preview(resp->body, 180, {})));
  ZV_CHECK(check_ilink_answer("微信扫码状态接口", resp->body, {}));
  auto body = read_object<WechatQrcodeStatusResponse>(resp->body);
  if (!body) {
    // A body of the wrong shape may still carry a token: never quote one.
    auto any = core::parse_json(resp->body);
    const bool has_token = any && any->is_object() && any->find("bot_token");
    return core::fail(fmt::format("微信扫码状态响应解析失败：{}", has_token ? std::string("(内容含 bot_token，已隐藏)")
                                                                             : preview(resp->body, 180, {})));
  }
  return body;
}

// Judges a base URL that the server, not the user, supplied. It has to pass the same check as a
// typed one and then the peer rules measured against the base in use; the cleaned form is
// returned.
core::Result<std::string> check_moved_wechat_base_url(std::string_view moved, std::string_view base_url) {
  ZV_TRY(valid, relay::row_of(relay::Platform::Wechat).check_base_url(std::string(moved)));
  ZV_CHECK(check_peer_url(*valid, "https", base_url, "微信 iLink "));
  // A host name is checked when it is resolved; an address written out is refused here already,
  // so a login never stores a base that no later call may reach.
  if (auto u = net::parse_url(*valid)) {
    std::string host = u->host;
    // A URL writes an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Only a buffer for inet_pton: an in6_addr has room for either address family, and just the
    // success of the parse is used.
    in6_addr any{};
    const bool literal = inet_pton(AF_INET, host.c_str(), &any) == 1 || inet_pton(AF_INET6, host.c_str(), &any) == 1;
    if (literal && !peer_filter_for(base_url)(host, 0))
      return core::fail(fmt::format("微信 iLink 地址不允许访问: {}", relay::redact_urls(*valid)));
  }
  return valid;
}

// Asks once for the state of the scan and returns the login only when it is confirmed. Any other
// status becomes an error that names it, so waiting for the user means calling again.
core::Result<relay::QrLogin> confirm_wechat_qrcode(const std::string& base_url, const std::string& ticket) {
  const std::string t(core::trim(ticket));
  if (t.empty()) return core::fail("二维码轮询令牌为空");
  ZV_TRY(st, poll_wechat_qrcode_status(base_url, t));
  std::string status = trimmed(st->status);
  if (status.empty()) status = "unknown";
  if (status != "confirmed")
    return core::fail(fmt::format("扫码尚未完成，当前状态：{}。请用微信扫描二维码后确认。", status));
  relay::QrLogin out;
  out.bot_token = trimmed(st->bot_token);
  // The token is the one field the login cannot do without; the bot and user ids may stay empty.
  if (out.bot_token.empty()) return core::fail("微信未返回 bot_token");
  out.bot_id = trimmed(st->ilink_bot_id);
  out.user_id = trimmed(st->ilink_user_id);
  out.base_url = base_url;
  // The server may move the account to another base. If that base is refused the whole login
  // fails; it does not fall back to the old one.
  if (const std::string given = trimmed(st->baseurl); !given.empty()) {
    ZV_TRY(moved, check_moved_wechat_base_url(given, base_url));
    out.base_url = *moved;
  }
  return out;
}

// ---- CDN ------------------------------------------------------------------------------------

core::Result<std::string> download_wechat_image(const WechatImageItem& item, const core::CancelToken& cancel) {
  if (!item.media) return core::fail("image_item 缺少 media");
  const auto& media = *item.media;
  if (!media.encrypt_query_param || media.encrypt_query_param->empty()) return core::fail("image_item 缺少 encrypt_query_param");
  // The key inside media goes before the one on the item, and an empty one counts as absent. The
  // pointer refers into `item`, so no key text is copied.
  const std::string* key_text = media.aes_key && !media.aes_key->empty() ? &*media.aes_key
                                : item.aeskey && !item.aeskey->empty()   ? &*item.aeskey
                                                                         : nullptr;
  if (!key_text) return core::fail("image_item 缺少 aes_key");
  // The key is parsed before the request, so a malformed one fails without a download.
  ZV_TRY(key, parse_wechat_aes_key(*key_text));
  const std::string base = connectors_env()->wechat_cdn_base;
  ZV_TRY(client, platform_http_client(60, base));
  net::HttpRequest req;
  req.url = fmt::format("{}/download?encrypted_query_param={}", base, net::percent_encode_component(*media.encrypt_query_param));
  // Leaves room for one AES block above the image limit, as padding can make the encrypted data
  // longer than the image.
  req.max_body = kWechatMediaMaxBytes + 16;
  auto resp = client->send(req, cancel);
  if (!resp) {
    if (resp.error().is_too_large()) return core::fail("CDN 读取响应体失败: 图片超过 50MB 限制");
    return core::with_context(resp.error(), "CDN 下载失败: {}");
  }
  if (!ok_status(resp->status)) return core::fail(fmt::format("CDN 下载 HTTP {}", resp->status));
  std::string data = std::move(resp->body);
  // Decrypts in the moved response body, which avoids a second buffer for a large image. On
  // failure the error is returned and the data is discarded.
  ZV_CHECK(wechat_aes_decrypt_in_place(data, *key));
  return data;
}

}  // namespace connectors
