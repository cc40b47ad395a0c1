/*
 * Sends a local file into a WeChat conversation, as a picture or as a file. A relay turn publishes
 * its conversation under the turn's id in a map behind a mutex, and the agent tools find it there,
 * so they work only while that turn runs. A tool call passes the path rules, one read of the file
 * and then three requests: ask for an upload place, post the encrypted bytes to the CDN, and send
 * a message with the CDN's reference and the key. The first step that fails ends the call with its
 * text.
 */
#include "connectors/wechat_media.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "agent/tool.hpp"
#include "connectors/env.hpp"
#include "connectors/peer.hpp"
#include "connectors/wechat.hpp"
#include "connectors/wechat_api.hpp"
#include "connectors/wechat_crypto.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "file_manager/checked_dirs.hpp"
#include "net/url.hpp"
#include "relay/text.hpp"

namespace connectors {

namespace fs = std::filesystem;

namespace {

// Guards the map of `contexts()`. Both are made on first use, which the language makes safe
// between threads.
std::mutex& contexts_mutex() {
  static std::mutex m;
  return m;
}
// Conversations by turn id. The reference may be used only while `contexts_mutex()` is held.
std::map<std::string, WechatActiveContext>& contexts() {
  static std::map<std::string, WechatActiveContext> c;
  return c;
}

// Accepts tab, space and printable ASCII. Bytes from 0x80 up fail whether `char` is signed or not,
// being either negative or above 0x7e.
bool visible_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == ' ' || c == '\t' || (c > 0x20 && c < 0x7f); });
}

// UTC now as RFC 3339 with the fraction it needs, then without "-", ":", "T" and "+".
std::string compact_time() {
  using namespace std::chrono;
  const auto now = time_point_cast<nanoseconds>(core::clock().now());
  const auto secs = time_point_cast<seconds>(now);
  std::int64_t frac = (now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string s = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                              tm.tm_min, tm.tm_sec);
  // Drops groups of three zeros, so the fraction has 9, 6 or 3 digits: 120000000 ns gives ".120"
  // and 1500000 ns gives ".001500". A whole second gets no fraction at all.
  if (frac) {
    int digits = 9;
    while (digits > 3 && frac % 1000 == 0) {
      frac /= 1000;
      digits -= 3;
    }
    s += fmt::format(".{:0{}}", frac, digits);
  }
  return s + "0000";  // the "+00:00" offset without its "+" and ":"
}

