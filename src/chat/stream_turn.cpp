#include "chat/stream_turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "agent/pending_approvals.hpp"
#include "agent/clarifications.hpp"
#include "agent/registry.hpp"
#include "chat/attachments.hpp"
#include "chat/message_log.hpp"
#include "chat/prompt.hpp"
#include "chat/prompt_texts.hpp"
#include "chat/running_turns.hpp"
#include "chat/task_state.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_hooks.hpp"
#include "chat/turn_state.hpp"
#include "chat/waits.hpp"
#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/executor.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"
#include "llm/stream.hpp"
#include "session/session.hpp"

namespace chat {

namespace {

using core::Json;
using core::log::Level;

constexpr std::uint32_t kMaxSummarizeFailures = 3;
constexpr std::uint32_t kMaxContinuations = 3;
constexpr std::size_t kTracePreviewChars = 500;

constexpr const char* kProtocolUnsupported =
    "当前供应商使用 OpenAI Response 协议，暂不支持代理工作模式的工具调用。请在设置中改为 OpenAI / Anthropic / Gemini。";

// Releases the turn's share of the process-wide state on every way out.
struct TurnGuard {
  std::string request_id;
  agent::TurnKey turn;
  ~TurnGuard() {
    unregister_chat_stream(request_id, turn.generation);
    agent::cancel_request_approvals(turn);
    agent::forget_turn_clarifications(turn);
  }
};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Json opt_json(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json trace_calls(const std::vector<llm::LlmToolCall>& calls) {
  Json a = Json::array();
  for (const auto& c : calls) a.push(Json::object({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}}));
  return a;
}

// ---- message list clean-up before a call ------------------------------------------------------

void merge_adjacent_user_messages(std::vector<llm::LlmMessage>& messages) {
  for (std::size_t i = 0; i + 1 < messages.size();) {
    auto& a = messages[i];
    auto& b = messages[i + 1];
    if (a.role == "user" && b.role == "user" && !a.tool_call_id && !b.tool_call_id) {
      a.content += "\n\n";
      a.content += b.content;
      // The later message's images go with its text.
      for (auto& img : b.images) a.images.push_back(std::move(img));
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i + 1));
      continue;
    }
    ++i;
  }
}

std::size_t drop_unanswered_tool_calls(std::vector<llm::LlmMessage>& messages) {
  std::unordered_set<std::string> answered;
  for (const auto& m : messages)
    if (m.tool_call_id) answered.insert(*m.tool_call_id);
  std::size_t removed = 0;
  for (auto& m : messages) {
    if (!m.tool_calls) continue;
    auto& calls = *m.tool_calls;
    const std::size_t before = calls.size();
    std::erase_if(calls, [&](const llm::LlmToolCall& c) { return !answered.contains(c.id); });
    removed += before - calls.size();
    if (calls.empty()) {
      m.tool_calls.reset();
      m.thinking_blocks.clear();  // a thinking block goes back only with the calls it led to
    }
  }
  return removed;
}

bool lists_write_todos(const std::vector<llm::LlmMessage>& messages) {
  for (const auto& m : messages) {
    if (m.role != "assistant" || !m.tool_calls) continue;
    for (const auto& c : *m.tool_calls)
      if (c.name == "write_todos") return true;
  }
  return false;
}

}  // namespace

void log_turn(Level level, const TurnSetup& setup, std::string_view message, core::log::Fields fields) {
  fields.insert(fields.begin(), {"request_id", Json(setup.request_id)});
  core::log::write(level, kLogTarget, message, fields);
}

llm::LlmEndpoint TurnSetup::endpoint() const {
  const auto& r = route.route;
  return llm::endpoint_for(r);
}

