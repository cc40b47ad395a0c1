#include "relay/stores.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/toml.hpp"
#include "relay/text.hpp"

namespace fs = std::filesystem;

namespace relay {

#define ZV_RELAY_SENDER_ROWS                                              \
  opt("allowed_senders", &Self::allowed_senders, core::kOmitIfEmpty),     \
      opt("other_senders", &Self::other_senders, core::kOmitIfNone),      \
      opt("remote_agent", &Self::remote_agent, core::kOmitIfNone),        \
      opt("tool_policy", &Self::tool_policy, core::kOmitIfNone)

ZV_RECORD(AppSectionConfig,
          req("app_id", &Self::app_id),
          req("encrypted_app_secret", &Self::encrypted_app_secret),
          opt("open_base_url", &Self::open_base_url),
          opt("relay_mode", &Self::relay_mode),
          opt("character_id", &Self::character_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

ZV_RECORD(WechatSectionConfig,
          opt("encrypted_bot_token", &Self::encrypted_bot_token),
          opt("bot_id", &Self::bot_id),
          opt("user_id", &Self::user_id),
          opt("base_url", &Self::base_url),
          opt("relay_mode", &Self::relay_mode),
          opt("character_id", &Self::character_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

ZV_RECORD(RemoteChatStore,
          opt("feishu_websocket", &Self::feishu_websocket, core::kOmitIfNone),
          opt("dingtalk_stream", &Self::dingtalk_stream, core::kOmitIfNone),
          opt("wechat_ilink", &Self::wechat_ilink, core::kOmitIfNone))

ZV_RECORD(RemoteCharacterBinding,
          opt("character_id", &Self::character_id),
          opt("platform", &Self::platform),
          opt("relay_mode", &Self::relay_mode),
          opt("app_id", &Self::app_id, core::kOmitIfNone),
          opt("encrypted_app_secret", &Self::encrypted_app_secret, core::kOmitIfNone),
          opt("open_base_url", &Self::open_base_url, core::kOmitIfNone),
          opt("encrypted_bot_token", &Self::encrypted_bot_token, core::kOmitIfNone),
          opt("bot_id", &Self::bot_id, core::kOmitIfNone),
          opt("wechat_user_id", &Self::wechat_user_id, core::kOmitIfNone),
          opt("wechat_base_url", &Self::wechat_base_url, core::kOmitIfNone),
          opt("custom_workspace_dir", &Self::custom_workspace_dir, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("last_connected_at", &Self::last_connected_at, core::kOmitIfNone),
          ZV_RELAY_SENDER_ROWS)

ZV_RECORD(HistoryEntry, req("role", &Self::role), req("content", &Self::content))

ZV_RECORD(PendingRemoteReply,
          req("chat_id", &Self::chat_id),
          req("user_text", &Self::user_text),
          req("assistant_reply", &Self::assistant_reply),
          opt("session_id", &Self::session_id, core::kOmitIfNone),
          opt("local_failed", &Self::local_failed),
          opt("event_id", &Self::event_id, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone),
          opt("taken_runs", &Self::taken_runs),
          opt("sender_id", &Self::sender_id, core::kOmitIfNone),
          opt("encrypted_reply_target", &Self::encrypted_reply_target, core::kOmitIfNone))

bool is_taken_not_answered(const PendingRemoteReply& p) { return p.taken_runs > 0 && core::is_blank(p.assistant_reply); }

namespace {

struct BindingStoreFile {
  BindingMap bindings;
  static const core::RecordDesc& record();
};

struct ConversationSessionFile {
  std::optional<std::string> session_id;
  std::vector<HistoryEntry> history;
  std::optional<std::string> relay_mode;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

// One line of a store's journal: each chat and pending reply as it stood after the change.
struct JournalChat {
  std::vector<HistoryEntry> history;
  std::optional<std::string> session_id;
  static const core::RecordDesc& record();
};
struct JournalLine {
  std::vector<std::string> seen;
  std::map<std::string, JournalChat> chats;
  std::map<std::string, PendingRemoteReply> pending;
  std::vector<std::string> pending_gone;
  static const core::RecordDesc& record();
};

struct ConversationStoreFile {
  std::map<std::string, ConversationSessionFile> chats;
  std::vector<std::string> seen_message_ids;
  std::map<std::string, PendingRemoteReply> pending_replies;
  std::optional<std::string> updated_at;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(BindingStoreFile, opt("bindings", &Self::bindings))
ZV_RECORD(ConversationSessionFile,
          opt("session_id", &Self::session_id, core::kOmitIfNone),
          opt("history", &Self::history),
          opt("relay_mode", &Self::relay_mode, core::kOmitIfNone),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))
ZV_RECORD(JournalChat,
          opt("history", &Self::history, core::kOmitIfEmpty),
          opt("session_id", &Self::session_id, core::kOmitIfNone))
ZV_RECORD(JournalLine,
          opt("seen", &Self::seen, core::kOmitIfEmpty),
          opt("chats", &Self::chats, core::kOmitIfEmpty),
          opt("pending", &Self::pending, core::kOmitIfEmpty),
          opt("pending_gone", &Self::pending_gone, core::kOmitIfEmpty))
ZV_RECORD(ConversationStoreFile,
          opt("chats", &Self::chats),
          opt("seen_message_ids", &Self::seen_message_ids),
          opt("pending_replies", &Self::pending_replies),
          opt("updated_at", &Self::updated_at, core::kOmitIfNone))

namespace {

std::mutex& remote_chat_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& bindings_mutex() {
  static std::mutex m;
  return m;
}

template <class T>
core::Result<T> parse_toml_record(std::string_view text) {
  if (!core::is_valid_utf8(text)) return core::fail("stream did not contain valid UTF-8");
  ZV_TRY(doc, core::parse_toml(text));
  return core::from_json<T>(*doc);
}

template <class T>
core::Result<std::string> to_toml(const T& rec) {
  return core::write_toml(core::to_json(rec));
}

// The file's content: none when it does not exist; only "not found" counts as absent.
core::Result<std::optional<std::string>> read_if_present(const fs::path& p, std::string_view what) {
  auto bytes = core::read_store_file(p);
  if (!bytes) {
    core::Error e = bytes.error();
    e.message = fmt::format("读取 {} 失败: {}", what, core::path_display_string(p));
    return std::unexpected(e);
  }
  return *bytes;
}

// A file that no longer reads as its record is kept aside before it is written over.
template <class T>
core::Status write_over(const fs::path& path, std::string_view bytes) {
  if (auto cur = core::read_store_file(path); cur && *cur && !parse_toml_record<T>(**cur)) {
    ZV_CHECK(core::move_aside_broken(path));
  }
  return core::write_file_atomically(path, bytes);
}

core::Result<RemoteChatStore> load_remote_chat_config_locked() {
  ZV_TRY(text, read_if_present(remote_chat_config_path(), "remote_chat.toml"));
  if (!*text) return RemoteChatStore{};
  auto store = parse_toml_record<RemoteChatStore>(**text);
  if (!store) {
    core::Error e;
    e.message = "解析 remote_chat.toml 失败";
    e.cause = store.error().message;
    return std::unexpected(e);
  }
  return store;
}

core::Status save_remote_chat_config_locked(const RemoteChatStore& store) {
  ZV_TRY(text, to_toml(store));
  return write_over<RemoteChatStore>(remote_chat_config_path(), *text);
}

core::Status save_bindings_locked(const BindingMap& map) {
  ZV_TRY(text, to_toml(BindingStoreFile{map}));
  return write_over<BindingStoreFile>(remote_binding_store_path(), *text);
}

template <class S>
void migrate_app_section(BindingMap& map, const std::optional<S>& sec, const char* platform) {
  if (!sec || core::is_blank(sec->app_id) || sec->encrypted_app_secret.empty()) return;
  const std::string role = core::is_blank(sec->character_id.value_or("")) ? kDefaultRoleId : *sec->character_id;
  if (map.contains(role)) return;
  RemoteCharacterBinding b;
  b.character_id = role;
  b.platform = platform;
  b.relay_mode = sec->relay_mode;
  b.app_id = sec->app_id;
  b.encrypted_app_secret = sec->encrypted_app_secret;
  b.open_base_url = sec->open_base_url;
  b.updated_at = sec->updated_at;
  b.last_connected_at = sec->last_connected_at;
  b.allowed_senders = sec->allowed_senders;
  b.other_senders = sec->other_senders;
  b.remote_agent = sec->remote_agent;
  b.tool_policy = sec->tool_policy;
  map.emplace(role, std::move(b));
}

core::Result<BindingMap> load_bindings_locked() {
  const fs::path path = remote_binding_store_path();
  ZV_TRY(text, read_if_present(path, "remote_chat_bindings.toml"));
  if (*text) {
    auto store = parse_toml_record<BindingStoreFile>(**text);
    if (!store) {
      core::Error e;
      e.message = "解析 remote_chat_bindings.toml 失败";
      e.cause = store.error().message;
      return std::unexpected(e);
    }
    return std::move(store->bindings);
  }
  BindingMap map;
  RemoteChatStore cfg;
  {
    std::lock_guard lock(remote_chat_mutex());
    ZV_TRY(loaded, load_remote_chat_config_locked());
    cfg = std::move(*loaded);
  }
  migrate_app_section(map, cfg.feishu_websocket, "feishu");
  migrate_app_section(map, cfg.dingtalk_stream, "dingtalk");
  if (const auto& w = cfg.wechat_ilink; w && !w->encrypted_bot_token.empty()) {
    const std::string role = core::is_blank(w->character_id.value_or("")) ? kDefaultRoleId : *w->character_id;
    if (!map.contains(role)) {
      RemoteCharacterBinding b;
      b.character_id = role;
      b.platform = "wechat";
      b.relay_mode = w->relay_mode;
      b.encrypted_bot_token = w->encrypted_bot_token;
      b.bot_id = w->bot_id;
      b.wechat_user_id = w->user_id;
      b.wechat_base_url = w->base_url;
      b.updated_at = w->updated_at;
      b.last_connected_at = w->last_connected_at;
      b.allowed_senders = w->allowed_senders;
      b.other_senders = w->other_senders;
      b.remote_agent = w->remote_agent;
      b.tool_policy = w->tool_policy;
      map.emplace(role, std::move(b));
    }
  }
  if (!map.empty()) ZV_CHECK(save_bindings_locked(map));
  return map;
}

core::Error outer(std::string text) {
  core::Error e;
  e.message = std::move(text);
  return e;
}

}  // namespace

fs::path remote_chat_config_path() { return core::settings_dir() / "remote_chat.toml"; }
fs::path remote_binding_store_path() { return core::settings_dir() / "remote_chat_bindings.toml"; }

core::Result<RemoteChatStore> load_remote_chat_config() {
  std::lock_guard lock(remote_chat_mutex());
  return load_remote_chat_config_locked();
}

core::Status save_remote_chat_config(const RemoteChatStore& store) {
  std::lock_guard lock(remote_chat_mutex());
  return save_remote_chat_config_locked(store);
}

core::Status update_remote_chat_config(const std::function<core::Status(RemoteChatStore&)>& change) {
  std::lock_guard lock(remote_chat_mutex());
  auto store = load_remote_chat_config_locked();
  if (!store) return core::fail(fmt::format("读取远程接入配置失败: {}", store.error().message));
  ZV_CHECK(change(*store));
  if (auto r = save_remote_chat_config_locked(*store); !r)
    return core::fail(fmt::format("保存远程接入配置失败: {}", r.error().message));
  return {};
}

core::Result<BindingMap> load_remote_bindings() {
  std::lock_guard lock(bindings_mutex());
  return load_bindings_locked();
}

core::Status save_remote_bindings(const BindingMap& map) {
  std::lock_guard lock(bindings_mutex());
  return save_bindings_locked(map);
}

core::Status update_remote_bindings(const std::function<core::Status(BindingMap&)>& change) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  ZV_CHECK(change(*map));
  if (auto r = save_bindings_locked(*map); !r)
    return std::unexpected(outer(fmt::format("保存绑定配置失败: {}", r.error().message)));
  return {};
}

core::Result<std::optional<RemoteCharacterBinding>> find_remote_binding(std::string_view role_id) {
  auto map = load_remote_bindings();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  if (auto it = map->find(std::string(role_id)); it != map->end()) return std::optional(it->second);
  return std::optional<RemoteCharacterBinding>();
}

core::Status upsert_remote_binding(const RemoteCharacterBinding& binding) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    map[binding.character_id] = binding;
    return {};
  });
}

core::Status delete_remote_binding(std::string_view role_id) {
  return update_remote_bindings([&](BindingMap& map) -> core::Status {
    map.erase(std::string(role_id));
    return {};
  });
}

core::Status touch_binding_connected(std::string_view role_id, std::string_view when) {
  std::lock_guard lock(bindings_mutex());
  auto map = load_bindings_locked();
  if (!map) return std::unexpected(outer(fmt::format("读取绑定配置失败: {}", map.error().message)));
  auto it = map->find(std::string(role_id));
  if (it == map->end()) return {};
  it->second.last_connected_at = std::string(when);
  if (auto r = save_bindings_locked(*map); !r)
    return std::unexpected(outer(fmt::format("保存绑定配置失败: {}", r.error().message)));
  return {};
}

std::string default_remote_workspace_dir(std::string_view role_id) {
  // Role ids reach here checked; anything else still stays inside remote_workspace.
  std::string name(role_id);
  if (!core::is_plain_component(name)) name = "_invalid_";
  const fs::path dir = core::work_root_dir() / "remote_workspace" / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return core::path_display_string(dir);
}

std::string resolve_remote_workspace_dir(std::string_view role_id, const std::optional<std::string>& custom) {
  if (custom && !core::is_blank(*custom)) {
    const fs::path dir{std::string(core::trim(*custom))};
    std::error_code ec;
    fs::create_directories(dir, ec);
    return core::path_display_string(dir);
  }
  return default_remote_workspace_dir(role_id);
}

core::Result<std::string> check_workspace_dir(std::string_view raw) {
  const std::string text(core::trim(raw));
  const fs::path p(text);
  std::error_code ec;
  if (text.empty() || !p.is_absolute()) return core::fail("工作目录必须是绝对路径");
  if (!fs::is_directory(p, ec)) return core::fail("工作目录不存在或不是文件夹");
  const fs::path canon = fs::canonical(p, ec);
  if (ec) return core::fail("工作目录无法解析");
  auto same = [&](const fs::path& q) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(q, e2);
    return !e2 && c == canon;
  };
  auto inside = [&](const fs::path& root) {
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(root, e2);
    if (e2) return false;
    auto rel = canon.lexically_relative(c);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (canon == canon.root_path() || same(core::home_dir()) || inside(core::data_dir()))
    return core::fail("不能使用该目录作为工作目录");
  for (const char* root : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib64", "/proc", "/root", "/run", "/sbin", "/sys",
                           "/usr", "/var"}) {
    if (inside(root)) return core::fail("不能使用系统目录作为工作目录");
  }
  return core::path_display_string(canon);
}

bool is_binding_configured(const RemoteCharacterBinding& b) {
  if (b.platform == "feishu" || b.platform == "dingtalk")
    return b.app_id && !core::is_blank(*b.app_id) && b.encrypted_app_secret && !b.encrypted_app_secret->empty();
  if (b.platform == "wechat") return b.encrypted_bot_token && !b.encrypted_bot_token->empty();
  return false;
}

// ---- conversation stores -------------------------------------------------------------------

fs::path character_conversation_store_path(std::string_view role_key, std::string_view platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}_{}.toml", role_key, platform_key(platform));
}
fs::path conversation_journal_path(std::string_view role_key, std::string_view platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}_{}.journal", role_key, platform_key(platform));
}
fs::path platform_conversation_store_path(std::string_view platform) {
  return core::settings_dir() / fmt::format("remote_chat_sessions_{}.toml", platform_key(platform));
}
fs::path legacy_conversation_store_path() { return core::settings_dir() / "remote_chat_sessions.toml"; }

void remember_seen_message_id(RemoteConversationContext& ctx, std::string_view id) {
  const std::string key(id);
  if (!ctx.seen_message_ids.insert(key).second) return;
  ctx.seen_message_order.push_back(key);
  while (ctx.seen_message_order.size() > kMaxSeenIds) {
    ctx.seen_message_ids.erase(ctx.seen_message_order.front());
    ctx.seen_message_order.pop_front();
  }
}

void prune_pending_replies(RemoteConversationContext& ctx) {
  const auto now = core::clock().now();
  for (auto it = ctx.pending_replies.begin(); it != ctx.pending_replies.end();) {
    auto t = it->second.updated_at ? core::parse_rfc3339(*it->second.updated_at) : std::nullopt;
    if (t && now - *t > std::chrono::hours(24)) it = ctx.pending_replies.erase(it);
    else ++it;
  }
  while (ctx.pending_replies.size() > kMaxPendingReplies) {
    auto oldest = ctx.pending_replies.begin();
    for (auto it = ctx.pending_replies.begin(); it != ctx.pending_replies.end(); ++it)
      if (it->second.updated_at.value_or("") < oldest->second.updated_at.value_or("")) oldest = it;
    ctx.pending_replies.erase(oldest);
  }
}

namespace {

constexpr const char* kSummaryPrefix = "[上下文摘要] ";

// Whatever role a summary was kept under (older stores and hand edits use others than "user"),
// it is the summary: folded into, never condensed away as a plain entry.
bool is_summary(const HistoryEntry& e) {
  return (e.role == "system" || e.role == "user" || e.role == "assistant") &&
         std::string_view(e.content).starts_with("[上下文摘要]");
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s || core::is_blank(*s)) return std::nullopt;
  return std::string(core::trim(*s));
}

std::optional<PendingRemoteReply> clean_pending(const std::string& id, const PendingRemoteReply& p) {
  if (core::is_blank(id) || core::is_blank(p.chat_id)) return std::nullopt;
  if (core::is_blank(p.assistant_reply) && !is_taken_not_answered(p)) return std::nullopt;
  PendingRemoteReply out = p;
  out.chat_id = std::string(core::trim(p.chat_id));
  out.user_text = std::string(core::trim(p.user_text));
  out.assistant_reply = std::string(core::trim(p.assistant_reply));
  out.session_id = trimmed_or_none(p.session_id);
  out.event_id = trimmed_or_none(p.event_id);
  out.sender_id = trimmed_or_none(p.sender_id);
  return out;
}

RemoteConversationContext restore_conversation_context(ConversationStoreFile store) {
  RemoteConversationContext ctx;
  for (auto& [key, chat] : store.chats) {
    if (core::is_blank(key)) continue;
    if (chat.session_id && !core::is_blank(*chat.session_id)) ctx.session_ids[key] = std::string(core::trim(*chat.session_id));
    compact_conversation_history(chat.history);
    if (!chat.history.empty()) ctx.histories[key] = std::move(chat.history);
  }
  for (const auto& id : store.seen_message_ids) {
    const std::string t(core::trim(id));
    if (t.empty() || ctx.seen_message_ids.contains(t)) continue;
    ctx.seen_message_ids.insert(t);
    ctx.seen_message_order.push_back(t);
  }
  while (ctx.seen_message_order.size() > kMaxSeenIds) {
    ctx.seen_message_ids.erase(ctx.seen_message_order.front());
    ctx.seen_message_order.pop_front();
  }
  for (const auto& [id, p] : store.pending_replies)
    if (auto c = clean_pending(id, p)) ctx.pending_replies[std::string(core::trim(id))] = *c;
  return ctx;
}

// The store is written after every intake and can hold thousands of entries, so it is laid out
// directly rather than through a document tree; the generic reader reads it back.
void toml_string(std::string& out, std::string_view s) {
  const std::size_t from = out.size();
  if (core::is_valid_utf8(s)) core::append_json_quoted(out, s);
  else core::append_json_quoted(out, core::lossy_utf8(s));
  // JSON leaves DEL bare; TOML wants it escaped.
  for (std::size_t i = out.find('\x7f', from); i != std::string::npos; i = out.find('\x7f', i + 6)) out.replace(i, 1, "\\u007F");
}

void toml_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  toml_string(out, value);
  out += '\n';
}

