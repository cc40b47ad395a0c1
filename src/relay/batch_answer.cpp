// The answers: a batch's turns with their images' text, the steps that record each reply before it
// goes out and once the platform took it, the batches of one chat, and a start's resume of what
// the store owes (batch.hpp).
#include "relay/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/clock.hpp"
#include "core/strings.hpp"
#include "relay/batch_internal.hpp"
#include "relay/compress.hpp"
#include "relay/log.hpp"
#include "relay/platform.hpp"
#include "relay/registry.hpp"
#include "relay/text.hpp"

namespace relay {

namespace batch_detail {
namespace {

constexpr const char* kFallbackReply = "抱歉，我暂时无法处理这条消息，请稍后重试。";
// To the chat of a message whose turn was cut off by the program's end twice.
constexpr const char* kGivenUpNotice = "抱歉，处理这条消息时程序两次意外中断，已放弃处理，请重新发送。";
constexpr const char* kImageGone = "图片已失效，无法重新获取";
// A message's turn is begun at most this often; one cut off that many times is given up.
constexpr std::uint32_t kTakenRuns = 2;

std::string label(const WorkerState& w) { return label_of(w.ctx.platform); }

// ---- the records of an answer, under w.mu -------------------------------------------------------

// The message a record stands for, to answer it in a later run than the one that took it in.
Msg message_of(const WorkerState& w, const std::string& id, const PendingRemoteReply& p) {
  Msg m;
  m.message_id = id;
  m.chat_id = p.chat_id;
  m.text = p.user_text;
  m.message_type = p.message_type.value_or("text");
  m.sender_id = p.sender_id.value_or("");
  m.event_id = p.event_id.value_or("");
  m.reply_target = decrypted(w, p.encrypted_reply_target);
  for (const auto& img : p.images) {
    Msg::Image out;
    if (img.encrypted_ref) out.ref = decrypted(w, img.encrypted_ref);
    if (img.error) out.error = img.error;
    else if (out.ref.empty()) out.error = kImageGone;
    m.images.push_back(std::move(out));
  }
  return m;
}

// Before the model is called the message is taken (a turn of a merged batch under its last
// message, with the batch's text and images).
void record_taken(WorkerState& w, const Msg& under, const std::string& user_text, std::uint32_t run,
                  std::vector<PendingImage> images) {
  PendingRemoteReply p;
  if (const PendingRemoteReply* had = pending_of(w, under.message_id)) p = *had;
  set_owed_state(p, OwedState::Taken);
  p.chat_id = under.chat_id;
  p.user_text = user_text;
  p.taken_runs = run;
  p.images = std::move(images);
  if (!under.event_id.empty()) p.event_id = under.event_id;
  if (!under.sender_id.empty()) p.sender_id = under.sender_id;
  if (!p.encrypted_reply_target) p.encrypted_reply_target = encrypted(w, under.reply_target);
  keep_pending(w, under.message_id, std::move(p));
  commit(w, false);
}

void append_conversation_turn(WorkerState& w, const std::string& chat_id, const std::string& user_text,
                              const std::optional<std::string>& reply) {
  w.change.chats.insert(chat_id);
  auto& h = w.store.histories[chat_id];
  h.push_back(HistoryEntry{"user", user_text});
  if (reply && !core::is_blank(*reply)) h.push_back(HistoryEntry{"assistant", std::string(core::trim(*reply))});
  compact_conversation_history(h);
}

// A message seen before, where a batch answered message by message meets it: counted and logged.
void duplicate(WorkerState& w, const Msg& m) {
  count_ignored_message(w.ctx.registry_key);
  log_event(w, "incoming", ids_of(m), message_preview_text(m.text, m.message_type), "ignored_duplicate", m.sender_id);
}

// ---- a turn --------------------------------------------------------------------------------------

struct Reply {
  std::string text = kFallbackReply;
  std::optional<std::string> session_id;
  bool local_failed = false;
};

std::vector<chat::HistoryMessage> history_of(WorkerState& w, const std::string& chat_id) {
  Lock lock(w.mu);
  std::vector<chat::HistoryMessage> out;
  if (auto it = w.store.histories.find(chat_id); it != w.store.histories.end())
    for (const auto& e : it->second) out.push_back(chat::HistoryMessage{e.role, e.content});
  return out;
}

std::optional<std::string> session_of(WorkerState& w, const std::string& chat_id) {
  Lock lock(w.mu);
  if (auto it = w.store.session_ids.find(chat_id); it != w.store.session_ids.end()) return it->second;
  return std::nullopt;
}

chat::ChatSourceContext source_of(const WorkerState& w, const Msg& m) {
  chat::ChatSourceContext s;
  s.source = std::string(key_of(w.ctx.platform)) + "_remote";
  s.source_label = "远程·" + label(w);
  s.source_platform = key_of(w.ctx.platform);
  s.source_chat_id = m.chat_id;
  s.source_message_id = m.message_id;
  s.source_event_id = m.event_id;
  s.source_workspace = w.ctx.workspace_dir;
  return s;
}

// Every relay turn is a remote one: read-only tools by default, or approval of each call.
chat::StreamTurnOptions turn_options(const WorkerState& w) {
  chat::StreamTurnOptions o;
  o.remote_limit = w.ctx.senders.tool_policy == std::optional<std::string>("approve_all")
                       ? chat::StreamTurnOptions::RemoteLimit::ApproveEveryTool
                       : chat::StreamTurnOptions::RemoteLimit::ReadOnlyTools;
  return o;
}

Reply run_turn(WorkerState& w, const std::string& text, const Msg& first, const std::string& mode) {
  chat::ChatAssistantRequest req;
  req.content = text;
  req.mode = mode;
  req.history = history_of(w, first.chat_id);
  req.session_id = session_of(w, first.chat_id);
  req.character_id = w.ctx.character_id;
  req.source = source_of(w, first);
  // The turn's id, made here as the turn would make it itself, keys what the connector publishes
  // for it from its start to its end (the WeChat chat its media tools send to).
  req.request_id = core::uuid_v4();
  struct TurnScope {
    Connector* connector;
    const std::string& id;
    ~TurnScope() {
      if (connector) connector->turn_ended(id);
    }
  } scope{w.connector.get(), *req.request_id};
  if (w.connector) w.connector->turn_started(w.ctx, first, *req.request_id);
  const chat::TurnResult r = w.env->run_turn(req, turn_options(w));
  // A failure's own text goes to the relay log whole, and to the chat platform never where it can
  // name this machine's files: a local failure's text (on a full disk, the session file under the
  // owner's home) was sent as "抱歉，本地处理失败：{}", and a model error's reply is the fallback
  // too when its error names a local path.
  Reply o;
  if (r.response) {
    o.text = r.response->reply;
    if (!r.response->session_id.empty()) o.session_id = r.response->session_id;
  }
  if (r.error || !r.response) {
    o.local_failed = true;
    report_error(w, fmt::format("本地处理失败：{}", r.error ? r.error->message : std::string("未知错误")));
    if (r.response && r.error && names_local_path(r.error->message)) o.text = kFallbackReply;
    // A reply longer than a platform's message (an answer stopped at its bound keeps 16 MB before
    // its failure) goes out cut before its failure line, not through it: the chat learns why it
    // ends there. The kept reply is then that message, not the whole text.
    else if (r.failure) o.text = reply_keeping_ending(o.text, *r.failure);
  }
  return o;
}

std::string escape_ocr(std::string_view text) {
  std::string out(text);
  for (std::size_t pos = 0; (pos = out.find("</image_ocr>", pos)) != std::string::npos; pos += 14)
    out.replace(pos, 12, "&lt;/image_ocr>");
  return out;
}

// An image's bytes: as the link fetched them, or fetched again by its ref.
core::Result<std::string> image_bytes(WorkerState& w, const Msg::Image& img) {
  if (img.bytes) return *img.bytes;
  if (img.error) return core::fail(*img.error);
  if (img.ref.empty() || !w.connector) return core::fail(kImageGone);
  return w.connector->fetch_image(w.ctx, img.ref);
}

// The text of a turn with the images' OCR texts; logs per image.
std::string with_ocr(WorkerState& w, const std::string& text, const std::vector<const Msg*>& msgs, bool merged) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (const Msg* m : msgs) {
    const Ids ids = merged ? Ids{} : ids_of(*m);
    for (const auto& img : m->images) {
      ++i;
      auto bytes = image_bytes(w, img);
      if (!bytes) {
        const std::string& e = bytes.error().message;
        parts.push_back(fmt::format("[图片 {} 下载失败: {}]", i, e));
        log_event(w, merged ? "error" : "system", ids, fmt::format("图片 {} 下载失败: {}", i, e),
                  merged ? "image_download_failed" : "image_download_error");
        continue;
      }
      auto t = w.env->ocr ? w.env->ocr(*bytes) : core::Result<std::string>(core::fail("未启用图片识别"));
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
  // The text the WeChat link gives a message of images without words.
  if (msgs.size() == 1 && msgs.front()->text == "收到一条图片消息")
    return fmt::format("用户发送了图片，以下是 OCR 识别结果：\n{}", joined);
  return fmt::format("{}\n\n以下是用户同时发送的图片 OCR 识别结果：\n{}", text, joined);
}

// ---- the answer --------------------------------------------------------------------------------

// What a reply answers: the message it goes to (the one its record is kept under), its chat, the
// user's text the chat's history gets, and the ids its log lines carry.
struct Answering {
  const Msg& to;
  std::string chat_id;
  std::string user_text;
  Ids ids;
};

core::Status send(WorkerState& w, const Msg& to, const std::string& text, const std::string& send_id) {
  if (!w.connector) return core::fail("平台连接不可用");
  return w.connector->send_reply(w.ctx, to, prepare_reply_text(text), send_id);
}

// Before a reply goes out, its record holds it ("sending") with the id it goes out under, on the
// disk: written but not synced, a power cut could lose it after the platform took the reply, and
// the next start would run the turn again and send a second reply under a new id.
std::string keep_sending(WorkerState& w, const Answering& a, const Reply& r) {
  Lock lock(w.mu);
  PendingRemoteReply p;
  if (const PendingRemoteReply* had = pending_of(w, a.to.message_id)) p = *had;
  set_owed_state(p, OwedState::Sending);
  p.chat_id = a.chat_id;
  p.user_text = a.user_text;
  p.assistant_reply = r.text;
  p.session_id = r.session_id;
  p.local_failed = r.local_failed;
  if (!a.to.event_id.empty()) p.event_id = a.to.event_id;
  if (!p.send_id && w.connector)
    if (std::string id = w.connector->new_send_id(); !id.empty()) p.send_id = std::move(id);
  const std::string send_id = p.send_id.value_or("");
  keep_pending(w, a.to.message_id, std::move(p));
  commit(w, true);
  return send_id;
}

// The answered step: the platform took the reply. The chat's history and session get the turn,
// the message is seen and owed nothing more.
void answered(WorkerState& w, const Answering& a, const Reply& r, const char* status) {
  {
    Lock lock(w.mu);
    if (r.session_id && !core::is_blank(*r.session_id)) w.store.session_ids[a.chat_id] = std::string(core::trim(*r.session_id));
    append_conversation_turn(w, a.chat_id, a.user_text, r.local_failed ? std::nullopt : std::optional(r.text));
    settled(w, a.to.message_id);
    commit(w, false);
  }
  mark_relay_replied(w.ctx.registry_key);
  log_event(w, "outgoing", a.ids, r.text, status);
}

// The kept-owed step: the reply did not get through. It stays kept under the message, which stays
// unseen, for the platform's next push of it or the relay's next start.
void kept_owed(WorkerState& w, const Answering& a) {
  Lock lock(w.mu);
  if (PendingRemoteReply* p = pending_of(w, a.to.message_id)) {
    PendingRemoteReply kept = *p;
    set_owed_state(kept, OwedState::Owed);
    keep_pending(w, a.to.message_id, std::move(kept));
  }
  commit(w, false);
}

const PlatformRow::DeliveryLines& delivery_lines(const WorkerState& w) { return row_of(w.ctx.platform).delivery; }

void log_line(const WorkerState& w, const Ids& ids, const PlatformRow::Line& line) {
  if (*line.status) log_event(w, "system", ids, line.preview, line.status);
}

void reply_failed(const WorkerState& w, const Ids& ids, const core::Error& e, const char* preview) {
  report_error(w, fmt::format("{}回复失败：{}", label(w), e.message));
  log_event(w, "error", ids, preview, "reply_failed");
}

// A turn's reply, kept, sent and answered, or kept owed when it did not get through.
void deliver_reply(WorkerState& w, const Answering& a, const Reply& r, bool merged) {
  const std::string send_id = keep_sending(w, a, r);
  if (auto sent = send(w, a.to, r.text, send_id); !sent) {
    const auto& lines = delivery_lines(w);
    reply_failed(w, a.ids, sent.error(), merged ? lines.merged_failed : lines.failed);
    if (!merged) log_line(w, a.ids, lines.before_keeping);
    kept_owed(w, a);
    if (!merged) log_line(w, a.ids, lines.after_keeping);
    return;
  }
  answered(w, a, r, "replied");
}

// A reply kept from before (its delivery failed, or the program ended while it went out) goes out
// again under its id, and no turn runs.
void send_kept(WorkerState& w, const Msg& m) {
  PendingRemoteReply p;
  {
    Lock lock(w.mu);
    const PendingRemoteReply* had = pending_of(w, m.message_id);
    if (!had) return;
    p = *had;
  }
  Msg to = m;
  if (to.reply_target.empty()) to.reply_target = decrypted(w, p.encrypted_reply_target);
  // The chat the reply is recorded under: the kept one, or the message's when none was kept. The
  // lines before the answer name the kept chat as it was kept.
  const std::string chat_id = core::is_blank(p.chat_id) ? m.chat_id : std::string(core::trim(p.chat_id));
  const std::optional<std::string> event_id = p.event_id ? p.event_id : std::optional(m.event_id);
  const Ids ids{p.chat_id, m.message_id, event_id};
  log_event(w, "system", ids, "检测到待重试回复，跳过本地重复处理并继续投递", "pending_reply_retrying");
  const Answering a{to, chat_id, core::is_blank(p.user_text) ? m.text : std::string(core::trim(p.user_text)),
                    Ids{chat_id, m.message_id, event_id}};
  if (auto r = send(w, to, p.assistant_reply, p.send_id.value_or("")); !r) {
    report_error(w, fmt::format("{}回复失败：{}", label(w), r.error().message));
    log_event(w, "error", ids, fmt::format("{}回复失败（待重试回复仍未投递）", label(w)), "reply_failed_pending");
    log_line(w, ids, delivery_lines(w).kept_failed_again);
    kept_owed(w, a);
    return;
  }
  answered(w, a, Reply{p.assistant_reply, p.session_id, p.local_failed}, "replied_after_retry");
}

// One message's turn, taken first, then its reply delivered or kept owed.
void answer_one(WorkerState& w, const Msg& m, const std::string& mode, std::uint32_t run) {
  const std::string content = with_ocr(w, m.text, {&m}, false);
  {
    Lock lock(w.mu);
    std::vector<PendingImage> images;
    if (const PendingRemoteReply* p = pending_of(w, m.message_id)) images = p->images;
    record_taken(w, m, m.text, run, std::move(images));
  }
  const Reply r = run_turn(w, content, m, mode);
  if (r.local_failed) log_event(w, "error", ids_of(m), "本地处理失败，已返回降级回复", "local_process_failed");
  deliver_reply(w, Answering{m, m.chat_id, m.text, ids_of(m)}, r, false);
}

// A taken message whose turns were cut off every time: the chat is told, the id is answered.
void give_up(WorkerState& w, const Msg& m) {
  report_error(w, "消息处理多次中断，已放弃");
  log_event(w, "error", ids_of(m), "消息处理两次中断，已放弃并通知对方", "taken_given_up", m.sender_id);
  if (auto r = send(w, m, kGivenUpNotice, ""); !r) reply_failed(w, ids_of(m), r.error(), delivery_lines(w).failed);
  Lock lock(w.mu);
  settled(w, m.message_id);
  commit(w, false);
}

// "/new" and "/compress": answered at once and kept at once. The store is saved with the answer
// rather than left for the next save, which a stop or a crash before it would lose: the chat was
// told its context was reset (or compressed) and must find it so.
void answer_chat_command(WorkerState& w, const Msg& m, RelayCommand cmd) {
  std::string text;
  if (cmd == RelayCommand::Reset) {
    {
      Lock lock(w.mu);
      w.store.histories.erase(m.chat_id);
      w.store.session_ids.erase(m.chat_id);
    }
    text = "上下文已重置，请开始新对话";
  } else {
    std::vector<HistoryEntry> history;
    {
      Lock lock(w.mu);
      if (auto h = w.store.histories.find(m.chat_id); h != w.store.histories.end()) history = h->second;
    }
    text = compress_chat_history(history, session_of(w, m.chat_id), source_of(w, m), w.ctx.relay_mode, w.ctx.character_id,
                                 turn_options(w));
    Lock lock(w.mu);
    if (history.empty()) w.store.histories.erase(m.chat_id);
    else w.store.histories[m.chat_id] = std::move(history);
  }
  (void)send(w, m, text, "");
  {
    Lock lock(w.mu);
    settled(w, m.message_id);
    save_now(w);
  }
  log_event(w, "outgoing", ids_of(m), text, "command_reply");
}

// ---- batches -------------------------------------------------------------------------------------

// A message of a batch: new (its record says how far it got), or seen before, which is told when
// it is reached: owed the reply kept for it by then, or a duplicate.
struct Item {
  const Intaken* in;
  bool again;
  OwedState state;
  std::uint32_t runs;
};

// Each message of the batch answered in its turn: a duplicate counted, a kept reply sent again, a
// command answered, a message cut off too often given up, any other one its own turn.
void answer_one_by_one(WorkerState& w, const std::vector<Item>& items) {
  for (const Item& it : items) {
    const Msg& m = it.in->message;
    if (it.again) {
      bool owed;
      {
        Lock lock(w.mu);
        owed = owes_kept_reply(w, m.message_id);
      }
      if (owed) send_kept(w, m);
      else duplicate(w, m);
      continue;
    }
    const std::string preview = message_preview_text(m.text, m.message_type);
    record_incoming_message(w.ctx.registry_key, preview);
    log_event(w, "incoming", ids_of(m), preview, "received", m.sender_id);
    // Only allowed senders may reset or compress a chat.
    const RelayCommand cmd = it.in->chat_only ? RelayCommand::None : classify_relay_command(m.text);
    if (cmd != RelayCommand::None) {
      answer_chat_command(w, m, cmd);
      continue;
    }
    if (it.runs >= kTakenRuns) {
      give_up(w, m);
      continue;
    }
    answer_one(w, m, it.in->chat_only ? std::string("chat") : w.ctx.relay_mode, it.runs + 1);
  }
}

// A burst of one chat from allowed senders is one turn, answered to its last message. A duplicate
// among them is counted, with no line of its own.
void answer_as_one_turn(WorkerState& w, const std::vector<Item>& items) {
  std::vector<const Msg*> kept;
  for (const Item& it : items) {
    if (it.again) count_ignored_message(w.ctx.registry_key);
    else kept.push_back(&it.in->message);
  }
  if (kept.empty()) return;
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
  {
    // All but the last are answered with it; the last holds the turn (and their images).
    Lock lock(w.mu);
    std::vector<PendingImage> images;
    for (const Msg* m : kept)
      if (const PendingRemoteReply* p = pending_of(w, m->message_id)) images.insert(images.end(), p->images.begin(), p->images.end());
    for (std::size_t i = 0; i + 1 < kept.size(); ++i) {
      settled(w, kept[i]->message_id);
    }
    record_taken(w, last, merged, 1, std::move(images));
  }
  const Reply r = run_turn(w, content, first, w.ctx.relay_mode);
  const Ids reply_ids = delivery_lines(w).merged_reply_names_last ? Ids{first.chat_id, last.message_id, last.event_id} : ids_of(first);
  // A reply that did not get through is kept owed under the last message, as one message's turn's
  // is, and goes out again on the platform's next push of it or the next start. It stays so: were
  // the turn recorded as answered (its history kept, "replied" logged), a reply the chat never got
  // would be reported as given.
  deliver_reply(w, Answering{last, first.chat_id, merged, reply_ids}, r, true);
}

// The batch's messages one by one when one is a command, is owed a kept reply, was cut off in a
// run before, or comes from a chat-only sender; otherwise as one turn.
void handle_batch(WorkerState& w, const std::vector<Intaken>& batch) {
  std::vector<Item> items;
  bool one_by_one = false;
  {
    Lock lock(w.mu);
    std::set<std::string> ids;
    for (const Intaken& in : batch) {
      const Msg& m = in.message;
      const bool repeated = !ids.insert(m.message_id).second;  // a message before it has its id
      const PendingRemoteReply* p = pending_of(w, m.message_id);
      const bool owed = owes_kept_reply(w, m.message_id);
      // No record: answered since (or before) it was pushed.
      const bool again = !p || owed || in.duplicate || repeated;
      const OwedState state = p ? owed_state(*p) : OwedState::Received;
      items.push_back(Item{&in, again, state, p ? p->taken_runs : 0});
      if (owed || (!again && (state != OwedState::Received || in.chat_only)) ||
          classify_relay_command(m.text) != RelayCommand::None)
        one_by_one = true;
    }
  }
  if (one_by_one) answer_one_by_one(w, items);
  else answer_as_one_turn(w, items);
}

}  // namespace
}  // namespace batch_detail

void answer_intake(WorkerState& w, std::vector<Intaken> intake, const core::CancelToken& cancel) {
  using namespace batch_detail;
  // Consecutive messages of one chat make one batch.
  std::vector<std::vector<Intaken>> batches;
  for (auto& in : intake) {
    if (batches.empty() || batches.back().front().message.chat_id != in.message.chat_id) batches.emplace_back();
    batches.back().push_back(std::move(in));
  }
  for (const auto& b : batches) {
    if (cancel.cancelled()) break;
    handle_batch(w, b);
  }
  Lock lock(w.mu);
  flush(w);
}

void resume_owed_messages(WorkerState& w, const core::CancelToken& cancel) {
  using namespace batch_detail;
  std::vector<Intaken> owed;
  {
    Lock lock(w.mu);
    std::vector<std::pair<std::string, PendingRemoteReply>> all(w.store.pending_replies.begin(), w.store.pending_replies.end());
    // In the order they were taken in (older stores: by their last change).
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (a.second.order != b.second.order) return a.second.order < b.second.order;
      return a.second.updated_at.value_or("") < b.second.updated_at.value_or("");
    });
    for (const auto& [id, p] : all) {
      Msg m = message_of(w, id, p);
      const OwedState s = owed_state(p);
      if (s == OwedState::Sending || s == OwedState::Owed) {
        owed.push_back(Intaken{std::move(m), false});
        continue;
      }
      // The senders are checked as they are now; the stale rule does not apply.
      const Gate g = gate(w, m, true);
      if (g == Gate::Dropped) continue;
      log_event(w, "system", ids_of(m), "上次运行中断时这条消息尚未回复，重新处理", "taken_resumed", m.sender_id);
      owed.push_back(Intaken{std::move(m), g == Gate::ChatOnly});
    }
    commit(w, false);
  }
  answer_intake(w, std::move(owed), cancel);
}

}  // namespace relay
