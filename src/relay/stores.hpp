#pragma once
// The relay's files in the settings folder: remote_chat.toml (the platform-wide bots),
// remote_chat_bindings.toml (one bot per role, first built from remote_chat.toml) and the
// conversation stores of each relay. Every load-change-save of a file holds that file's mutex.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace relay {

// Who may talk to a bot: the platform user ids listed, and what the others get ("ignore", the
// default, or "chat": answers in chat mode without tools).
struct SenderPolicy {
  std::vector<std::string> allowed_senders;
  std::optional<std::string> other_senders;
  // Agent mode over the relay needs this opt-in on top of the approval policy.
  std::optional<bool> remote_agent;
  // "read_only" (the default) or "approve_all": how an agent turn's tools are held.
  std::optional<std::string> tool_policy;
};

#define ZV_RELAY_SENDER_FIELDS                \
  std::vector<std::string> allowed_senders;   \
  std::optional<std::string> other_senders;   \
  std::optional<bool> remote_agent;           \
  std::optional<std::string> tool_policy;

template <class T>
SenderPolicy policy_of(const T& t) {
  return SenderPolicy{t.allowed_senders, t.other_senders, t.remote_agent, t.tool_policy};
}

struct AppSectionConfig {  // feishu_websocket and dingtalk_stream
  std::string app_id;
  std::string encrypted_app_secret;
  std::string open_base_url;
  std::string relay_mode = "agent";
  std::optional<std::string> character_id;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_connected_at;
  ZV_RELAY_SENDER_FIELDS
  static const core::RecordDesc& record();
};

struct WechatSectionConfig {
  std::string encrypted_bot_token;
  std::string bot_id;
  std::string user_id;
  std::string base_url;
  std::string relay_mode = "agent";
  std::optional<std::string> character_id;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_connected_at;
  ZV_RELAY_SENDER_FIELDS
  static const core::RecordDesc& record();
};

struct RemoteChatStore {
  std::optional<AppSectionConfig> feishu_websocket;
  std::optional<AppSectionConfig> dingtalk_stream;
  std::optional<WechatSectionConfig> wechat_ilink;
  static const core::RecordDesc& record();
};

struct RemoteCharacterBinding {
  std::string character_id;
  std::string platform;
  std::string relay_mode = "agent";
  std::optional<std::string> app_id;
  std::optional<std::string> encrypted_app_secret;
  std::optional<std::string> open_base_url;
  std::optional<std::string> encrypted_bot_token;
  std::optional<std::string> bot_id;
  std::optional<std::string> wechat_user_id;
  std::optional<std::string> wechat_base_url;
  std::optional<std::string> custom_workspace_dir;
  std::optional<std::string> updated_at;
  std::optional<std::string> last_connected_at;
  ZV_RELAY_SENDER_FIELDS
  static const core::RecordDesc& record();
};
using BindingMap = std::map<std::string, RemoteCharacterBinding>;

std::filesystem::path remote_chat_config_path();
std::filesystem::path remote_binding_store_path();

core::Result<RemoteChatStore> load_remote_chat_config();
core::Status save_remote_chat_config(const RemoteChatStore& store);
// Load, change, save under the file's mutex; `change` returning an error saves nothing.
core::Status update_remote_chat_config(const std::function<core::Status(RemoteChatStore&)>& change);

core::Result<BindingMap> load_remote_bindings();  // migrates from remote_chat.toml on first use
core::Status save_remote_bindings(const BindingMap& map);
core::Result<std::optional<RemoteCharacterBinding>> find_remote_binding(std::string_view role_id);
core::Status upsert_remote_binding(const RemoteCharacterBinding& binding);
core::Status delete_remote_binding(std::string_view role_id);
// Sets last_connected_at and nothing else, on the binding as it is in the file now.
core::Status touch_binding_connected(std::string_view role_id, std::string_view when);
core::Status update_remote_bindings(const std::function<core::Status(BindingMap&)>& change);