namespace {

// ---- the ends of a turn ---------------------------------------------------------------------

ChatAssistantResponse response_of(const StreamTurnState& st, std::string reply, const std::string& session_id) {
  return ChatAssistantResponse{std::move(reply), st.setup.input.mode, session_id, st.setup.route.model_label, std::nullopt,
                               st.conv.total_prompt_tokens, st.conv.total_completion_tokens};
}

// `failure`: the error a failed turn's reply ends with (its text) and its kind, kept on its line
// (add_failure_line_keys).
// `task`: an agent turn's task change, written with the line (state.json and task.json once each).
// `left`: the syncs the end makes once the page was told; `log_first`: the log's lines are synced
// before this returns all the same.
// The reply goes into the entry and comes back after, and the turn's segments and parts are let
// go once their line's form is made: an answer near its bound is held once at a time here.
core::Result<std::string> log_exchange(StreamTurnState& st, std::string& reply, bool finished,
                                       const std::optional<core::Error>& failure, std::optional<TaskChange> task,
                                       core::Status* task_written, std::optional<EndSyncs>* left, bool log_first) {
  auto extra = usage_line_keys(std::nullopt, st.conv.total_prompt_tokens, st.conv.total_completion_tokens, st.setup.route.model_label);
  if (auto seg = st.out.segments().to_json()) {
    if (!extra) extra = LineKeys{};
    (*extra)["segments"] = std::move(*seg->find("segments"));
  }
  st.out.release_reply();
  if (failure) {
    if (!extra) extra = LineKeys{};
    add_failure_line_keys(*extra, failure->message, failure->code);
  }
  MessageLogEntry entry{st.setup.input.session_id, stored_user_text(st.setup.input), std::move(reply),
                        st.setup.project, clone_source_context(st.setup.input), std::move(extra), finished};
  entry.user_logged = st.user_logged;
  entry.task = std::move(task);
  entry.task_written = task_written;
  entry.start = st.started.get();
  entry.left_syncs = left;
  entry.log_synced_first = log_first;
  auto logged = append_session_message_log(entry);
  reply = std::move(entry.assistant_text);
  return logged;
}

void record_usage(const StreamTurnState& st, const char* status, std::string_view reply,
                  std::optional<std::string> error = std::nullopt) {
  record_turn_usage({kStreamSource, status, &st.setup.input, st.setup.request_id, &st.setup.route.route, reply, st.conv.total_prompt_tokens,
                     st.conv.total_completion_tokens, std::move(error)});
}

// The four ways a turn ends.
enum class Outcome { Success, RoundLimit, Cancelled, LlmError };

enum class DoneEvent { None, BeforeWrite, AfterUsage };

// What the message log's failure does beside the failed envelope.
enum class OnLogFailure { Nothing, ErrorEvent, ErrorLog };

// The trace's "finish" data beside status and tool_rounds.
struct FinishTrace {
  bool reply_length = false;
  bool max_rounds = false;
  bool error = false;
  bool usage = false;
};

struct OutcomeRow {
  Outcome outcome;
  const char* word;  // the usage row's status and the trace's "finish" status
  TaskChange::Kind task;  // what an agent turn's task becomes
  const char* task_failure_log;  // the error log when the session or task state cannot be written
  bool completes_session;  // the message log's flag: an active session becomes completed
  // When `chat-stream-done` goes out (a failed turn ends on its error event instead). A cancelled
  // turn sends it with its stop notice, after its task's pause and before its line: the page that
  // stopped it then finds the task paused, and is not left waiting when the log cannot be written.
  DoneEvent done;
  // The log's lines are synced before `done` goes out (one fdatasync, beside the state files'
  // temporaries): an answer the page shows as done survives a power cut. The other syncs follow.
  bool log_synced_before_done;
  OnLogFailure on_log_failure;
  bool maintenance;  // the session's memory maintenance is scheduled
  FinishTrace trace;
};

constexpr OutcomeRow kOutcomes[] = {
    {.outcome = Outcome::Success,
     .word = "success",
     .task = TaskChange::Kind::Complete,
     .task_failure_log = "更新完成任务状态失败",
     .completes_session = true,
     .done = DoneEvent::AfterUsage,
     .log_synced_before_done = true,
     .on_log_failure = OnLogFailure::ErrorEvent,
     .maintenance = true,
     .trace = {.reply_length = true, .usage = true}},
    {.outcome = Outcome::RoundLimit,
     .word = "tool_round_limit",
     .task = TaskChange::Kind::Fail,
     .task_failure_log = "更新失败任务状态失败（工具调用上限）",
     .completes_session = false,
     .done = DoneEvent::None,
     .log_synced_before_done = false,
     .on_log_failure = OnLogFailure::Nothing,
     .maintenance = false,
     .trace = {.max_rounds = true, .usage = true}},
    {.outcome = Outcome::Cancelled,
     .word = "cancelled",
     .task = TaskChange::Kind::Pause,
     .task_failure_log = "更新暂停任务状态失败",
     .completes_session = false,
     .done = DoneEvent::BeforeWrite,
     .log_synced_before_done = false,
     .on_log_failure = OnLogFailure::ErrorLog,
     .maintenance = false,
     .trace = {.usage = true}},
    {.outcome = Outcome::LlmError,
     .word = "llm_error",
     .task = TaskChange::Kind::Fail,
     .task_failure_log = "更新失败任务状态失败",
     .completes_session = true,
     .done = DoneEvent::None,
     .log_synced_before_done = false,
     .on_log_failure = OnLogFailure::Nothing,
     .maintenance = false,
     .trace = {.error = true}},
};

// Every outcome has exactly one row.
constexpr bool one_row_each() {
  for (Outcome o : {Outcome::Success, Outcome::RoundLimit, Outcome::Cancelled, Outcome::LlmError})
    if (std::ranges::count(kOutcomes, o, &OutcomeRow::outcome) != 1) return false;
  return true;
}
static_assert(one_row_each());

const OutcomeRow& outcome_row(Outcome o) { return *std::ranges::find(kOutcomes, o, &OutcomeRow::outcome); }

// A stopped agent turn's pause, written before the page is told of the stop and before the line.
// The start's own writes end first, so that the pause is the task's last word; a session whose
// folder went meanwhile (a delete stops its turn) is not made again by it.
core::Status pause_stopped_task(StreamTurnState& st) {
  st.finish_start_writes();
  const std::string& sid = st.setup.input.session_id;
  if (!session::is_valid_session_id(sid)) return core::fail("会话 ID 不合法");
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(session::session_dir(sid), ec)))
    return core::fail(fmt::format("会话不存在: {}", sid));
  return mark_task_paused(sid);
}