// The file at `canonical` opened once: its folder without a link anywhere on the way, the file in
// it without following a link, and every check made on that descriptor, which is what is read. A
// link swapped in after the path was judged makes the open fail instead of sending what it points to.
core::Result<std::string> read_media_file(const fs::path& canonical) {
  const std::string shown = canonical.string();
  auto opened = file_manager::open_checked_dir(canonical.parent_path(), false);
  // A missing folder is told as a missing file; other refusals keep the text of the directory
  // check.
  if (!opened && !fs::exists(canonical.parent_path())) return core::fail(fmt::format("文件不存在：{}", shown));
  ZV_TRY(dir, std::move(opened));
  // Non-blocking: a FIFO put there must not hold the turn.
  const int fd = ::openat(dir->get(), canonical.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Copied at once, since the calls that build the message may change errno.
    const int err = errno;
    if (err == ENOENT) return core::fail(fmt::format("文件不存在：{}", shown));
    // With O_NOFOLLOW the open gives ELOOP when the last name is a link. The path was canonical
    // before, so the link must have come since.
    if (err == ELOOP) return core::fail(fmt::format("路径在检查后发生了变化（出现了符号链接）: {}", shown));
    return core::fail(fmt::format("读取文件失败：{}", std::strerror(err)));
  }
  const core::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(fmt::format("读取文件失败：{}", std::strerror(errno)));
  // A directory can be opened for reading, so it is refused here, with the text a read of it would
  // have given.
  if (S_ISDIR(st.st_mode)) return core::fail(fmt::format("读取文件失败：{}", std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return core::fail("读取文件失败：不是普通文件");
  // Refuses a large file before any of it is read; the loop below still keeps its own count.
  if (static_cast<std::uintmax_t>(st.st_size) > kWechatMediaMaxBytes) return core::fail("文件大小超过 50MB 限制");
  std::string bytes;
  char buf[1 << 16];
  // Read to one byte past the limit, whatever the size said: the file may grow meanwhile.
  while (bytes.size() <= kWechatMediaMaxBytes) {
    // The last read may carry the string past the limit by at most one buffer of 65536 bytes, and
    // the check after the loop then refuses it.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure; the loop tries again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(fmt::format("读取文件失败：{}", std::strerror(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // Judged by what was read and not by the reported size, so a file emptied after the check above
  // is caught too.
  if (bytes.empty()) return core::fail("文件为空，无法发送");
  if (bytes.size() > kWechatMediaMaxBytes) return core::fail("文件大小超过 50MB 限制");
  return bytes;
}

// Compares the paths as text, without touching the disk, so both must already be free of links.
// With root /a/b, /a/b/c gives "c" and is within, while /a/bc gives "../bc" and is not. The root
// itself gives "." and counts as within.
bool within(const fs::path& path, const fs::path& root) {
  auto r = root.lexically_normal();
  auto rel = path.lexically_relative(r);
  return !rel.empty() && *rel.begin() != "..";
}

// The file a tool may send: canonical, not in the data folder or a protected root, and in the
// relay's workspace or a root the directory policy allows.
core::Result<fs::path> tool_path(const std::string& raw, const WechatActiveContext& ctx) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(raw), ec);
  if (ec) return core::fail(fmt::format("文件不存在：{}", raw));
  // Comes before the workspace rule, so a workspace that contains the data folder does not open
  // it.
  if (auto data = fs::weakly_canonical(core::data_dir(), ec); !ec && within(canonical, data))
    return core::fail(fmt::format("不允许发送应用数据目录中的文件：{}", canonical.string()));
  // Kept and not returned yet: the workspace may still outweigh one kind of refusal.
  auto allowed = agent::check_tool_path_access(canonical);
  if (ctx.workspace_dir) {
    auto ws = fs::weakly_canonical(*ctx.workspace_dir, ec);
    // A protected root refuses even inside the workspace.
    if (!ec && within(canonical, ws) && (allowed || allowed.error().is_not_authorized())) return canonical;
  }
  ZV_CHECK(allowed);
  return canonical;
}

// Carries one tool call from its raw arguments to the sent message. Each failure becomes a failed
// tool result with its text, and nothing is uploaded unless all the checks have passed.
agent::ToolResult run_tool(WechatMediaKind kind, std::string_view arguments, const std::string& turn_id) {
  auto args = core::parse_json(arguments);
  if (!args) return agent::tool_result_failure(fmt::format("参数解析失败：{}", args.error().message));
  // Arguments may be valid JSON without being an object, so that is settled before the lookup.
  const core::Json* path = args->is_object() ? args->find("path") : nullptr;
  if (!path || !path->is_string()) return agent::tool_result_failure("缺少 path 参数");
  std::optional<std::string> name;
  if (kind == WechatMediaKind::File)
    if (const core::Json* n = args->find("file_name"); n && n->is_string()) name = n->as_string();
  // Only the running turn's own conversation: a turn without one sends nowhere.
  std::optional<WechatActiveContext> ctx;
  if (!turn_id.empty()) ctx = find_wechat_active_context(turn_id);
  if (!ctx) return agent::tool_result_failure("当前没有活跃的微信远程对话上下文，无法发送媒体");
  auto checked = tool_path(path->as_string(), *ctx);
  if (!checked) return agent::tool_result_failure(checked.error().message);
  // Opened once, where it was judged.
  auto bytes = read_media_file(*checked);
  if (!bytes) return agent::tool_result_failure(bytes.error().message);
  // The default name is that of the canonical file: for a link the user sees the name of its
  // target.
  auto sent = send_wechat_media_bytes(kind, std::move(*bytes), checked->filename().string(), name, *ctx);
  if (!sent) return agent::tool_result_failure(sent.error().message);
  agent::ToolResult r;
  r.output = *sent;
  r.success = true;
  return r;
}

}  // namespace

