#pragma once
// Images and files sent into the WeChat chat a relay turn is answering: encrypted with a fresh
// key, uploaded to the media CDN, then announced by a message. The chat's context is published
// under the running turn's id for the length of the turn; the agent tools wechat_send_image and
// wechat_send_file, offered only in a WeChat relay turn, reach it by that id and no other.
//
// Safe for concurrent access from any thread: the published chats are kept under one mutex.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tools.hpp"
#include "core/error.hpp"

namespace connectors {

struct WechatActiveContext {
  std::string bot_token;
  std::string base_url;
  std::string to_user_id;
  std::string context_token;
  std::optional<std::filesystem::path> workspace_dir;  // the relay's; files in it may be sent
};

// Keyed by the turn's id (agent::ToolExecutionContext::turn_id).
void set_wechat_active_context(const std::string& turn_id, WechatActiveContext ctx);
void clear_wechat_active_context(const std::string& turn_id);
std::optional<WechatActiveContext> find_wechat_active_context(const std::string& turn_id);

enum class WechatMediaKind { Image = 1, File = 3 };

// The success text ("图片已发送：{}", "文件已发送：{} ({} 字节)") or the failure's. The file is
// opened once (its folder and itself never through a link) and read from that descriptor.
core::Result<std::string> send_wechat_media(WechatMediaKind kind, const std::filesystem::path& path,
                                            const std::optional<std::string>& file_name, const WechatActiveContext& ctx);
// The same for bytes already read; `own_name` is the file's name, shown unless `file_name` is given.
core::Result<std::string> send_wechat_media_bytes(WechatMediaKind kind, std::string bytes, const std::string& own_name,
                                                  const std::optional<std::string>& file_name, const WechatActiveContext& ctx);

// "zelvik_{UTC time without - : T +}_{first 8 of md5}".
std::string wechat_file_key(std::string_view md5);

// The tools: arguments as the model wrote them, the running turn's id. Without a context published
// under that id: "当前没有活跃的微信远程对话上下文，无法发送媒体".
agent::ToolResult run_wechat_send_image_tool(std::string_view arguments, const std::string& turn_id);
agent::ToolResult run_wechat_send_file_tool(std::string_view arguments, const std::string& turn_id);

// Adds the two tools' rows to the agent's tool table (offered when the turn's source is
// "wechat_remote").
void register_wechat_tools();

}  // namespace connectors