// The task's change could not be written: logged, the turn goes on.
void log_task_failure(const StreamTurnState& st, const OutcomeRow& row, const core::Status& written) {
  if (written) return;
  log_turn(Level::Error, st.setup, row.task_failure_log,
           {{"session_id", Json(st.setup.input.session_id)}, {"error", Json(written.error().message)}});
}

// The reply's last text as the outcome leaves it, and what goes down with its line.
struct EndReply {
  std::string reply;
  std::string task_text;
  std::optional<core::Error> failure;
  // An agent turn's task change goes down with its line, but a stop's pause, written on its own.
  bool task_with_line = false;
};

// A stop: the approvals cancelled, the notice closes the reply, an agent turn's task paused,
// then the page is told of the stop and that the turn is done.
void close_stopped_reply(StreamTurnState& st, const OutcomeRow& row, EndReply& end) {
  agent::cancel_request_approvals(st.setup.turn);
  const std::string notice = st.setup.input.mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]";
  end.reply = st.out.stop(notice);
  if (end.task_with_line) {
    end.task_with_line = false;
    log_task_failure(st, row, pause_stopped_task(st));
  }
  log_turn(Level::Info, st.setup, "聊天流请求已取消",
           {{"session_id", Json(st.setup.input.session_id)}, {"tool_rounds", Json(st.conv.round)},
            {"reply_len", Json(end.reply.size())}});
  st.out.show_stop(notice);
  st.out.done();
}

EndReply close_reply(StreamTurnState& st, Outcome outcome, const OutcomeRow& row, const core::Error& call_error) {
  EndReply end;
  end.task_with_line = st.setup.input.mode == "agent";
  switch (outcome) {
    case Outcome::Success:
      end.reply = st.out.take_reply();
      if (end.task_with_line) end.task_text = end.reply;
      log_turn(Level::Info, st.setup, "聊天流请求成功完成",
               {{"session_id", Json(st.setup.input.session_id)}, {"reply_len", Json(end.reply.size())},
                {"mode", Json(st.setup.input.mode)}, {"tool_rounds", Json(st.conv.round)},
                {"prompt_tokens", opt_json(st.conv.total_prompt_tokens)},
                {"completion_tokens", opt_json(st.conv.total_completion_tokens)}});
      break;
    case Outcome::RoundLimit:
      end.reply = st.out.take_reply();
      end.task_text = "达到工具调用上限";
      break;
    case Outcome::Cancelled: close_stopped_reply(st, row, end); break;
    case Outcome::LlmError: {
      const std::string reply_error = fmt::format("抱歉，调用模型时出现错误：{}", call_error.message);
      end.reply = st.out.fail(reply_error);
      end.task_text = reply_error;
      end.failure = core::Error(reply_error, call_error.code);
      break;
    }
  }
  return end;
}

// The line could not be written: the syncs already owed still go, the page or the log hears of
// it as the outcome's row says, and the turn fails with it.
TurnResult unlogged_end(StreamTurnState& st, const OutcomeRow& row, std::optional<EndSyncs> left, const core::Error& error) {
  if (left) post_end_syncs(std::move(*left), std::nullopt);
  const std::string text = fmt::format("保存会话失败: {}", error.message);
  if (row.on_log_failure == OnLogFailure::ErrorEvent) st.out.error(text, error.code);
  if (row.on_log_failure == OnLogFailure::ErrorLog) {
    log_turn(Level::Error, st.setup, "保存已取消会话失败", {{"error", Json(error.message)}});
  }
  return TurnResult{std::nullopt, core::with_context(error, "保存会话失败: {}").error()};
}

// After the page was told: the marker goes down with the log's sync when it is still owed, one
// round for both.
void post_syncs_after_done(const StreamTurnState& st, const OutcomeRow& row, const std::string& reply,
                           std::optional<EndSyncs> left) {
  std::optional<memory::MaintenanceRequest> maintenance;
  if (row.maintenance) maintenance = turn_maintenance_request(st.setup.input, reply, st.setup.project);
  if (left) post_end_syncs(std::move(*left), std::move(maintenance));
  else if (maintenance) memory::schedule_memory_maintenance(*maintenance);
}