// Lines in the order written, each setting what it names to how it stood then. A line the
// process did not finish (the last one, after a crash) is skipped.
void replay_journal(RemoteConversationContext& ctx, const fs::path& path) {
  auto text = core::read_store_file(path);
  if (!text) {
    core::log::broken_store("zelvik_work_lib::relay", "读取远程会话日志失败", core::path_display_string(path),
                            text.error().message);
    return;
  }
  if (!*text) return;
  std::size_t pos = 0;
  const std::string_view all = **text;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    const std::string_view raw = all.substr(pos, nl - pos);
    pos = nl + 1;
    auto j = core::parse_json(raw);
    auto line = j ? core::from_json<JournalLine>(*j) : core::Result<JournalLine>(core::fail("JSON"));
    if (!line) continue;
    for (const auto& id : line->seen) remember_seen_message_id(ctx, id);
    for (auto& [chat, c] : line->chats) {
      if (c.history.empty()) ctx.histories.erase(chat);
      else ctx.histories[chat] = std::move(c.history);
      if (c.session_id) ctx.session_ids[chat] = *c.session_id;
      else ctx.session_ids.erase(chat);
    }
    for (auto& [id, p] : line->pending) ctx.pending_replies[id] = std::move(p);
    for (const auto& id : line->pending_gone) ctx.pending_replies.erase(id);
  }
}