std::string default_remote_workspace_dir(std::string_view role_id);
std::string resolve_remote_workspace_dir(std::string_view role_id, const std::optional<std::string>& custom);
// A folder a user may give a role's relay: existing, canonical, and none of /, $HOME, the data
// folder or a system root. The canonical path.
core::Result<std::string> check_workspace_dir(std::string_view dir);

bool is_binding_configured(const RemoteCharacterBinding& b);

// ---- conversation stores -------------------------------------------------------------------

struct HistoryEntry {
  std::string role;
  std::string content;
  static const core::RecordDesc& record();
};

// A reply owed to a message id. With no assistant_reply yet it is a message taken for a turn that
// has not been answered: written before the model is called, so a relay that dies in the turn
// runs it again at its next start (`taken_runs` counts the runs begun) rather than losing it.
struct PendingRemoteReply {
  std::string chat_id;
  std::string user_text;
  std::string assistant_reply;
  std::optional<std::string> session_id;
  bool local_failed = false;
  std::optional<std::string> event_id;
  std::optional<std::string> updated_at;
  std::uint32_t taken_runs = 0;
  // What a taken message needs to be answered without being pushed again: who wrote it and the
  // platform's reply target (a session webhook or context token, so kept encrypted).
  std::optional<std::string> sender_id;
  std::optional<std::string> encrypted_reply_target;
  static const core::RecordDesc& record();
};
// Taken for a turn, not answered yet.
bool is_taken_not_answered(const PendingRemoteReply& p);

struct RemoteConversationContext {
  std::deque<std::string> seen_message_order;
  std::set<std::string> seen_message_ids;
  std::map<std::string, std::vector<HistoryEntry>> histories;
  std::map<std::string, std::string> session_ids;
  std::map<std::string, PendingRemoteReply> pending_replies;
};

inline constexpr std::size_t kMaxSeenIds = 4000;
inline constexpr std::size_t kMaxPendingReplies = 200;

std::filesystem::path character_conversation_store_path(std::string_view role_key, std::string_view platform);
// Beside the store: what was handled since its last save.
std::filesystem::path conversation_journal_path(std::string_view role_key, std::string_view platform);
std::filesystem::path platform_conversation_store_path(std::string_view platform);
std::filesystem::path legacy_conversation_store_path();

// With the journal of the role key's store replayed on top.
RemoteConversationContext load_character_conversation_store(std::string_view role_key, std::string_view platform);
RemoteConversationContext load_conversation_store(std::string_view platform);
// Empties the store's journal once the store is written.
core::Status save_conversation_store(const RemoteConversationContext& ctx, std::string_view relay_mode,
                                     std::string_view role_key, std::string_view platform);
// What handling one message changed: the ids it marked seen, and the chats and pending replies it
// touched, each to be written as it stands now.
struct ConversationChange {
  std::vector<std::string> seen;
  std::set<std::string> chats;
  std::set<std::string> pending;
  bool empty() const { return seen.empty() && chats.empty() && pending.empty(); }
};
// Each handled message appends its change to the store's journal before the next is taken, so a
// relay that dies in the middle of an intake still knows what it answered; the worker syncs the
// journal once per intake and saves the store whole only when the journal has grown (or a chat was
// reset, or the run ends). The bytes appended.
core::Result<std::size_t> append_conversation_journal(const RemoteConversationContext& ctx, const ConversationChange& change,
                                                      std::string_view role_key, std::string_view platform);
// Plays the journal's lines over `ctx` in the order written; a line the process did not finish
// (the last one, after a crash) is skipped.
void replay_conversation_journal(RemoteConversationContext& ctx, const std::filesystem::path& path);
// Puts what the journal holds on the disk (no journal: nothing to do).
core::Status sync_conversation_journal(std::string_view role_key, std::string_view platform);

void compact_conversation_history(std::vector<HistoryEntry>& history);
void remember_seen_message_id(RemoteConversationContext& ctx, std::string_view id);
// Keeps at most 200 pending replies, none older than 24 h: the oldest go first.
void prune_pending_replies(RemoteConversationContext& ctx);

}  // namespace relay