void trace_finish(StreamTurnState& st, const OutcomeRow& row, const std::string& reply, const std::string& error_text) {
  core::JsonObject data{{"status", row.word}};
  if (row.trace.error) data.emplace_back("error", error_text);
  data.emplace_back("tool_rounds", st.conv.round);
  if (row.trace.reply_length) data.emplace_back("reply_length", reply.size());
  if (row.trace.max_rounds) data.emplace_back("max_tool_rounds", st.setup.max_rounds);
  if (row.trace.usage) {
    data.emplace_back("usage_prompt_tokens", opt_json(st.conv.total_prompt_tokens));
    data.emplace_back("usage_completion_tokens", opt_json(st.conv.total_completion_tokens));
  }
  st.out.trace("finish", Json(std::move(data)));
  st.out.write_trace();
}

// Of the four ends, the round limit and a model's failure end with an error (the envelope's ok
// false); a stop does not.
TurnResult ended_result(const StreamTurnState& st, Outcome outcome, EndReply end, const std::string& session_id,
                        const core::Error& call_error) {
  TurnResult r{response_of(st, std::move(end.reply), session_id), std::nullopt};
  if (outcome == Outcome::Cancelled) r.response->cancelled = true;
  if (outcome == Outcome::RoundLimit) r.error = core::Error(fmt::format("达到工具调用上限（{} 轮）", st.setup.max_rounds));
  if (outcome == Outcome::LlmError) {
    r.error = core::with_context(call_error, "调用模型时出现错误: {}").error();
    if (end.failure) r.failure = end.failure->message;
  }
  return r;
}

// The one end of every turn that reached its model loop: the reply's last text, the events, then
// one write of each store (the assistant's line, state.json, task.json), the usage row, the
// memory maintenance and the trace, as the outcome's row says; a stop pauses its task and tells
// the page before its line is written. The page is told once the files are written and renamed
// (a crash of the program after that loses nothing) and, for a turn that succeeded, the log's
// lines are synced (a power cut after it keeps the answer); the rest of the syncs (the log's of
// another end, the memory marker and the folder's one sync) follow on the session's writer, where
// the session's next turn, a delete or the exit comes after them. `call_error`: llm_error's.
TurnResult end_turn(StreamTurnState& st, Outcome outcome, const core::Error& call_error = {}) {
  const OutcomeRow& row = outcome_row(outcome);
  st.await_start_line();
  EndReply end = close_reply(st, outcome, row, call_error);

  core::Status task_written;
  std::optional<EndSyncs> left;
  auto logged = log_exchange(st, end.reply, row.completes_session, end.failure,
                             end.task_with_line ? std::optional<TaskChange>(TaskChange{row.task, end.task_text, std::nullopt})
                                                : std::nullopt,
                             &task_written, &left, row.log_synced_before_done);
  st.finish_start_writes();
  log_task_failure(st, row, task_written);
  if (!logged) return unlogged_end(st, row, std::move(left), logged.error());
  record_usage(st, row.word, end.reply,
               outcome == Outcome::LlmError ? std::optional<std::string>(call_error.message) : std::nullopt);
  if (row.done == DoneEvent::AfterUsage) st.out.done();
  post_syncs_after_done(st, row, end.reply, std::move(left));
  trace_finish(st, row, end.reply, call_error.message);
  return ended_result(st, outcome, std::move(end), *logged, call_error);
}

// A cancel seen anywhere, also just before the end was chosen, makes the turn cancelled.
TurnResult choose_end(StreamTurnState& st) {
  if (st.cancelled || st.cancel.cancelled()) return end_turn(st, Outcome::Cancelled);
  if (st.round_limit_reached) return end_turn(st, Outcome::RoundLimit);
  return end_turn(st, Outcome::Success);
}

// ---- the model-call loop --------------------------------------------------------------------

// What the turn's model calls run with: its route, tools and compaction settings, this round's
// proxy and the turn's cancel; the streamed text goes to the turn's output.
ModelCallOptions call_options(StreamTurnState& st) {
  ModelCallOptions o;
  o.request_id = st.setup.request_id;
  o.round = st.conv.round;
  o.endpoint = st.setup.endpoint();
  o.tools = st.setup.tools;
  o.thinking = st.setup.config->general.thinking;
  o.proxy = st.proxy;
  o.cancel = st.cancel;
  o.compaction = st.setup.compaction;
  TurnOutput* out = &st.out;
  o.on_try = [out] { out->begin_call(); };
  o.on_failed_try = [out] { out->flush_stream(); };
  // The model's text is read no faster than the page takes its frames: past the bound the turn
  // waits, and the rest stays in the provider's socket (a stop still ends the wait at once).
  const core::CancelToken cancel = st.cancel;
  o.on_text = [out, cancel](std::string_view piece) {
    out->stream(piece);
    core::wait_for_event_room(cancel);
  };
  o.streamed_text = [out] { return out->call_text(); };
  o.on_reasoning = [out, cancel](std::string_view piece) {
    out->thinking(piece);
    core::wait_for_event_room(cancel);
  };
  // The bound is the turn's answer's, not each call's: its rounds' texts add up in one reply.
  o.answer_kept = st.out.reply_bytes();
  return o;
}

