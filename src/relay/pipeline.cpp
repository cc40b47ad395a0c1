/*
 * Runs a chat relay: takes messages from a platform connector, has the assistant answer them and
 * sends the replies back, so that a crash or failed delivery does not lose an answer. The
 * connector's thread fills a bounded queue through Host, and a worker thread drains it, groups
 * messages by chat, filters senders and answers them merged or one by one. The worker's state
 * lives in WorkerState, whose store is loaded at the start, extended by journal lines and written
 * whole now and then. A message is recorded as taken before its turn and marked seen once it is
 * answered, dropped or given up.
 */
#include "relay/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "relay/compress.hpp"
#include "relay/log.hpp"
#include "relay/text.hpp"
#include "settings/credentials.hpp"

namespace relay {

namespace {

// One lock guards all three replaceable hooks. They are function-local statics, built at first
// use, so a setter called during static initialisation of another unit still finds them
// constructed.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
RelayTurn& turn_hook() {
  static RelayTurn t;
  return t;
}
ImageOcr& ocr_hook() {
  static ImageOcr o;
  return o;
}

chat::ChatReply run_chat_turn(const chat::ChatAssistantRequest& req, const chat::StreamTurnOptions& options) {
  RelayTurn t;
  {
    // The hook is copied under the lock and called after its release. A turn can run long, and
    // holding the lock would block the setters and deadlock a hook that sets a hook itself.
    std::lock_guard lock(hooks_mutex());
    t = turn_hook();
  }
  return t ? t(req, options) : chat::chat_assistant_stream(req, options);
}

// Remains the reply when a turn returns neither data nor an error text, so the chat still gets an
// answer.
constexpr const char* kFallbackReply = "抱歉，我暂时无法处理这条消息，请稍后重试。";
// To the chat of a message whose turn was cut off by the program's end twice.
constexpr const char* kGivenUpNotice = "抱歉，处理这条消息时程序两次意外中断，已放弃处理，请重新发送。";

}  // namespace

void set_relay_turn(RelayTurn turn) {
  std::lock_guard lock(hooks_mutex());
  turn_hook() = std::move(turn);
}

void set_image_ocr(ImageOcr ocr) {
  std::lock_guard lock(hooks_mutex());
  ocr_hook() = std::move(ocr);
}

namespace {
// Guarded by the same lock as the other hooks, though declared apart from them.
WaitObserver& wait_observer() {
  static WaitObserver o;
  return o;
}
}  // namespace

void set_wait_observer(WaitObserver observer) {
  std::lock_guard lock(hooks_mutex());
  wait_observer() = std::move(observer);
}

void relay_wait(std::chrono::milliseconds length, const core::CancelToken& cancel) {
  core::wait_on_clock(length, {.cancel = &cancel, .started = [&] {
                                 // The observer is told from the started callback, not before the
                                 // wait is set up. It is called without the lock, so it may use
                                 // the hook setters.
                                 WaitObserver o;
                                 {
                                   std::lock_guard lock(hooks_mutex());
                                   o = wait_observer();
                                 }
                                 if (o) o(length);
                               }});
}

// ---- one batch ---------------------------------------------------------------------------

struct WorkerState {
  RelayRunContext ctx;
  std::shared_ptr<Connector> connector;
  // Touched only by the thread that handles the messages, so it has no lock of its own. Changes to
  // it must also be noted in the change field, or be followed by a whole save, to be kept.
  RemoteConversationContext store;
  ConversationChange change;      // since the last journal line
  std::size_t journal_bytes = 0;  // appended since the store was last saved whole
  bool dirty = false;             // journal lines not yet synced
};

std::shared_ptr<WorkerState> make_worker_state(const RelayRunContext& ctx, std::shared_ptr<Connector> connector) {
  auto w = std::make_shared<WorkerState>();
  w->ctx = ctx;
  w->connector = std::move(connector);
  return w;
}

RemoteConversationContext& worker_context(WorkerState& w) { return w.store; }

namespace {

using Msg = RemoteIncomingMessage;

// What a turn gave. With local_failed set, the reply is still sent to the chat but kept out of the
// history, so an apology does not become context for later turns.
struct Outcome {
  std::string reply = kFallbackReply;
  std::optional<std::string> session_id;
  bool local_failed = false;
};

// Ids for a log entry. They are optional because a line about a merged batch's images belongs to
// no single message.
struct Ids {
  std::optional<std::string> chat, message, event;
};
Ids ids_of(const Msg& m) { return {m.chat_id, m.message_id, m.event_id}; }

void log_event(WorkerState& w, const std::string& dir, const Ids& ids, const std::string& preview, const std::string& status,
               const std::optional<std::string>& sender = std::nullopt) {
  append_relay_log(w.ctx.registry_key, dir, ids.chat, ids.message, ids.event, preview, status, sender);
}

void report_error(WorkerState& w, const std::string& text) { record_relay_error(w.ctx.registry_key, text); }

// Past this much journal the store is written whole again, which keeps a start's replay short.
constexpr std::size_t kJournalSaveBytes = 512 * 1024;

// Writes the whole store in place of a journal line. The pending replies are pruned first, so what
// is pruned is not written.
void save_now(WorkerState& w) {
  w.change = {};
  prune_pending_replies(w.store);
  if (auto r = save_conversation_store(w.store, w.ctx.relay_mode, w.ctx.registry_key, w.ctx.platform); !r) {
    // The journal still holds what came since the last save; it is synced instead.
    report_error(w, r.error().message);
    if (auto s = sync_conversation_journal(w.ctx.registry_key, w.ctx.platform); !s) report_error(w, s.error().message);
    // The byte count stays as it was, so once new lines are journaled the next flush past the
    // limit tries the whole write again, as does the end of the run.
    w.dirty = false;
    return;
  }
  w.dirty = false;
  w.journal_bytes = 0;
}

// Each handled message goes to the journal before the next one is taken, so a delivered reply is
// never lost to a crash (and its message answered again when the platform pushes it anew).
void save(WorkerState& w) {
  // With nothing changed no line is written, which lets callers save again at the end of a batch
  // at no cost.
  if (w.change.empty()) return;
  w.dirty = true;
  if (auto r = append_conversation_journal(w.store, w.change, w.ctx.registry_key, w.ctx.platform); r)
    w.journal_bytes += *r;
  else
    report_error(w, r.error().message);
  w.change = {};
}

void mark_seen(WorkerState& w, const std::string& id) {
  // An id already seen is not noted again, so repeated calls add no second journal entry.
  if (w.store.seen_message_ids.contains(id)) return;
  remember_seen_message_id(w.store, id);
  w.change.seen.push_back(id);
}

void drop_pending(WorkerState& w, const std::string& id) {
  // The same set names entries added and entries removed. The journal append is also given the
  // store, where a removed id is no longer found. An id with no entry is not noted.
  if (w.store.pending_replies.erase(id)) w.change.pending.insert(id);
}

bool seen(const WorkerState& w, const Msg& m) { return w.store.seen_message_ids.contains(m.message_id); }

// The pointer refers into the store's map and is good only until that entry is erased, so callers
// use it at once and do not keep it.
const PendingRemoteReply* pending_of(const WorkerState& w, const std::string& id) {
  const auto it = w.store.pending_replies.find(id);
  return it == w.store.pending_replies.end() ? nullptr : &it->second;
}
// A reply is owed (kept when its delivery failed), as against a message taken and not answered.
bool owes_reply(const WorkerState& w, const Msg& m) {
  const PendingRemoteReply* p = pending_of(w, m.message_id);
  return p && !is_taken_not_answered(*p);
}
bool is_taken(const WorkerState& w, const Msg& m) {
  const PendingRemoteReply* p = pending_of(w, m.message_id);
  return p && is_taken_not_answered(*p);
}
std::uint32_t runs_begun(const WorkerState& w, const Msg& m) {
  const PendingRemoteReply* p = pending_of(w, m.message_id);
  // Zero for a message not yet taken, which makes its first turn number 1. An entry that already
  // holds a reply counts as zero too, but such messages are redelivered before this is asked.
  return p && is_taken_not_answered(*p) ? p->taken_runs : 0;
}

// The message being answered is not in here: its text joins the history only after delivery and
// reaches the turn as the request's content.
std::vector<chat::HistoryMessage> history_of(const WorkerState& w, const std::string& chat_id) {
  std::vector<chat::HistoryMessage> out;
  if (auto it = w.store.histories.find(chat_id); it != w.store.histories.end())
    for (const auto& e : it->second) out.push_back(chat::HistoryMessage{e.role, e.content});
  return out;
}

chat::ChatSourceContext source_of(const WorkerState& w, const Msg& m) {
  chat::ChatSourceContext s;
  s.source = w.ctx.platform + "_remote";
  s.source_label = "远程·" + platform_label(w.ctx.platform);
  s.source_platform = w.ctx.platform;
  s.source_chat_id = m.chat_id;
  s.source_message_id = m.message_id;
  s.source_event_id = m.event_id;
  s.source_workspace = w.ctx.workspace_dir;
  return s;
}

// Every relay turn is a remote one: read-only tools by default, or approval of each call.
chat::StreamTurnOptions turn_options(const WorkerState& w) {
  chat::StreamTurnOptions o;
  // Only the exact value "approve_all" selects approval. An unset or unknown policy falls to
  // read-only tools.
  o.remote_limit = w.ctx.senders.tool_policy == std::optional<std::string>("approve_all")
                       ? chat::StreamTurnOptions::RemoteLimit::ApproveEveryTool
                       : chat::StreamTurnOptions::RemoteLimit::ReadOnlyTools;
  return o;
}

// Runs the assistant once and turns each result into an Outcome with a reply to send. The first
// message supplies the chat, the session and the source, which matters when several were merged.
Outcome run_turn(WorkerState& w, const std::string& text, const Msg& first, const std::string& mode) {
  chat::ChatAssistantRequest req;
  req.content = text;
  req.mode = mode;
  req.history = history_of(w, first.chat_id);
  // Without a stored session the id is left unset, as for a new chat or one just reset.
  if (auto it = w.store.session_ids.find(first.chat_id); it != w.store.session_ids.end()) req.session_id = it->second;
  req.character_id = w.ctx.character_id;
  req.source = source_of(w, first);
  // The turn's id keys what the platform publishes for it, from its start to its end.
  req.request_id = "relay-" + core::uuid_v4();
  // The guard pairs turn_started with turn_ended on every way out, an exception included. It holds
  // a reference to the request's id, so it must be declared after the request and be destroyed
  // before it.
  struct TurnScope {
    Connector* connector;
    const std::string& id;
    ~TurnScope() {
      if (connector) connector->turn_ended(id);
    }
  } scope{w.connector.get(), *req.request_id};
  if (w.connector) w.connector->turn_started(w.ctx, first, *req.request_id);
  const chat::ChatReply r = run_chat_turn(req, turn_options(w));
  Outcome o;
  // Data may come with a failed turn. Its reply and session are still used, but the outcome counts
  // as failed, so the text is sent and not added to the history.
  if (r.data) {
    o.reply = r.data->reply;
    // An empty session id leaves the option unset, so the chat's stored session is not
    // overwritten.
    if (!r.data->session_id.empty()) o.session_id = r.data->session_id;
    if (!r.ok) {
      o.local_failed = true;
      report_error(w, fmt::format("本地处理失败：{}", r.error.value_or("未知错误")));
    }
  } else if (!r.ok && r.error) {
    o.reply = fmt::format("抱歉，本地处理失败：{}", *r.error);
    o.local_failed = true;
    report_error(w, fmt::format("本地处理失败：{}", *r.error));
  } else {
    o.local_failed = true;
    report_error(w, "本地处理失败：未知错误");
  }
  return o;
}

core::Status send_reply(WorkerState& w, const Msg& to, const std::string& text) {
  if (!w.connector) return core::fail("平台连接不可用");
  return w.connector->send_reply(w.ctx, to, prepare_reply_text(text));
}

// Adds the user's text and, if there is one, the reply. A failed turn passes no reply and a blank
// one is skipped, so the user's entry then stands alone. The chat is noted as changed for the
// journal.
void append_conversation_turn(WorkerState& w, const std::string& chat_id, const std::string& user_text,
                              const std::optional<std::string>& reply) {
  w.change.chats.insert(chat_id);
  auto& h = w.store.histories[chat_id];
  h.push_back(HistoryEntry{"user", user_text});
  if (reply && !core::is_blank(*reply)) h.push_back(HistoryEntry{"assistant", std::string(core::trim(*reply))});
  compact_conversation_history(h);
}

// Called after the reply is delivered, never before, so an undelivered answer does not enter the
// history.
void record_delivered(WorkerState& w, const std::string& chat_id, const std::string& user_text, const Outcome& o) {
  if (o.session_id) w.store.session_ids[chat_id] = *o.session_id;
  append_conversation_turn(w, chat_id, user_text, o.local_failed ? std::nullopt : std::optional(o.reply));
}

// Before the model is called: the message is taken and its journal line written, so a relay that
// dies in the turn finds it at its next start (the write survives the process; the line reaches
// the disk with the intake's sync, as the answers do).
void record_taken(WorkerState& w, const Msg& under, const std::string& chat_id, const std::string& user_text,
                  std::uint32_t run) {
  PendingRemoteReply p;
  p.chat_id = chat_id;
  p.user_text = user_text;
  if (!under.event_id.empty()) p.event_id = under.event_id;
  p.updated_at = now_rfc3339();
  p.taken_runs = run;
  if (!under.sender_id.empty()) p.sender_id = under.sender_id;
  // The reply target is stored encrypted, as a resumed message has no platform push to take it
  // from. If encryption fails the error is reported and the message is still taken, without its
  // target.
  if (!under.reply_target.empty()) {
    if (auto e = settings::encrypt_secret_v2(under.reply_target)) p.encrypted_reply_target = *e;
    else report_error(w, e.error().message);
  }
  w.store.pending_replies[under.message_id] = std::move(p);
  w.change.pending.insert(under.message_id);
  // Also writes what was noted earlier, such as the ids a merged batch has just marked seen, in
  // the same journal append as the taken record.
  save(w);
}

// Replaces the taken record under the same id with one that holds the finished reply, so the next
// push of the message sends that reply without a second model run. The caller must save
// afterwards.
void keep_pending(WorkerState& w, const Msg& under, const std::string& chat_id, const std::string& user_text,
                  const Outcome& o) {
  PendingRemoteReply p;
  p.chat_id = chat_id;
  p.user_text = user_text;
  p.assistant_reply = o.reply;
  p.session_id = o.session_id;
  p.event_id = under.event_id;
  p.updated_at = now_rfc3339();
  p.local_failed = o.local_failed;
  w.store.pending_replies[under.message_id] = p;
  w.change.pending.insert(under.message_id);
}

// Keeps recognised text from closing the image_ocr element it is wrapped in. A 12-byte closing tag
// becomes 15 bytes, and the step of 14 lands on the final ">", which cannot begin another match,
// so the loop moves on and ends.
std::string escape_ocr(std::string_view text) {
  std::string out(text);
  for (std::size_t pos = 0; (pos = out.find("</image_ocr>", pos)) != std::string::npos; pos += 14)
    out.replace(pos, 12, "&lt;/image_ocr>");
  return out;
}

// The text of a turn with the images' OCR texts; logs per image.
std::string with_ocr(WorkerState& w, const std::string& text, const std::vector<const Msg*>& msgs, bool merged) {
  ImageOcr ocr;
  {
    std::lock_guard lock(hooks_mutex());
    ocr = ocr_hook();
  }
  std::vector<std::string> parts;
  // Numbers images across all the messages of the turn: with two images in the first message and
  // one in the second, the last is image 3.
  std::size_t i = 0;
  for (const Msg* m : msgs) {
    const Ids ids = merged ? Ids{} : ids_of(*m);
    for (const auto& img : m->images) {
      ++i;
      // A failed image still adds a line to the turn's text, so the model knows that one was sent,
      // and the remaining images are still read.
      if (!img.bytes) {
        const std::string e = img.error.value_or("未知错误");
        parts.push_back(fmt::format("[图片 {} 下载失败: {}]", i, e));
        log_event(w, merged ? "error" : "system", ids, fmt::format("图片 {} 下载失败: {}", i, e),
                  merged ? "image_download_failed" : "image_download_error");
        continue;
      }
      // With no hook set each image takes the ordinary failure path below, so a relay without
      // image recognition still answers.
      auto t = ocr ? ocr(*img.bytes) : core::Result<std::string>(core::fail("未启用图片识别"));
      if (!t) {
        parts.push_back(fmt::format(fmt::runtime(merged ? "[图片 {} OCR 识别失败: {}]" : "[图片 {} OCR 失败: {}]"), i, t.error().message));
        log_event(w, merged ? "error" : "system", ids, fmt::format("图片 {} OCR 失败: {}", i, t.error().message),
                  merged ? "image_ocr_failed" : "image_ocr_error");
        continue;
      }
      const std::string_view trimmed = core::trim(*t);
      if (trimmed.empty()) {
        parts.push_back(fmt::format("[图片 {} OCR 未识别到可读文本]", i));
        if (!merged) log_event(w, "system", ids, fmt::format("图片 {} OCR 未识别到可读文本", i), "image_ocr_empty");
        continue;
      }
      parts.push_back(fmt::format("<image_ocr index=\"{}\">\n{}\n</image_ocr>", i, escape_ocr(trimmed)));
      log_event(w, "system", ids, fmt::format("图片 {} OCR 识别成功（{} 字符）", i, core::char_count(trimmed)), "image_ocr_ok");
    }
  }
  if (parts.empty()) return text;
  const std::string joined = core::join(parts, "\n");
  if (merged) return fmt::format("{}\n\n[图片OCR识别结果]\n{}", text, joined);
  // A lone message whose text only represents its image has that text left out. Otherwise the
  // sender's own words come first and the recognised text follows.
  if (msgs.size() == 1 && msgs.front()->text_is_image_stand_in) return fmt::format("用户发送了图片，以下是 OCR 识别结果：\n{}", joined);
  return fmt::format("{}\n\n以下是用户同时发送的图片 OCR 识别结果：\n{}", text, joined);
}

// The gate's verdict on a sender: full use, plain chat without commands, or no answer at all.
enum class Gate { Allowed, ChatOnly, Dropped };

bool has_pending(const WorkerState& w, const Msg& m) { return w.store.pending_replies.contains(m.message_id); }

// Stale messages and unknown senders are logged "ignored" and acknowledged, never turned. A
// message taken by a run that died is not stale: it is owed its answer.
Gate gate(WorkerState& w, const Msg& m) {
  if (owes_reply(w, m) || seen(w, m)) return Gate::Allowed;  // the paths handle these
  const auto now = core::clock().now();
  // Stale means created before this run started, or over ten minutes old. A message 3 minutes old
  // is still stale if the run began 2 minutes ago. One without a creation time is never stale.
  const bool stale = !is_taken(w, m) && m.created_at &&
                     (*m.created_at < w.ctx.started_at || now - *m.created_at > std::chrono::minutes(10));
  auto drop = [&](const std::string& why) {
    // Marking the id seen makes a repeated push count as a duplicate. Clearing the pending entry
    // matters for a taken message whose sender has since lost access, which would otherwise be
    // resumed at each start.
    mark_seen(w, m.message_id);
    drop_pending(w, m.message_id);
    count_ignored_message(w.ctx.registry_key);
    log_event(w, "incoming", ids_of(m), why, "ignored", m.sender_id);
    return Gate::Dropped;
  };
  if (stale) return drop("忽略重连前的旧消息：" + message_preview_text(m.text, m.message_type));
  const auto& allowed = w.ctx.senders.allowed_senders;
  if (std::find(allowed.begin(), allowed.end(), m.sender_id) != allowed.end()) return Gate::Allowed;
  // Others are let in for chat only when an allowed list exists. With an empty list everyone is
  // dropped, whatever this setting says.
  if (!allowed.empty() && w.ctx.senders.other_senders == std::optional<std::string>("chat")) return Gate::ChatOnly;
  return drop(fmt::format("忽略未授权发送者 {} 的消息", m.sender_id.empty() ? "(未知)" : m.sender_id));
}

void redeliver_pending(WorkerState& w, const Msg& m) {
  // A copy, because drop_pending erases the entry while its fields are still needed for the log.
  // The caller has already checked that the entry exists.
  PendingRemoteReply p = w.store.pending_replies[m.message_id];
  const Ids ids{p.chat_id, m.message_id, p.event_id ? p.event_id : std::optional(m.event_id)};
  log_event(w, "system", ids, "检测到待重试回复，跳过本地重复处理并继续投递", "pending_reply_retrying");
  // On failure the entry stays untouched, so the next push of this message tries again. The model
  // is not called on either path.
  if (auto r = send_reply(w, m, p.assistant_reply); !r) {
    report_error(w, fmt::format("{}回复失败：{}", platform_label(w.ctx.platform), r.error().message));
    log_event(w, "error", ids, fmt::format("{}回复失败（待重试回复仍未投递）", platform_label(w.ctx.platform)),
              "reply_failed_pending");
    return;
  }
  // Blank stored fields fall back to the message just received. The stored chat and text come
  // first because, after a merge, they cover more than this one message.
  const std::string chat_id = core::is_blank(p.chat_id) ? m.chat_id : std::string(core::trim(p.chat_id));
  const std::string user = core::is_blank(p.user_text) ? m.text : std::string(core::trim(p.user_text));
  if (p.session_id && !core::is_blank(*p.session_id)) w.store.session_ids[chat_id] = std::string(core::trim(*p.session_id));
  append_conversation_turn(w, chat_id, user, p.local_failed ? std::nullopt : std::optional(p.assistant_reply));
  mark_seen(w, m.message_id);
  drop_pending(w, m.message_id);
  save(w);
  mark_relay_replied(w.ctx.registry_key);
  log_event(w, "outgoing", Ids{chat_id, m.message_id, ids.event}, p.assistant_reply, "replied_after_retry");
}

void reply_failed(WorkerState& w, const Ids& ids, const core::Error& e) {
  report_error(w, fmt::format("{}回复失败：{}", platform_label(w.ctx.platform), e.message));
  log_event(w, "error", ids, fmt::format("{}回复失败（重试后仍失败）", platform_label(w.ctx.platform)), "reply_failed");
}

// A message's turn is begun at most this often; one cut off that many times is given up.
constexpr std::uint32_t kTakenRuns = 2;

// One message's turn, taken first, then its reply delivered or kept owed.
void answer_one(WorkerState& w, const Msg& m, const std::string& content, const std::string& mode, std::uint32_t run) {
  // The record gets the sender's text, while the turn gets the content with the OCR results. The
  // history likewise keeps only the former.
  record_taken(w, m, m.chat_id, m.text, run);
  const Outcome o = run_turn(w, content, m, mode);
  if (o.local_failed) log_event(w, "error", ids_of(m), "本地处理失败，已返回降级回复", "local_process_failed");
  if (auto r = send_reply(w, m, o.reply); r) {
    // The history, the seen mark and the removal of the pending entry go into one save, so the
    // journal is not handed a delivered reply that is still marked as owed.
    record_delivered(w, m.chat_id, m.text, o);
    mark_seen(w, m.message_id);
    drop_pending(w, m.message_id);
    save(w);
    mark_relay_replied(w.ctx.registry_key);
    log_event(w, "outgoing", ids_of(m), o.reply, "replied");
  } else {
    reply_failed(w, ids_of(m), r.error());
    keep_pending(w, m, m.chat_id, m.text, o);
    save(w);
    log_event(w, "system", ids_of(m), "回复投递失败，已保留待补发记录（收到重复推送将优先补发）", "ack_deferred_retry");
  }
}

// A taken message whose turns were cut off every time: the chat is told, the id is answered.
void give_up(WorkerState& w, const Msg& m) {
  report_error(w, "消息处理多次中断，已放弃");
  log_event(w, "error", ids_of(m), "消息处理两次中断，已放弃并通知对方", "taken_given_up", m.sender_id);
  // Marked seen even if the notice cannot be sent: trying again would bring back the message that
  // has already cut off two turns.
  if (auto r = send_reply(w, m, kGivenUpNotice); !r) reply_failed(w, ids_of(m), r.error());
  mark_seen(w, m.message_id);
  drop_pending(w, m.message_id);
  save(w);
}

void per_message_path(WorkerState& w, const std::vector<std::pair<Msg, Gate>>& batch) {
  for (const auto& [m, g] : batch) {
    const std::string preview = message_preview_text(m.text, m.message_type);
    // Checked anew for each message, since an earlier one in the batch may share its id. If that
    // one was answered, this is a duplicate; if its delivery failed, this one sends the kept
    // reply.
    if (seen(w, m) && !owes_reply(w, m)) {
      count_ignored_message(w.ctx.registry_key);
      log_event(w, "incoming", ids_of(m), preview, "ignored_duplicate", m.sender_id);
      continue;
    }
    if (owes_reply(w, m)) {
      redeliver_pending(w, m);
      continue;
    }
    record_incoming_message(w.ctx.registry_key, preview);
    log_event(w, "incoming", ids_of(m), preview, "received", m.sender_id);
    // Only allowed senders may reset or compress a chat.
    const RelayCommand cmd = g == Gate::Allowed ? classify_relay_command(m.text) : RelayCommand::None;
    if (cmd != RelayCommand::None) {
      std::string text;
      if (cmd == RelayCommand::Reset) {
        // The erased entries are not noted in the change field, so the whole save below is what
        // makes the reset last. The session goes too, or the next turn would continue the old one.
        w.store.histories.erase(m.chat_id);
        w.store.session_ids.erase(m.chat_id);
        text = "上下文已重置，请开始新对话";
      } else {
        std::vector<HistoryEntry> none;
        // Looked up with find so that a chat without history or session gets no empty entry in the
        // store.
        const auto h = w.store.histories.find(m.chat_id);
        const auto sid = w.store.session_ids.find(m.chat_id);
        text = compress_chat_history(h == w.store.histories.end() ? none : h->second,
                                     sid == w.store.session_ids.end() ? std::nullopt : std::optional(sid->second),
                                     source_of(w, m), w.ctx.relay_mode, w.ctx.character_id, turn_options(w));
      }
      (void)send_reply(w, m, text);
      // The send's result is ignored and the id marked seen, so a repeated push does not run the
      // command twice.
      mark_seen(w, m.message_id);
      save_now(w);  // a reset or compress is kept at once
      log_event(w, "outgoing", ids_of(m), text, "command_reply");
      continue;
    }
    const std::string mode = g == Gate::ChatOnly ? std::string("chat") : w.ctx.relay_mode;
    // A new message has 0 runs and starts run 1. Cut off, it comes back with 1 and starts run 2.
    // Cut off again, it comes back with 2 and is given up.
    if (runs_begun(w, m) >= kTakenRuns) {
      give_up(w, m);
      continue;
    }
    answer_one(w, m, with_ocr(w, m.text, {&m}, false), mode, runs_begun(w, m) + 1);
  }
}

// Answers a whole batch with one turn. handle_batch comes here only if every message is from an
// allowed sender, has no pending entry and is no command, so none of that is checked again.
void merged_path(WorkerState& w, const std::vector<std::pair<Msg, Gate>>& batch) {
  std::vector<const Msg*> kept;
  for (const auto& [m, g] : batch) {
    if (seen(w, m)) {
      count_ignored_message(w.ctx.registry_key);
      continue;
    }
    // Drops a message pushed twice within the batch, which the seen check misses because neither
    // copy is marked yet. The kept pointers refer into the batch, which must not change meanwhile.
    if (std::any_of(kept.begin(), kept.end(), [&](const Msg* k) { return k->message_id == m.message_id; })) continue;
    kept.push_back(&m);
  }
  if (kept.empty()) return;
  // All but the last are seen now; the last only once its reply is delivered or kept pending.
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) mark_seen(w, kept[i]->message_id);
  const Msg& first = *kept.front();
  const Msg& last = *kept.back();
  std::vector<std::string> texts;
  for (const Msg* m : kept) texts.push_back(m->text);
  const std::string merged = core::join(texts, "\n");
  if (kept.size() >= 2) log_event(w, "system", ids_of(first), fmt::format("合并 {} 条消息为单次请求", kept.size()), "batch_merged");
  const std::string preview = message_preview_text(merged, first.message_type);
  record_incoming_message(w.ctx.registry_key, preview);
  log_event(w, "incoming", ids_of(first), preview, "received", first.sender_id);
  const std::string content = with_ocr(w, merged, kept, true);
  // Of messages a, b and c, a and b are marked seen and c is taken, holding the merged text of all
  // three. Until this save none of it is journaled, so a crash during OCR leaves all three as new.
  record_taken(w, last, first.chat_id, merged, 1);
  // The turn runs under the first message, as does the source it reports, while the reply goes to
  // the last, whose id also holds the pending entry.
  const Outcome o = run_turn(w, content, first, w.ctx.relay_mode);
  const Ids reply_ids{first.chat_id, last.message_id, last.event_id};
  if (auto r = send_reply(w, last, o.reply); r) {
    record_delivered(w, first.chat_id, merged, o);
    mark_seen(w, last.message_id);
    drop_pending(w, last.message_id);
    save(w);
    mark_relay_replied(w.ctx.registry_key);
    log_event(w, "outgoing", reply_ids, o.reply, "replied");
  } else {
    // Kept pending under the last message, which stays unseen so its redelivery gets the reply.
    reply_failed(w, reply_ids, r.error());
    keep_pending(w, last, first.chat_id, merged, o);
    save(w);
  }
}


void handle_batch(WorkerState& w, std::vector<RemoteIncomingMessage> batch) {
  std::vector<std::pair<Msg, Gate>> admitted;
  for (auto& m : batch) {
    // The gate must see the message before it is moved into the admitted list.
    const Gate g = gate(w, m);
    if (g != Gate::Dropped) admitted.emplace_back(std::move(m), g);
  }
  if (admitted.empty()) {
    save(w);
    return;
  }
  // One message that needs its own treatment sends the whole batch down the single path, where
  // each gets a separate turn. Merging it would mix a command, a limited sender or an owed reply
  // into the others' text.
  const bool per_message = std::any_of(admitted.begin(), admitted.end(), [&](const auto& p) {
    return p.second != Gate::Allowed || has_pending(w, p.first) ||
           classify_relay_command(p.first.text) != RelayCommand::None;
  });
  if (per_message) per_message_path(w, admitted);
  else merged_path(w, admitted);
  save(w);  // what a dropped message marked seen after the last reply
}

// The end of an intake: the journal synced, or the store written whole once the journal is long.
void flush(WorkerState& w) {
  // Does nothing unless a line was appended since the last sync. Syncing here, once per intake,
  // avoids a disk sync for each message.
  if (!w.dirty) return;
  if (w.journal_bytes >= kJournalSaveBytes) return save_now(w);
  w.dirty = false;
  if (auto r = sync_conversation_journal(w.ctx.registry_key, w.ctx.platform); !r) report_error(w, r.error().message);
}

}  // namespace