// Publishing again under the same key replaces the earlier conversation.
void set_wechat_active_context(const std::string& key, WechatActiveContext ctx) {
  std::lock_guard lock(contexts_mutex());
  contexts()[key] = std::move(ctx);
}

void clear_wechat_active_context(const std::string& key) {
  std::lock_guard lock(contexts_mutex());
  contexts().erase(key);
}

// Gives a copy, so a send that is under way keeps its conversation even if the turn is cleared
// meanwhile.
std::optional<WechatActiveContext> find_wechat_active_context(const std::string& key) {
  std::lock_guard lock(contexts_mutex());
  auto it = contexts().find(key);
  if (it == contexts().end()) return std::nullopt;
  return it->second;
}

// The time keeps two sends of the same content apart, and the first eight digits of the MD5 tie
// the key to the content: d41d8cd98f00... ends the key with "_d41d8cd9".
std::string wechat_file_key(std::string_view md5) {
  return fmt::format("zelvik_{}_{}", compact_time(), md5.substr(0, 8));
}

core::Result<std::string> send_wechat_media(WechatMediaKind kind, const fs::path& path,
                                            const std::optional<std::string>& file_name, const WechatActiveContext& ctx) {
  std::error_code ec;
  // Links are resolved here because `read_media_file` refuses them. The folder rules of
  // `tool_path` are not applied, so the caller answers for the choice of path.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return core::fail(fmt::format("文件不存在：{}", path.string()));
  ZV_TRY(bytes, read_media_file(canonical));
  // The default name comes from the path as given, so a link keeps its own name here.
  return send_wechat_media_bytes(kind, std::move(*bytes), path.filename().string(), file_name, ctx);
}