void assign_call_ids(const TurnSetup& su, Conversation& conv, std::vector<llm::LlmToolCall>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string id(core::trim(calls[i].id));
    if (id.empty()) id = fmt::format("{}-tool-{}-{}", su.request_id, conv.round + 1, i + 1);
    std::string unique = id;
    for (std::uint64_t n = 2; conv.used_call_ids.contains(unique); ++n) unique = fmt::format("{}-{}", id, n);
    conv.used_call_ids.insert(unique);
    calls[i].id = std::move(unique);
  }
}

void apply_replacements(Conversation& conv) {
  for (const auto& r : conv.replacements) {
    if (r.message_index < conv.messages.size() && conv.messages[r.message_index].role == "tool") {
      conv.messages[r.message_index].content = r.text;
    }
  }
  conv.replacements.clear();
}

void prepare_call(const TurnSetup& su, Conversation& conv, TurnOutput& out) {
  if (out.tracing()) {
    Json list = Json::array();
    for (const auto& m : conv.messages) {
      list.push(Json::object({{"role", m.role},
                              {"content", m.content},
                              {"tool_calls", m.tool_calls ? trace_calls(*m.tool_calls) : Json()},
                              {"tool_call_id", opt_json(m.tool_call_id)}}));
    }
    out.trace("llm_request", Json::object({{"round", conv.round},
                                           {"messages_count", conv.messages.size()},
                                           {"messages", std::move(list)},
                                           {"tools_count", su.tools.size()}}));
  }
  log_turn(Level::Info, su, "开始 LLM 流式调用",
           {{"round", Json(conv.round)}, {"messages_count", Json(conv.messages.size())},
            {"model", Json(su.route.route.model_id)}, {"protocol", Json(settings::protocol_word(su.route.route.protocol))}});
  std::erase_if(conv.messages, [](const llm::LlmMessage& m) { return !llm::keep_non_blank_message(m); });
  merge_adjacent_user_messages(conv.messages);
  if (const std::size_t n = drop_unanswered_tool_calls(conv.messages); n > 0) {
    log_turn(Level::Info, su, "清理孤立的 tool_use 调用", {{"unresolved_count", Json(n)}});
  }
  // Results whose call is gone would break the request; they become text or go.
  llm::settle_orphaned_tool_results(conv.messages);
}

TurnResult run_model_loop(StreamTurnState& st) {
  for (;;) {
    // A new round: the proxy settings are read again for its calls.
    if (st.cancel.cancelled()) return end_turn(st, Outcome::Cancelled);
    st.proxy = settings::global_config()->general.network_proxy;
    if (st.setup.input.mode == "agent" && st.conv.summarize_failures < kMaxSummarizeFailures) {
      // Failures in a row stop the round's compressions; one that compressed starts the count again.
      const CompressOutcome compression =
          compress_messages(st.conv.messages, call_options(st), st.conv.total_prompt_tokens, false);
      switch (compression.end) {
        case CompressEnd::Cancelled: return end_turn(st, Outcome::Cancelled);
        case CompressEnd::Failed:
          ++st.conv.summarize_failures;
          log_turn(Level::Warn, st.setup, fmt::format("对话摘要失败（非致命）: {}", compression.error),
                   {{"consecutive_failures", Json(st.conv.summarize_failures)}, {"max_failures", Json(kMaxSummarizeFailures)}});
          break;
        case CompressEnd::Compressed: st.conv.summarize_failures = 0; break;
        case CompressEnd::NotNeeded: break;
      }
      if (st.setup.todo_enabled && !st.conv.todos.empty() && !lists_write_todos(st.conv.messages)) {
        std::vector<std::string> lines;
        for (const auto& t : st.conv.todos) lines.push_back(fmt::format("- [{}] {} ({})", t.id, t.content, t.status));
        st.conv.messages.push_back(llm::new_user_message(fmt::format("{}\n\n当前任务列表：\n{}", kTodoReminderLead, core::join(lines, "\n"))));
      }
    }

    // The message list made ready, then the model call.
    prepare_call(st.setup, st.conv, st.out);
    CallOutcome call = call_model(st.conv.messages, call_options(st));
    if (call.end == CallEnd::Cancelled) {
      // The text streamed before the stop is part of the answer: it was on the screen, and the
      // session keeps it with the stop notice.
      st.out.keep_streamed();
      return end_turn(st, Outcome::Cancelled);
    }
    if (call.end == CallEnd::Failed) {
      // An answer stopped at its bound keeps what it streamed, as a stop does: the user watched it
      // come, and the session shows it with the failure after it.
      if (call.error.is_too_large()) st.out.keep_streamed();
      return end_turn(st, Outcome::LlmError, call.error);
    }

    // An answer came: count its tokens, then continue, run its tools or end.
    llm::LlmStreamReply& answer = call.answer;
    st.out.flush_stream();
    if (answer.reasoning && !answer.reasoning->empty()) st.out.thinking_done(*answer.reasoning);
    if (answer.prompt_tokens) {
      st.conv.total_prompt_tokens = st.conv.total_prompt_tokens ? add_saturating(*st.conv.total_prompt_tokens, *answer.prompt_tokens)
                                                      : *answer.prompt_tokens;
    }
    if (answer.completion_tokens) {
      st.conv.total_completion_tokens = st.conv.total_completion_tokens
                                       ? add_saturating(*st.conv.total_completion_tokens, *answer.completion_tokens)
                                       : *answer.completion_tokens;
    }
    st.out.token_usage({st.conv.round, answer.prompt_tokens, answer.completion_tokens, st.conv.total_prompt_tokens,
                                     st.conv.total_completion_tokens, llm::estimate_history_tokens(st.conv.messages)});
    assign_call_ids(st.setup, st.conv, answer.tool_calls);
    if (st.out.tracing()) {
      st.out.trace(
          "llm_response",
          Json::object({{"round", st.conv.round},
                        {"content_length", answer.content.size()},
                        {"content_preview", std::string(core::utf8_prefix(answer.content, kTracePreviewChars))},
                        {"tool_calls", trace_calls(answer.tool_calls)},
                        {"usage_prompt_tokens", opt_json(answer.prompt_tokens)},
                        {"usage_completion_tokens", opt_json(answer.completion_tokens)}}));
    }
    st.out.answer(answer.content);
    apply_replacements(st.conv);

    if (answer.tool_calls.empty()) {
      if (answer.finish_reason.kind == llm::FinishReason::Kind::Length && st.conv.continuations < kMaxContinuations) {
        ++st.conv.continuations;
        log_turn(Level::Info, st.setup, "模型输出被截断（max_tokens），注入续写提示",
                 {{"recovery_attempt", Json(st.conv.continuations)}, {"max_limit", Json(kMaxContinuations)}});
        st.conv.messages.push_back(make_assistant_message(answer.content));
        st.conv.messages.push_back(llm::make_user_message(kContinuationPrompt));
        continue;
      }
      // The answer is the reply's now: its copy here goes before the end writes it.
      std::string().swap(answer.content);
      return choose_end(st);
    }
    switch (run_tool_round(st, answer)) {
      case RoundEnd::NextCall: continue;
      case RoundEnd::Cancelled: st.cancelled = true; return choose_end(st);
      case RoundEnd::Success:
      case RoundEnd::RoundLimit: return choose_end(st);
    }
  }
}