RemoteConversationContext restore_first(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    auto text = core::read_store_file(p);
    if (text && *text) {
      if (auto store = parse_toml_record<ConversationStoreFile>(**text)) return restore_conversation_context(std::move(*store));
    }
    // A broken store starts the relay empty; the file is kept aside rather than written over.
    core::log::broken_store("zelvik_work_lib::relay", "读取远程会话上下文失败", core::path_display_string(p),
                            text ? "TOML" : text.error().message);
    if (text) (void)core::move_aside_broken(p);
    return {};
  }
  return {};
}

}  // namespace

void compact_conversation_history(std::vector<HistoryEntry>& history) {
  if (history.size() <= 16) return;
  const std::size_t keep_from = history.size() - 16;
  std::size_t start = 0;
  std::string previous;
  if (is_summary(history.front())) {
    // Older entries are folded into the summary that is there, never dropped with it.
    previous = std::string(core::trim(std::string_view(history.front().content).substr(std::string_view("[上下文摘要]").size())));
    start = 1;
  }
  std::vector<std::string> parts;
  if (!previous.empty()) parts.push_back(previous);
  for (std::size_t i = start; i < keep_from; ++i) {
    const std::string_view c = history[i].content;
    const std::string_view cut = core::utf8_prefix(c, 60);
    parts.push_back(fmt::format("{}:{}{}", history[i].role == "user" ? "U" : "A", cut, cut.size() < c.size() ? "…" : ""));
  }
  // A user message, as the chat engine keeps only user and assistant entries of a history.
  std::vector<HistoryEntry> out;
  out.reserve(17);
  out.push_back(HistoryEntry{"user", fmt::format("{}{}", kSummaryPrefix, core::join(parts, " | "))});
  for (std::size_t i = keep_from; i < history.size(); ++i) out.push_back(std::move(history[i]));
  history = std::move(out);
}