void handle_message_batch(WorkerState& w, std::vector<RemoteIncomingMessage> batch) {
  handle_batch(w, std::move(batch));
  flush(w);
}

void resume_taken_messages(WorkerState& w, const core::CancelToken& cancel) {
  // Copied out first, since answering a message erases or replaces entries in the map being
  // walked.
  std::vector<std::pair<std::string, PendingRemoteReply>> taken;
  for (const auto& [id, p] : w.store.pending_replies)
    if (is_taken_not_answered(p)) taken.emplace_back(id, p);
  // In the order they were taken.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) {
    // The times are compared as text, and an entry without one sorts first. The stable sort keeps
    // the map's order among equals.
    return a.second.updated_at.value_or("") < b.second.updated_at.value_or("");
  });
  for (const auto& [id, p] : taken) {
    if (cancel.cancelled()) break;
    Msg m;
    m.message_id = id;
    m.chat_id = p.chat_id;
    m.text = p.user_text;
    m.sender_id = p.sender_id.value_or("");
    m.event_id = p.event_id.value_or("");
    // If the target cannot be decrypted the error is reported and the message is still answered,
    // with an empty target.
    if (p.encrypted_reply_target) {
      if (auto t = settings::decrypt_secret(*p.encrypted_reply_target)) m.reply_target = *t;
      else report_error(w, t.error().message);
    }
    // The senders are checked as they are now; the stale rule does not apply.
    const Gate g = gate(w, m);
    if (g == Gate::Dropped) continue;
    // The count was stored before each turn began, so it includes the one that was cut off.
    if (p.taken_runs >= kTakenRuns) {
      give_up(w, m);
      continue;
    }
    log_event(w, "system", ids_of(m), "上次运行中断时这条消息尚未回复，重新处理", "taken_resumed", m.sender_id);
    answer_one(w, m, m.text, g == Gate::ChatOnly ? std::string("chat") : w.ctx.relay_mode, p.taken_runs + 1);
  }
  flush(w);
}