// ---- set-up ----------------------------------------------------------------------------------

std::string turn_request_id(const ChatAssistantRequest& req) {
  if (req.request_id && !core::is_blank(*req.request_id)) return std::string(core::trim(*req.request_id));
  return core::uuid_v4();
}

std::uint32_t approval_timeout(std::uint32_t stored) {
  if (stored == 0) return 60;
  if (stored < 6) return 5;
  return std::min<std::uint32_t>(stored, 300);
}

std::vector<core::Json> turn_tools(const TurnSetup& su, const ChatAssistantRequest& req) {
  agent::TurnToolListOptions o;
  o.protocol = su.route.route.protocol;
  if (su.role) o.role_permission = su.role->tool_permission;
  o.plan_mode = su.todo_enabled;
  if (req.source && req.source->source) o.source = *req.source->source;
  o.read_only_source = su.options.remote_limit == StreamTurnOptions::RemoteLimit::ReadOnlyTools;
  o.remote_source = is_remote_turn(su.options, req.source);
  return agent::build_turn_tool_list(o);
}

}  // namespace

bool is_remote_turn(const StreamTurnOptions& options, const std::optional<ChatSourceContext>& source) {
  if (options.remote_limit != StreamTurnOptions::RemoteLimit::None) return true;
  return source && source->source && std::string_view(*source->source).ends_with("_remote");
}