RemoteConversationContext load_character_conversation_store(std::string_view role_key, std::string_view platform) {
  RemoteConversationContext ctx = restore_first({character_conversation_store_path(role_key, platform),
                                                 platform_conversation_store_path(platform), legacy_conversation_store_path()});
  replay_journal(ctx, conversation_journal_path(role_key, platform));
  return ctx;
}

core::Result<std::size_t> append_conversation_journal(const RemoteConversationContext& ctx, const ConversationChange& change,
                                                      std::string_view role_key, std::string_view platform) {
  if (change.empty()) return std::size_t{0};
  JournalLine line;
  line.seen = change.seen;
  for (const auto& c : change.chats) {
    JournalChat& j = line.chats[c];
    if (auto h = ctx.histories.find(c); h != ctx.histories.end()) j.history = h->second;
    if (auto s = ctx.session_ids.find(c); s != ctx.session_ids.end()) j.session_id = s->second;
  }
  for (const auto& id : change.pending) {
    if (auto p = ctx.pending_replies.find(id); p != ctx.pending_replies.end()) line.pending[id] = p->second;
    else line.pending_gone.push_back(id);
  }
  const fs::path path = conversation_journal_path(role_key, platform);
  if (auto r = core::ensure_dir(path.parent_path()); !r) return core::fail(fmt::format("保存远程会话上下文失败: {}", r.error().message));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  const std::string bytes = core::to_json(line).dump() + "\n";
  auto w = core::write_all(fd, bytes);
  ::close(fd);
  if (!w) return core::fail(fmt::format("保存远程会话上下文失败: {}", w.error().message));
  return bytes.size();
}