// Takes the bytes over, encrypts them under a fresh key and makes the three requests in order.
// Each request needs something from the step before: the upload needs the server's `upload_param`,
// and the message needs the reference from the CDN's response header.
core::Result<std::string> send_wechat_media_bytes(WechatMediaKind kind, std::string bytes, const std::string& own_name,
                                                  const std::optional<std::string>& file_name, const WechatActiveContext& ctx) {
  const bool image = kind == WechatMediaKind::Image;
  auto plain = std::optional<std::string>(std::move(bytes));
  // The MD5 and the raw size describe the plain bytes, so both are taken before those are let go.
  const std::string md5 = md5_hex(*plain);
  AesKey key{};
  core::random().fill(key);
  const std::string key_bytes(reinterpret_cast<const char*>(key.data()), key.size());
  // Pictures carry the Base64 of the 16 key bytes (24 characters), files the Base64 of their 32
  // hex digits (44 characters). `parse_wechat_aes_key` reads both forms.
  const std::string key_text = image ? core::base64_encode(key_bytes) : core::base64_encode(core::hex_lower(key_bytes));
  std::string cipher = wechat_aes_encrypt(*plain, key);
  const std::size_t raw_size = plain->size();
  // Gives the plain copy back before the network steps, so that a file near the limit is not held
  // twice while they run.
  plain->clear();
  plain->shrink_to_fit();
  std::string name = file_name.value_or(own_name);
  // The name goes into a JSON message, which has to be valid UTF-8, while file names on disk can
  // hold any bytes.
  if (!core::is_valid_utf8(name)) name = core::lossy_utf8(name);
  // "file" stands in only when no name was asked for and the file has none; a name given as empty
  // stays empty.
  const std::string display = !file_name && name.empty() ? std::string("file") : name;
  const std::string file_key = wechat_file_key(md5);
  const std::vector<std::string> secrets{ctx.bot_token};

  // 1. Where to upload.
  ZV_TRY(client, platform_http_client(15, ctx.base_url));
  // `rawsize` is the plain length and `filesize` the padded one: 1000 bytes are announced as 1000
  // and 1008. The key text must be the same one the message carries later.
  auto upload_req = ilink_request(ctx.base_url, "/ilink/bot/getuploadurl", ctx.bot_token,
                                  core::Json::object({{"filekey", file_key},
                                                      {"media_type", static_cast<int>(kind)},
                                                      {"to_user_id", ctx.to_user_id},
                                                      {"rawsize", raw_size},
                                                      {"rawfilemd5", md5},
                                                      {"filesize", cipher.size()},
                                                      {"aeskey", key_text},
                                                      {"no_need_thumb", true}}));
  auto up = client->send(upload_req);
  if (!up) return core::with_context(core::redact_secrets(up.error(), secrets), "获取上传地址失败: {}");
  // The token is struck out before the text is cut; the other way round, a cut through the token
  // would leave a piece that no longer matches.
  const std::string body_preview = relay::truncate_preview_text(core::redact_secrets(up->body, secrets), 180);
  if (!ok_status(up->status)) return core::fail(fmt::format("获取上传地址 HTTP {}：{}", up->status, body_preview));
  auto up_json = core::parse_json(up->body);
  if (!up_json) return core::fail(fmt::format("上传地址响应解析失败：{}", body_preview));
  // An answer with a good HTTP status can still report an iLink error in its body.
  ZV_CHECK(check_ilink_answer("获取上传地址", up->body, secrets));
  const core::Json* param = up_json->is_object() ? up_json->find("upload_param") : nullptr;
  if (!param || !param->is_string() || core::is_blank(param->as_string())) return core::fail("服务端未返回 upload_param");

  // 2. The ciphertext to the CDN.
  const std::string cdn = connectors_env()->wechat_cdn_base;
  ZV_TRY(cdn_client, platform_http_client(60, cdn));
  net::HttpRequest put;
  put.method = "POST";
  // Both values are encoded because characters such as "+", "&" or "=" would change the meaning of
  // the query.
  put.url = fmt::format("{}/upload?encrypted_query_param={}&filekey={}", cdn, net::percent_encode_component(param->as_string()),
                        net::percent_encode_component(file_key));
  put.headers = {{"Content-Type", "application/octet-stream"}};
  // The ciphertext is moved, not copied; its size was already announced in step 1.
  put.body = std::move(cipher);
  put.max_body = 1u << 20;
  auto stored = cdn_client->send(put);
  // Nothing is struck out here, since this request does not carry the bot token.
  if (!stored) return core::with_context(stored.error(), "CDN 上传失败: {}");
  if (!ok_status(stored->status)) return core::fail(fmt::format("CDN 上传 HTTP {}", stored->status));
  // This header is the only handle to the stored file. It is checked because it is copied into the
  // message as text.
  const std::string* download = stored->header("x-encrypted-param");
  if (!download || !visible_header_value(*download)) return core::fail("CDN 未返回 x-encrypted-param 响应头");

  // 3. The message that shows it.
  core::Json media = core::Json::object({{"encrypt_query_param", *download}, {"aes_key", key_text}, {"encrypt_type", 0}});
  // The item types match those the long poll reads: 2 is a picture. For a file, `len` is the plain
  // size, written as a string.
  core::Json item = image ? core::Json::object({{"type", 2}, {"image_item", core::Json::object({{"media", media}})}})
                          : core::Json::object({{"type", 4},
                                                {"file_item", core::Json::object({{"media", media},
                                                                                  {"file_name", display},
                                                                                  {"len", std::to_string(raw_size)}})}});
  // `context_token` ties the message to the conversation it answers, and message type 2 marks it
  // as the bot's own, which the long poll does not deliver back.
  core::Json msg = core::Json::object({{"from_user_id", ""},
                                       {"to_user_id", ctx.to_user_id},
                                       {"client_id", new_client_message_id()},
                                       {"message_type", 2},
                                       {"message_state", 2},
                                       {"context_token", ctx.context_token},
                                       {"item_list", core::Json(core::JsonArray{std::move(item)})}});
  ZV_TRY(msg_client, platform_http_client(20, ctx.base_url));
  auto sent = msg_client->send(ilink_request(ctx.base_url, "/ilink/bot/sendmessage", ctx.bot_token,
                                             core::Json::object({{"msg", std::move(msg)}})));
  const char* what = image ? "发送图片消息" : "发送文件消息";
  if (!sent) return core::with_context(core::redact_secrets(sent.error(), secrets), "{}失败: {}", what);
  if (!ok_status(sent->status))
    return core::fail(fmt::format("{} HTTP {}：{}", what, sent->status,
                                  relay::truncate_preview_text(core::redact_secrets(sent->body, secrets), 180)));
  ZV_CHECK(check_ilink_answer(what, sent->body, secrets));
  if (image) return fmt::format("图片已发送：{}", display);
  return fmt::format("文件已发送：{} ({} 字节)", display, raw_size);
}