namespace {

// A failure before the model loop: its end, usage row and events.
TurnResult early_failure(const TurnSetup& su, std::string code, core::Error error,
                         std::optional<std::string> label = std::nullopt,
                         const settings::ResolvedModelRoute* route = nullptr) {
  std::optional<std::filesystem::path> wd;
  if (!su.working_dir.empty()) wd = su.working_dir;
  return early_turn_failure({kStreamSource, std::move(code), su.request_id, &su.input, wd, std::move(error),
                             std::move(label), route, true});
}

// The working folder of the turn and its display form.
std::optional<TurnResult> place_turn(TurnSetup& su, const ChatAssistantRequest& req) {
  auto wd = resolve_turn_workspace(req.source, su.input.session_id);
  if (!wd) return early_failure(su, "workspace_error", wd.error());
  su.working_dir = *wd;
  su.project = core::path_display_string(su.working_dir);
  return std::nullopt;
}

// What the turn's first messages are made of, gathered with its route.
struct TurnContext {
  std::string system_prompt;
  PreparedAttachments attached;
};

// The role, the configuration, the route (candidate, then final), the system prompt and the
// attachments.
std::optional<TurnResult> load_turn_context(TurnSetup& su, const ChatAssistantRequest& req, TurnContext& ctx) {
  if (su.input.character_id) {
    if (auto c = character::find_character_by_id(*su.input.character_id)) su.role = std::move(*c);
  }
  const std::string query = recent_user_intent(su.input.content, su.input.history);
  TurnConfigs configs;
  RouteCandidate candidate;
  try {
    auto loaded = load_turn_configs();
    if (!loaded) return early_failure(su, "setup_error", loaded.error());
    configs = std::move(*loaded);
    su.config = settings::global_config();
    candidate = choose_route_candidate(su.input.tier, configs, req.model_binding, su.role);
    ctx.system_prompt = build_system_prompt({su.input.mode, su.input.session_id, su.project, query, su.role});
    // Images go as images only to a model that takes them: the model this turn actually uses.
    auto prepared = prepare_chat_attachments(su.input.attachments, su.working_dir,
                                             candidate_accepts_images(candidate, configs), su.input.session_id);
    if (!prepared) return early_failure(su, "setup_error", prepared.error());
    ctx.attached = std::move(*prepared);
  } catch (const std::exception& e) {
    return early_failure(su, "setup_error",
                         core::Error(fmt::format("准备聊天上下文失败: {}", e.what()), core::ErrorKind::setup_error));
  }
  auto route = finish_route(candidate, su.input.tier);
  if (!route) {
    std::optional<std::string> label;
    if (route.error().is_free_quota_exceeded()) label = kFreeModelLabel;
    return early_failure(su, route.error().code, route.error(), label);
  }
  su.route = std::move(*route);
  return std::nullopt;
}

// The system prompt (with an agent turn's blocks), the history and the user's message with its
// attachments; the compaction settings are read on the way.
Conversation first_conversation(TurnSetup& su, const ChatAssistantRequest& req, TurnContext ctx) {
  Conversation conv;
  const bool agent_mode = su.input.mode == "agent";
  su.todo_enabled = agent_mode && req.plan_mode.value_or(false);
  if (agent_mode) {
    if (su.todo_enabled) ctx.system_prompt += kTodoBlock;
    ctx.system_prompt += kClarificationBlock;
  }
  conv.messages.push_back(make_system_message(std::move(ctx.system_prompt)));
  su.compaction = memory::load_compaction_settings();
  for (const auto& h : su.input.history) {
    if (h.role == "assistant") conv.messages.push_back(make_assistant_message(h.content));
    else if (h.role == "user") conv.messages.push_back(llm::new_user_message(h.content));
  }
  std::string user_text = su.input.content + ctx.attached.text;
  conv.messages.push_back(ctx.attached.images.empty()
                              ? llm::new_user_message(std::move(user_text))
                              : make_user_message_with_images(std::move(user_text), ctx.attached.images));
  return conv;
}

// The turn's output with its debug trace, which starts with the set-up.
TurnOutput open_turn_output(const TurnSetup& su, const ChatAssistantRequest& req) {
  TurnOutput out(su.request_id,
                 debug_trace::new_debug_trace(su.input.session_id, su.request_id, su.config->general.debug_trace_enabled));
  const auto& rt = su.route.route;
  out.trace("setup", Json::object({{"session_id", su.input.session_id},
                                   {"request_id", su.request_id},
                                   {"mode", su.input.mode},
                                   {"role", su.input.tier},
                                   {"provider_name", rt.provider_name},
                                   {"model_id", rt.model_id},
                                   {"protocol", protocol_trace_name(rt.protocol)},
                                   {"base_url", rt.base_url},
                                   {"api_key", debug_trace::mask_api_key(rt.api_key)},
                                   {"plan_mode", req.plan_mode.value_or(false)}}));
  return out;
}

void apply_turn_limits(TurnSetup& su) {
  su.approval_mode = su.config->general.approval_mode;
  su.approval_timeout_secs = approval_timeout(su.config->general.approval_timeout_secs);
  su.max_rounds = std::max<std::uint32_t>(su.config->general.max_steps, 1);
}

// An agent turn on the OpenAI Response protocol: its task is started and the turn refused.
std::optional<TurnResult> refuse_unsupported_protocol(const TurnSetup& su) {
  if (su.input.mode != "agent" || su.route.route.protocol != settings::ProviderApiKind::openai_response)
    return std::nullopt;
  if (auto r = start_agent_task_state(su.input.session_id, typed_text(su.input), su.project); !r) {
    log_turn(Level::Error, su, "初始化任务状态失败",
             {{"session_id", Json(su.input.session_id)}, {"error", Json(r.error().message)}});
  }
  return early_turn_failure({kStreamSource, "protocol_unsupported", su.request_id, &su.input, su.working_dir,
                             core::Error(kProtocolUnsupported), su.route.model_label, &su.route.route, false});
}

// The question goes into the session's log now, so that it outlives a program that dies while
// the model is asked; the end of the turn appends only the answer.
// They run on the session's writer beside the model call, after what the session's last turn
// left there; the end learns of them through `started`.
void start_user_line(const TurnSetup& su, std::shared_ptr<StartWrites> started) {
  const bool agent_mode = su.input.mode == "agent";
  session::post_session_write(su.input.session_id, [sid = su.input.session_id, content = typed_text(su.input),
                                                     user_text = stored_user_text(su.input),
                                                     source = clone_source_context(su.input), project = su.project,
                                                     rid = su.request_id, agent_mode, started = std::move(started)] {
    // One write of state.json for the line and the task's start, one of task.json.
    MessageLogEntry entry{sid, user_text, {}, project, source, std::nullopt, false};
    entry.start = started.get();
    core::Status task_written;
    if (agent_mode) {
      entry.task = TaskChange{TaskChange::Kind::Start, content, project};
      entry.task_written = &task_written;
    }
    auto logged = append_user_message_line(entry);
    if (!logged) {
      core::log::error(kLogTarget, "保存用户消息失败",
                       {{"request_id", Json(rid)}, {"session_id", Json(sid)}, {"error", Json(logged.error().message)}});
      // The start's state write carries the session's role binding; it failed, so the binding
      // is written on its own behind it. (A start whose files the end took over is no failure:
      // the end's write carries the binding.)
      session::post_staged_state_write(sid);
    }
    if (!task_written) {
      core::log::error(kLogTarget, "初始化任务状态失败",
                       {{"request_id", Json(rid)}, {"session_id", Json(sid)}, {"error", Json(task_written.error().message)}});
    }
  });
}

// The set-up is done: from here it is read only. The turn's state with its tool context, then
// the model loop.
TurnResult start_model_loop(TurnSetup su, Conversation conv, TurnOutput out, const ChatAssistantRequest& req,
                            const core::CancelToken& cancel) {
  auto started = std::make_shared<StartWrites>();
  start_user_line(su, started);
  if (su.input.mode == "agent") su.tools = turn_tools(su, req);
  StreamTurnState st(std::move(su), std::move(conv), std::move(out));
  st.started = std::move(started);
  st.cancel = cancel;

  st.abort_flag = agent::new_cancel_flag();
  st.tool_context.working_dir = st.setup.working_dir;
  st.tool_context.character_id = st.setup.role ? st.setup.role->id : std::string(agent::kDefaultCharacterId);
  st.tool_context.cancel_flag = st.abort_flag;
  st.tool_context.cancel = st.cancel;
  st.tool_context.turn_id = st.setup.request_id;
  return run_model_loop(st);
}

}  // namespace