void handle_intake(WorkerState& w, std::vector<RemoteIncomingMessage> intake, const core::CancelToken& cancel) {
  // Consecutive messages of one chat make one batch.
  std::vector<std::vector<RemoteIncomingMessage>> batches;
  // Only neighbours are joined, which keeps the order of arrival: A1, A2, B1, A3 gives the batches
  // A1 with A2, then B1, then A3.
  for (auto& m : intake) {
    if (batches.empty() || batches.back().front().chat_id != m.chat_id) batches.emplace_back();
    batches.back().push_back(std::move(m));
  }
  for (auto& b : batches) {
    // A cancel takes effect between batches. Those left over are neither seen nor taken, so a
    // later push of them is handled as new.
    if (cancel.cancelled()) break;
    handle_batch(w, std::move(b));
  }
  flush(w);
}


// ---- the run -------------------------------------------------------------------------------

namespace {

// Shared by the connector's thread and the worker. Each field changes under the lock and is
// followed by notify_all, because producer and worker wait on the same condition for different
// things and waking one alone could pick the wrong one.
struct Channel {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<RemoteIncomingMessage> q;
  bool worker_gone = false;
  bool loop_done = false;
};

class Host final : public LoopHost {
 public:
  Host(std::shared_ptr<Channel> ch, RelayRunContext ctx, core::CancelToken cancel)
      : ch_(std::move(ch)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  // Blocks the connector while the queue is full, which slows intake to the worker's pace. False
  // means the message was not queued, because the run was cancelled or the worker has ended.
  bool deliver(RemoteIncomingMessage m) override {
    std::unique_lock lock(ch_->mu);
    ch_->changed.wait(lock, [&] { return ch_->worker_gone || cancel_.cancelled() || ch_->q.size() < kChannelCapacity; });
    if (ch_->worker_gone || cancel_.cancelled()) return false;
    ch_->q.push_back(std::move(m));
    ch_->changed.notify_all();
    return true;
  }
  void connected(bool up, const std::string& text) override {
    mark_relay_connected(ctx_.registry_key, up, text);
    // The character's binding is stamped only on coming up, and only for a relay bound to a
    // character.
    if (up && ctx_.character_id) {
      if (auto r = touch_binding_connected(*ctx_.character_id, now_rfc3339()); !r)
        record_relay_error(ctx_.registry_key, r.error().message);
    }
  }
  void error(const std::string& text) override { record_relay_error(ctx_.registry_key, text); }
  const core::CancelToken& cancel() const override { return cancel_; }

 private:
  std::shared_ptr<Channel> ch_;
  RelayRunContext ctx_;
  core::CancelToken cancel_;
};

// One per conversation store, held by a run's worker from its load to its last save: a run started
// again at once waits for the one it replaced, or both would write the same store and journal.
std::shared_ptr<std::mutex> store_mutex(const std::string& key, const std::string& platform) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> all;
  std::lock_guard lock(guard);
  // The map holds weak pointers, so a mutex lives only as long as some run uses it. The newline
  // keeps key and platform apart in the joined name.
  auto& slot = all[key + "\n" + platform_key(platform)];
  auto m = slot.lock();
  if (!m) slot = m = std::make_shared<std::mutex>();
  return m;
}

void run_worker(RelayRunContext ctx, std::shared_ptr<Connector> connector, std::shared_ptr<Channel> ch,
                core::CancelToken cancel) {
  const auto store_lock = store_mutex(ctx.registry_key, ctx.platform);
  // Held until the function returns, past the last save. The shared pointer is declared first so
  // that the mutex outlives this lock.
  std::unique_lock hold(*store_lock);
  auto w = make_worker_state(ctx, std::move(connector));
  w->store = load_character_conversation_store(ctx.registry_key, ctx.platform);
  std::error_code ec;  // a journal left by a run that died is taken in by this run's next save
  // If there is no journal the error code is set and the count stays 0. An existing one counts
  // towards the size limit and makes the end of this run write the store whole.
  if (const auto n = std::filesystem::file_size(conversation_journal_path(ctx.registry_key, ctx.platform), ec); !ec)
    w->journal_bytes = static_cast<std::size_t>(n);
  if (!w->store.session_ids.empty() || !w->store.histories.empty())
    append_relay_log(ctx.registry_key, "system", {}, {}, {},
                     fmt::format("已恢复 {} 个{}会话上下文", w->store.session_ids.size(), ctx.platform), "context_restored");
  // What the last run took and never answered comes before anything new.
  resume_taken_messages(*w, cancel);
  for (;;) {
    RemoteIncomingMessage first;
    bool full = false;
    {
      std::unique_lock lock(ch->mu);
      ch->changed.wait(lock, [&] { return cancel.cancelled() || ch->loop_done || !ch->q.empty(); });
      // After the connector's loop ends, messages still queued are handled first and the worker
      // stops once the queue is empty. A cancel stops it at once.
      if (cancel.cancelled() || ch->q.empty()) break;
      // Measured before the message is taken out, since removing it makes the queue one short of
      // full.
      full = ch->q.size() >= kChannelCapacity;
      first = std::move(ch->q.front());
      ch->q.pop_front();
      ch->changed.notify_all();
    }
    // The pause lets a burst be answered together; a full queue has gathered all it can.
    if (!full) relay_wait(std::chrono::milliseconds(300), cancel);
    std::vector<RemoteIncomingMessage> intake{std::move(first)};
    {
      std::lock_guard lock(ch->mu);
      while (!ch->q.empty()) {
        intake.push_back(std::move(ch->q.front()));
        ch->q.pop_front();
      }
      // Wakes a connector blocked in deliver, as the queue now has room.
      ch->changed.notify_all();
    }
    handle_intake(*w, std::move(intake), cancel);
  }
  // The run ends with its store whole and no journal to replay.
  if (w->journal_bytes > 0 || w->dirty) save_now(*w);
  std::lock_guard lock(ch->mu);
  // Set after the last save, so a deliver that is waiting returns false instead of waiting for a
  // worker that will not come back.
  ch->worker_gone = true;
  ch->changed.notify_all();
}

// Owns the run's two threads. They work on their own copies and the shared channel, not on this
// object, so they can outlive it when detached.
class RunTask final : public RelayTask, public std::enable_shared_from_this<RunTask> {
 public:
  RunTask(RelayRunContext ctx, std::shared_ptr<Connector> connector, core::CancelToken cancel)
      : ch_(std::make_shared<Channel>()) {
    cancel_id_ = cancel.on_cancel([ch = ch_] {
      // Taking the lock before notifying closes a gap: a waiter that has just found no cancel but
      // is not yet asleep would otherwise miss the wake-up. The callback is registered before the
      // threads start.
      std::lock_guard lock(ch->mu);
      ch->changed.notify_all();
    });
    cancel_ = cancel;
    worker_ = std::thread(run_worker, ctx, connector, ch_, cancel);
    loop_ = std::thread([ctx, connector, ch = ch_, cancel] {
      Host host(ch, ctx, cancel);
      connector->run(ctx, host);
      {
        std::lock_guard lock(ch->mu);
        ch->loop_done = true;
        ch->changed.notify_all();
      }
      if (!cancel.cancelled()) mark_relay_stopped(ctx.registry_key);  // the loop gave up by itself
    });
  }
  ~RunTask() override {
    // The destructor raises no cancel itself, so joining waits until the threads end through a
    // cancel or the end of the connector's loop.
    cancel_.remove_callback(cancel_id_);
    for (auto* t : {&loop_, &worker_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) t->detach();  // only when the run ends itself
      else t->join();
    }
  }
  void abort_and_wait() override {
    // Skips the calling thread, since a thread cannot join itself.
    for (auto* t : {&loop_, &worker_})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  void abort() override {
    // The signal is raised already; the threads are joined off the caller, which may hold a
    // command thread or be one of them.
    auto self = shared_from_this();
    // The captured pointer keeps this object alive until both threads are joined, while the caller
    // returns at once. It requires the object to be owned by a shared pointer, as launch_relay_run
    // makes it.
    core::task_pool().post([self] {
      for (auto* t : {&self->loop_, &self->worker_})
        if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    });
  }

 private:
  std::shared_ptr<Channel> ch_;
  core::CancelToken cancel_;
  std::uint64_t cancel_id_ = 0;
  std::thread worker_;
  std::thread loop_;
};

}  // namespace

// The threads start during construction, so the relay may already be running when this returns.
std::shared_ptr<RelayTask> launch_relay_run(RelayRunContext ctx, std::shared_ptr<Connector> connector,
                                            core::CancelToken cancel) {
  return std::make_shared<RunTask>(std::move(ctx), std::move(connector), std::move(cancel));
}

}  // namespace relay