agent::ToolResult run_wechat_send_image_tool(std::string_view arguments, const std::string& turn_id) {
  return run_tool(WechatMediaKind::Image, arguments, turn_id);
}

agent::ToolResult run_wechat_send_file_tool(std::string_view arguments, const std::string& turn_id) {
  return run_tool(WechatMediaKind::File, arguments, turn_id);
}

namespace {

// Keeps the tools out of turns from other sources, where no conversation is published and a call
// could only fail.
bool in_wechat_relay_turn(const agent::ToolOffer& offer) { return offer.source == "wechat_remote"; }

}  // namespace

void register_wechat_tools() {
  // Each `run` passes the turn id of the call's context, the same id under which `turn_started`
  // published the conversation; the model has no say in who receives the file.
  agent::add_tools({
      {.name = "wechat_send_image",
       .description = "向当前微信对话用户发送一张图片。图片必须是本地文件路径，支持 jpg/png/gif/webp 格式，大小不超过 50MB。",
       .schema = R"json({"properties":{"path":{"description":"要发送的图片的本地绝对路径","type":"string"}},"required":["path"],"type":"object"})json",
       .host = agent::ToolHost::Async,
       .run = [](const agent::ToolCall& c) { return run_wechat_send_image_tool(c.raw_arguments, c.ctx.turn_id); },
       .offered = in_wechat_relay_turn},
      {.name = "wechat_send_file",
       .description = "向当前微信对话用户发送一个文件。文件必须是本地文件路径，大小不超过 50MB。",
       .schema = R"json({"properties":{"file_name":{"description":"显示给用户的文件名（可选，默认使用原文件名）","type":"string"},"path":{"description":"要发送的文件的本地绝对路径","type":"string"}},"required":["path"],"type":"object"})json",
       .host = agent::ToolHost::Async,
       .run = [](const agent::ToolCall& c) { return run_wechat_send_file_tool(c.raw_arguments, c.ctx.turn_id); },
       .offered = in_wechat_relay_turn},
  });
}

// The conversation a relay turn answers is published under the turn's id while it runs.
void WechatConnector::turn_started(const relay::RelayRunContext& ctx, const relay::RemoteIncomingMessage& first,
                                   const std::string& turn_id) {
  // Filled by position, so the order must match the struct: the token, the base URL, the receiver,
  // the context token and the workspace. The receiver and the context token come from the turn's
  // first message.
  WechatActiveContext c{ctx.secret, ctx.base_url, first.chat_id, first.reply_target, std::nullopt};
  if (ctx.workspace_dir) c.workspace_dir = fs::path(*ctx.workspace_dir);
  set_wechat_active_context(turn_id, std::move(c));
}

// From here on the turn's id finds nothing, so a late tool call is refused, and the map no longer
// holds the token.
void WechatConnector::turn_ended(const std::string& turn_id) { clear_wechat_active_context(turn_id); }

}  // namespace connectors