TurnResult run_stream_turn(const ChatAssistantRequest& req, const StreamTurnOptions& options) {
  const std::string request_id = turn_request_id(req);
  core::log::info(kLogTarget, "开始处理聊天流请求",
                  {{"request_id", Json(request_id)}, {"mode", Json(req.mode)}, {"role", opt_json(req.role)},
                   {"session_id", opt_json(req.session_id)}, {"content_len", Json(req.content.size())}});
  auto validated = validate_chat_input(req);
  if (!validated) {
    core::log::warn(kLogTarget, "聊天输入验证失败", {{"request_id", Json(request_id)}});
    return TurnResult{std::nullopt, std::move(validated).error()};
  }
  TurnSetup su;
  su.request_id = request_id;
  su.input = std::move(*validated);
  su.plan_mode = req.plan_mode;
  su.options = options;
  if (auto failed = place_turn(su, req)) return std::move(*failed);

  su.turn = agent::TurnKey{su.request_id, agent::next_turn_generation()};
  auto reg = register_chat_stream(su.request_id, su.turn.generation, su.input.session_id);
  if (!reg) {
    agent::cancel_request_approvals(su.turn);
    return early_failure(su, "setup_error", reg.error());
  }
  TurnGuard guard{su.request_id, su.turn};

  TurnContext ctx;
  if (auto failed = load_turn_context(su, req, ctx)) return std::move(*failed);
  Conversation conv = first_conversation(su, req, std::move(ctx));
  TurnOutput out = open_turn_output(su, req);
  apply_turn_limits(su);
  if (auto refused = refuse_unsupported_protocol(su)) return std::move(*refused);
  return start_model_loop(std::move(su), std::move(conv), std::move(out), req, reg->cancel);
}

ChatReply chat_assistant_stream(const ChatAssistantRequest& req, const StreamTurnOptions& options) {
  return reply_envelope(run_stream_turn(req, options));
}

core::WrittenReply chat_assistant_stream_cmd(std::shared_ptr<core::AppHandle>, ChatAssistantRequest request) {
  // Events reach every window and event stream through the process's event sinks, so the calling
  // window is not needed here.
  request.source.reset();
  return {write_chat_reply(chat_assistant_stream(request))};
}

}  // namespace chat