core::Status sync_conversation_journal(std::string_view role_key, std::string_view platform) {
  const fs::path path = conversation_journal_path(role_key, platform);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(errno)));
  }
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return core::fail(fmt::format("保存远程会话上下文失败: {}", core::errno_text(err)));
  return {};
}

RemoteConversationContext load_conversation_store(std::string_view platform) {
  return restore_first({platform_conversation_store_path(platform), legacy_conversation_store_path()});
}

core::Status save_conversation_store(const RemoteConversationContext& ctx, std::string_view relay_mode,
                                     std::string_view role_key, std::string_view platform) {
  const std::string now = now_rfc3339();
  std::string out;
  out.reserve(64 * 1024);
  out += "seen_message_ids = [";
  bool first = true;
  for (const auto& id : ctx.seen_message_order) {
    if (!first) out += ", ";
    first = false;
    toml_string(out, id);
  }
  out += "]\n";
  toml_line(out, "updated_at", now);
  std::set<std::string_view> keys;
  for (const auto& [k, _] : ctx.histories) keys.insert(k);
  for (const auto& [k, _] : ctx.session_ids) keys.insert(k);
  for (const std::string_view k : keys) {
    const auto h = ctx.histories.find(std::string(k));
    const auto sid = ctx.session_ids.find(std::string(k));
    const std::vector<HistoryEntry>* history = h == ctx.histories.end() ? nullptr : &h->second;
    // The pipeline condenses after every turn; only a longer list is condensed (on a copy) here.
    std::vector<HistoryEntry> condensed;
    if (history && history->size() > 16 && !(history->size() == 17 && is_summary(history->front()))) {
      condensed = *history;
      compact_conversation_history(condensed);
      history = &condensed;
    }
    const bool empty = !history || history->empty();
    if (empty && sid == ctx.session_ids.end()) continue;
    out += "\n[chats.";
    toml_string(out, k);
    out += "]\n";
    if (sid != ctx.session_ids.end()) toml_line(out, "session_id", sid->second);
    out += "history = [";
    if (history)
      for (std::size_t i = 0; i < history->size(); ++i) {
        out += i ? ", { role = " : "{ role = ";
        toml_string(out, (*history)[i].role);
        out += ", content = ";
        toml_string(out, (*history)[i].content);
        out += " }";
      }
    out += "]\n";
    toml_line(out, "relay_mode", relay_mode);
    toml_line(out, "updated_at", now);
  }
  for (const auto& [id, raw] : ctx.pending_replies) {
    auto p = clean_pending(id, raw);
    if (!p) continue;
    out += "\n[pending_replies.";
    toml_string(out, core::trim(id));
    out += "]\n";
    toml_line(out, "chat_id", p->chat_id);
    toml_line(out, "user_text", p->user_text);
    toml_line(out, "assistant_reply", p->assistant_reply);
    if (p->session_id) toml_line(out, "session_id", *p->session_id);
    out += p->local_failed ? "local_failed = true\n" : "local_failed = false\n";
    if (p->event_id) toml_line(out, "event_id", *p->event_id);
    toml_line(out, "updated_at", raw.updated_at.value_or(now));
    if (p->taken_runs > 0) out += fmt::format("taken_runs = {}\n", p->taken_runs);
    if (p->sender_id) toml_line(out, "sender_id", *p->sender_id);
    if (p->encrypted_reply_target) toml_line(out, "encrypted_reply_target", *p->encrypted_reply_target);
  }
  if (auto r = core::write_file_atomically(character_conversation_store_path(role_key, platform), out); !r)
    return core::fail(fmt::format("保存远程会话上下文失败: {}", r.error().message));
  // The store now holds all the journal said; a journal left behind would be replayed over it.
  if (::unlink(conversation_journal_path(role_key, platform).c_str()) != 0 && errno != ENOENT)
    return core::fail(fmt::format("清理远程会话日志失败: {}", core::errno_text(errno)));
  return {};
}

}  // namespace relay
