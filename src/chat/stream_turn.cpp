#include "chat/stream_turn.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "agent/clarifications.hpp"
#include "agent/registry.hpp"
#include "chat/attachments.hpp"
#include "chat/message_log.hpp"
#include "chat/prompt.hpp"
#include "chat/prompt_texts.hpp"
#include "chat/registry.hpp"
#include "chat/task_state.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_hooks.hpp"
#include "chat/turn_state.hpp"
#include "chat/waits.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"
#include "llm/retry.hpp"
#include "llm/stream.hpp"
#include "session/session.hpp"

namespace chat {

namespace {

using core::Json;
using core::log::Level;

constexpr std::uint64_t kPreventiveCompressionTokens = 120000;
constexpr std::uint32_t kMaxSummarizeFailures = 3;
constexpr std::uint32_t kMaxRetries = 2;
constexpr std::uint32_t kMaxContinuations = 3;
constexpr std::uint32_t kMaxEmergencyCompressions = 3;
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

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool has_sum_over_limit(std::string_view t) {
  // A + B > C with runs of digits that fit in 64 bits.
  auto digits = [&](std::size_t& i) {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start || i - start > 20) return false;
    try {
      (void)std::stoull(std::string(t.substr(start, i - start)));
    } catch (...) {
      return false;
    }
    return true;
  };
  auto spaces = [&](std::size_t& i) {
    while (i < t.size() && t[i] == ' ') ++i;
  };
  for (std::size_t s = 0; s < t.size(); ++s) {
    if (t[s] < '0' || t[s] > '9' || (s > 0 && t[s - 1] >= '0' && t[s - 1] <= '9')) continue;
    std::size_t i = s;
    if (!digits(i)) continue;
    spaces(i);
    if (i >= t.size() || t[i] != '+') continue;
    ++i;
    spaces(i);
    if (!digits(i)) continue;
    spaces(i);
    if (i >= t.size() || t[i] != '>') continue;
    ++i;
    spaces(i);
    if (digits(i)) return true;
  }
  return false;
}

}  // namespace

bool is_prompt_too_long_error(std::string_view error) {
  const std::string t = core::ascii_lower(error);
  if (contains(t, "prompt is too long") || contains(t, "maximum context length") ||
      contains(t, "context_length_exceeded") || contains(t, "prompt_too_long")) {
    return true;
  }
  if (contains(t, "request too large") && contains(t, "token")) return true;
  return contains(t, "context") && (contains(t, "exceed") || contains(t, "too long") || contains(t, "too large")) &&
         has_sum_over_limit(t);
}

void log_turn(Level level, const StreamTurnState& st, std::string_view message, core::log::Fields fields) {
  fields.insert(fields.begin(), {"request_id", Json(st.request_id)});
  core::log::write(level, kLogTarget, message, fields);
}

llm::LlmEndpoint StreamTurnState::endpoint() const {
  const auto& r = route.route;
  return llm::endpoint_for(r);
}

namespace {

// ---- the ends of a turn ---------------------------------------------------------------------

std::string final_reply(const StreamTurnState& st) { return core::join(st.reply_parts, ""); }

ChatAssistantResponse response_of(const StreamTurnState& st, std::string reply, const std::string& session_id) {
  return ChatAssistantResponse{std::move(reply), st.input.mode, session_id, st.route.model_label, std::nullopt,
                               st.total_prompt_tokens, st.total_completion_tokens};
}

// `failure`: the error text a failed turn's reply ends with, kept on its line so that the page
// shows the turn as failed (with its retry) and leaves it out of the next request's history.
// `task`: an agent turn's task change, written with the line (state.json and task.json once each).
core::Result<std::string> log_exchange(const StreamTurnState& st, const std::string& reply, bool finished,
                                       const std::optional<std::string>& failure, std::optional<TaskChange> task,
                                       core::Status* task_written) {
  auto extra = usage_line_keys(std::nullopt, st.total_prompt_tokens, st.total_completion_tokens, st.route.model_label);
  if (auto seg = st.segments.to_json()) {
    if (!extra) extra = LineKeys{};
    (*extra)["segments"] = *seg->find("segments");
  }
  if (failure) {
    if (!extra) extra = LineKeys{};
    (*extra)["turn_error"] = Json(*failure);
  }
  MessageLogEntry entry{st.input.session_id, user_log_text(st.input.content, st.input.attachments), reply,
                        st.project, clone_source_context(st.input), std::move(extra), finished};
  entry.user_logged = st.user_logged;
  entry.task = std::move(task);
  entry.task_written = task_written;
  return append_session_message_log(entry);
}

void record_usage(const StreamTurnState& st, const char* status, std::string_view reply,
                  std::optional<std::string> error = std::nullopt) {
  record_turn_usage({kStreamSource, status, &st.input, st.request_id, &st.route.route, reply, st.total_prompt_tokens,
                     st.total_completion_tokens, std::move(error)});
}

// The four ways a turn ends.
enum class Outcome { Success, RoundLimit, Cancelled, LlmError };

// What the message log's failure does beside the failed envelope.
enum class OnLogFailure { Nothing, ErrorEvent, ErrorLog };

struct OutcomeRow {
  const char* word;  // the usage row's status and the trace's "finish" status
  TaskChange::Kind task;  // what an agent turn's task becomes
  const char* task_failure_log;  // the error log when the session or task state cannot be written
  bool completes_session;  // the message log's flag: an active session becomes completed
  bool ok;  // the envelope's ok
  // `chat-stream-done` after the usage row (a cancelled turn sends its notice and done event
  // before it writes anything, as soon as it knows it stopped).
  bool done_after_usage;
  OnLogFailure on_log_failure;
  bool maintenance;  // the session's memory maintenance is scheduled
  // The trace's "finish" data beside status and tool_rounds.
  bool trace_reply_length, trace_max_rounds, trace_error, trace_usage;
};

constexpr OutcomeRow kOutcomes[] = {
    // Success
    {"success", TaskChange::Kind::Complete, "更新完成任务状态失败", true, true, true, OnLogFailure::ErrorEvent, true,
     true, false, false, true},
    // RoundLimit
    {"tool_round_limit", TaskChange::Kind::Fail, "更新失败任务状态失败（工具调用上限）", false, false, false,
     OnLogFailure::Nothing, false, false, true, false, true},
    // Cancelled
    {"cancelled", TaskChange::Kind::Pause, "更新暂停任务状态失败", false, true, false, OnLogFailure::ErrorLog, false,
     false, false, false, true},
    // LlmError
    {"llm_error", TaskChange::Kind::Fail, "更新失败任务状态失败", true, false, false, OnLogFailure::Nothing, false, false,
     false, true, false},
};

const OutcomeRow& outcome_row(Outcome o) { return kOutcomes[static_cast<std::size_t>(o)]; }

// The one end of every turn that reached its model loop: the reply's last text, the events, then
// one write of each store (the assistant's line, state.json, task.json), the usage row, the
// memory maintenance and the trace, as the outcome's row says. `error_text`: llm_error's.
ChatReply end_turn(StreamTurnState& st, Outcome outcome, const std::string& error_text = {}) {
  const OutcomeRow& row = outcome_row(outcome);
  st.finish_start_writes();
  std::string reply;
  std::string task_text;
  std::optional<std::string> failure;
  switch (outcome) {
    case Outcome::Success:
      reply = final_reply(st);
      task_text = reply;
      log_turn(Level::Info, st, "聊天流请求成功完成",
               {{"session_id", Json(st.input.session_id)}, {"reply_len", Json(reply.size())},
                {"mode", Json(st.input.mode)}, {"tool_rounds", Json(st.round)},
                {"prompt_tokens", opt_json(st.total_prompt_tokens)},
                {"completion_tokens", opt_json(st.total_completion_tokens)}});
      break;
    case Outcome::RoundLimit:
      reply = final_reply(st);
      task_text = "达到工具调用上限";
      break;
    case Outcome::Cancelled: {
      agent::cancel_request_approvals(st.turn);
      const std::string notice =
          st.input.mode == "agent" ? "\n\n[已停止本次执行，后续步骤已取消]" : "\n\n[已停止本次回答]";
      const std::string trimmed(core::trim(notice));
      reply = final_reply(st);
      if (core::is_blank(reply)) {
        reply = trimmed;
        st.segments.append_text(trimmed);
      } else if (reply.find(trimmed) == std::string::npos) {
        reply += notice;
        st.segments.append_text(notice);
      }
      log_turn(Level::Info, st, "聊天流请求已取消",
               {{"session_id", Json(st.input.session_id)}, {"tool_rounds", Json(st.round)},
                {"reply_len", Json(reply.size())}});
      emit_stream_chunk(st.request_id, notice);
      emit_stream_done(st.request_id);
      break;
    }
    case Outcome::LlmError: {
      st.text.flush(true);
      const std::string reply_error = fmt::format("抱歉，调用模型时出现错误：{}", error_text);
      const bool had_parts = !st.reply_parts.empty();
      st.reply_parts.push_back(reply_error);
      reply = core::join(st.reply_parts, "\n\n");
      st.segments.append_text(had_parts ? "\n\n" + reply_error : reply_error);
      task_text = reply_error;
      failure = reply_error;
      break;
    }
  }

  core::Status task_written;
  auto logged = log_exchange(st, reply, row.completes_session, failure,
                             st.input.mode == "agent" ? std::optional<TaskChange>(TaskChange{row.task, task_text, std::nullopt})
                                                      : std::nullopt,
                             &task_written);
  if (!task_written) {
    log_turn(Level::Error, st, row.task_failure_log,
             {{"session_id", Json(st.input.session_id)}, {"error", Json(task_written.error().message)}});
  }
  if (!logged) {
    const std::string error = fmt::format("保存会话失败: {}", logged.error().message);
    if (row.on_log_failure == OnLogFailure::ErrorEvent) emit_stream_error(st.request_id, error);
    if (row.on_log_failure == OnLogFailure::ErrorLog) {
      log_turn(Level::Error, st, "保存已取消会话失败", {{"error", Json(logged.error().message)}});
    }
    return command_failure_reply(error);
  }
  record_usage(st, row.word, reply, outcome == Outcome::LlmError ? std::optional<std::string>(error_text) : std::nullopt);
  if (row.done_after_usage) emit_stream_done(st.request_id);
  if (row.maintenance) schedule_turn_memory_maintenance(st.input, reply, st.project);

  core::JsonObject data{{"status", row.word}};
  if (row.trace_error) data.emplace_back("error", error_text);
  data.emplace_back("tool_rounds", st.round);
  if (row.trace_reply_length) data.emplace_back("reply_length", reply.size());
  if (row.trace_max_rounds) data.emplace_back("max_tool_rounds", st.max_rounds);
  if (row.trace_usage) {
    data.emplace_back("usage_prompt_tokens", opt_json(st.total_prompt_tokens));
    data.emplace_back("usage_completion_tokens", opt_json(st.total_completion_tokens));
  }
  debug_trace::record_trace_event(st.trace, "finish", Json(std::move(data)));
  debug_trace::write_debug_trace(st.trace);

  ChatReply r;
  r.ok = row.ok;
  r.data = response_of(st, reply, *logged);
  if (outcome == Outcome::Cancelled) r.data->cancelled = true;
  if (outcome == Outcome::RoundLimit) r.error = fmt::format("达到工具调用上限（{} 轮）", st.max_rounds);
  if (outcome == Outcome::LlmError) r.error = fmt::format("调用模型时出现错误: {}", error_text);
  return r;
}

// A cancel seen anywhere, also just before the end was chosen, makes the turn cancelled.
ChatReply choose_end(StreamTurnState& st) {
  if (st.cancelled || st.cancel.cancelled()) return end_turn(st, Outcome::Cancelled);
  if (st.round_limit_reached) return end_turn(st, Outcome::RoundLimit);
  return end_turn(st, Outcome::Success);
}

// ---- the model-call loop --------------------------------------------------------------------

// A compression the turn waits for. True when the turn was cancelled meanwhile.
bool compress(StreamTurnState& st, std::optional<std::uint64_t> tokens, bool force_enabled, bool* compressed,
              std::string* error) {
  memory::CompactionSettings settings = st.compaction;
  if (force_enabled) settings.enabled = true;
  memory::SummarizeRequest request;
  request.prompt_tokens = tokens;
  request.settings = settings;
  request.endpoint = st.endpoint();
  request.proxy = st.proxy;
  request.cancel = st.cancel;
  auto r = memory::summarize_conversation(st.messages, request);
  if (st.cancel.cancelled()) return true;
  if (compressed) *compressed = r && r->compressed();
  if (!r && error) *error = r.error().message;
  return false;
}

void assign_call_ids(StreamTurnState& st, std::vector<llm::LlmToolCall>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string id(core::trim(calls[i].id));
    if (id.empty()) id = fmt::format("{}-tool-{}-{}", st.request_id, st.round + 1, i + 1);
    std::string unique = id;
    for (std::uint64_t n = 2; st.used_call_ids.contains(unique); ++n) unique = fmt::format("{}-{}", id, n);
    st.used_call_ids.insert(unique);
    calls[i].id = std::move(unique);
  }
}

void apply_replacements(StreamTurnState& st) {
  for (const auto& r : st.replacements) {
    if (r.message_index < st.messages.size() && st.messages[r.message_index].role == "tool") {
      st.messages[r.message_index].content = r.text;
    }
  }
  st.replacements.clear();
}

void prepare_call(StreamTurnState& st) {
  if (st.trace.enabled) {
    Json list = Json::array();
    for (const auto& m : st.messages) {
      list.push(Json::object({{"role", m.role},
                              {"content", m.content},
                              {"tool_calls", m.tool_calls ? trace_calls(*m.tool_calls) : Json()},
                              {"tool_call_id", opt_json(m.tool_call_id)}}));
    }
    debug_trace::record_trace_event(st.trace, "llm_request",
                                    Json::object({{"round", st.round},
                                                  {"messages_count", st.messages.size()},
                                                  {"messages", std::move(list)},
                                                  {"tools_count", st.tools.size()}}));
  }
  log_turn(Level::Info, st, "开始 LLM 流式调用",
           {{"round", Json(st.round)}, {"messages_count", Json(st.messages.size())},
            {"model", Json(st.route.route.model_id)}, {"protocol", Json(settings::protocol_word(st.route.route.protocol))}});
  std::erase_if(st.messages, [](const llm::LlmMessage& m) { return !llm::keep_non_blank_message(m); });
  merge_adjacent_user_messages(st.messages);
  if (const std::size_t n = drop_unanswered_tool_calls(st.messages); n > 0) {
    log_turn(Level::Info, st, "清理孤立的 tool_use 调用", {{"unresolved_count", Json(n)}});
  }
  // Results whose call is gone would break the request; they become text or go.
  llm::settle_orphaned_tool_results(st.messages);
}

enum class CallEnd { Answer, Cancelled, Failed };

struct CallOutcome {
  CallEnd end = CallEnd::Failed;
  llm::LlmStreamReply answer;
  std::string error;
};

CallOutcome call_model(StreamTurnState& st) {
  const std::uint64_t estimate = llm::estimate_history_tokens(st.messages);
  if (estimate > kPreventiveCompressionTokens) {
    log_turn(Level::Info, st, "预防性上下文压缩：token 估算超过阈值",
             {{"estimated_tokens", Json(estimate)}, {"threshold", Json(kPreventiveCompressionTokens)}});
    if (compress(st, estimate, true, nullptr, nullptr)) return {CallEnd::Cancelled, {}, {}};
  }
  std::uint32_t attempt = 0;
  std::uint32_t emergencies = 0;
  for (;;) {
    const auto started = core::clock().steady();
    llm::LlmStreamRequest req;
    req.endpoint = st.endpoint();
    req.messages = st.messages;
    req.tools = st.tools;
    req.thinking = st.config.general.thinking;
    req.proxy = st.proxy;
    st.call_text.clear();
    req.on_text = [&st](std::string_view piece) {
      st.call_text.append(piece);
      st.text.append(piece);
    };
    req.on_reasoning = [&st](std::string_view piece) { emit_thinking_chunk(st.request_id, piece); };
    req.cancel = st.cancel;
    auto reply = llm::stream_llm_turn(req);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().steady() - started);
    if (reply) {
      log_turn(Level::Info, st, "LLM 流式调用完成",
               {{"round", Json(st.round)}, {"attempt", Json(attempt)}, {"elapsed_ms", Json(elapsed.count())},
                {"reply_len", Json(reply->content.size())}, {"tool_calls_count", Json(reply->tool_calls.size())}});
      return {CallEnd::Answer, std::move(*reply), {}};
    }
    const std::string error = reply.error().message;
    log_turn(Level::Warn, st, "LLM 流式调用失败",
             {{"round", Json(st.round)}, {"attempt", Json(attempt)}, {"elapsed_ms", Json(elapsed.count())},
              {"error", Json(error)}});
    st.text.flush(true);
    if (is_stream_cancelled_marker(error) || st.cancel.cancelled()) return {CallEnd::Cancelled, {}, {}};
    if (is_prompt_too_long_error(error) && emergencies < kMaxEmergencyCompressions) {
      log_turn(Level::Warn, st, "检测到 prompt-too-long 错误，触发紧急上下文压缩");
      bool compressed = false;
      if (compress(st, std::nullopt, true, &compressed, nullptr)) return {CallEnd::Cancelled, {}, {}};
      if (compressed) {
        ++emergencies;
        log_turn(Level::Info, st, "紧急压缩完成，重试 LLM 调用");
        continue;
      }
    }
    if (attempt < kMaxRetries && llm::is_retryable_llm_error(error)) {
      ++attempt;
      const auto delay = llm::retry_delay_for_error(error, attempt);
      log_turn(Level::Info, st, "LLM 调用可重试，等待后重试", {{"attempt", Json(attempt)}, {"delay_ms", Json(delay.count())}});
      if (sleep_on_clock(WaitKind::RetryBackoff, delay, st.cancel) == WaitEnd::Cancelled) {
        return {CallEnd::Cancelled, {}, {}};
      }
      continue;
    }
    return {CallEnd::Failed, {}, error};
  }
}

ChatReply run_model_loop(StreamTurnState& st) {
  for (;;) {
    // A new round: the proxy settings are read again for its calls.
    if (st.cancel.cancelled()) return end_turn(st, Outcome::Cancelled);
    st.proxy = settings::load_global_config().general.network_proxy;
    if (st.input.mode == "agent" && st.summarize_failures < kMaxSummarizeFailures) {
      bool compressed = false;
      std::string error;
      if (compress(st, st.total_prompt_tokens, false, &compressed, &error)) return end_turn(st, Outcome::Cancelled);
      if (!error.empty()) {
        ++st.summarize_failures;
        log_turn(Level::Warn, st, fmt::format("对话摘要失败（非致命）: {}", error),
                 {{"consecutive_failures", Json(st.summarize_failures)}, {"max_failures", Json(kMaxSummarizeFailures)}});
      } else if (compressed) {
        st.summarize_failures = 0;
      }
      if (st.todo_enabled && !st.todos.empty() && !lists_write_todos(st.messages)) {
        std::vector<std::string> lines;
        for (const auto& t : st.todos) lines.push_back(fmt::format("- [{}] {} ({})", t.id, t.content, t.status));
        st.messages.push_back(llm::new_user_message(fmt::format("{}\n\n当前任务列表：\n{}", kTodoReminderLead, core::join(lines, "\n"))));
      }
    }

    // The message list made ready, then the model call.
    prepare_call(st);
    CallOutcome call = call_model(st);
    if (call.end == CallEnd::Cancelled) {
      // The text streamed before the stop is part of the answer: it was on the screen, and the
      // session keeps it with the stop notice.
      if (!st.call_text.empty()) {
        st.reply_parts.push_back(st.call_text);
        st.segments.append_text(st.call_text);
        st.call_text.clear();
      }
      return end_turn(st, Outcome::Cancelled);
    }
    if (call.end == CallEnd::Failed) return end_turn(st, Outcome::LlmError, call.error);

    // An answer came: count its tokens, then continue, run its tools or end.
    llm::LlmStreamReply& answer = call.answer;
    st.text.flush(true);
    if (answer.reasoning && !answer.reasoning->empty()) emit_thinking_done(st.request_id, *answer.reasoning);
    if (answer.prompt_tokens) {
      st.total_prompt_tokens = st.total_prompt_tokens ? add_saturating(*st.total_prompt_tokens, *answer.prompt_tokens)
                                                      : *answer.prompt_tokens;
    }
    if (answer.completion_tokens) {
      st.total_completion_tokens = st.total_completion_tokens
                                       ? add_saturating(*st.total_completion_tokens, *answer.completion_tokens)
                                       : *answer.completion_tokens;
    }
    emit_token_usage(st.request_id, {st.round, answer.prompt_tokens, answer.completion_tokens, st.total_prompt_tokens,
                                     st.total_completion_tokens, llm::estimate_history_tokens(st.messages)});
    assign_call_ids(st, answer.tool_calls);
    if (st.trace.enabled) {
      debug_trace::record_trace_event(
          st.trace, "llm_response",
          Json::object({{"round", st.round},
                        {"content_length", answer.content.size()},
                        {"content_preview", std::string(core::utf8_prefix(answer.content, kTracePreviewChars))},
                        {"tool_calls", trace_calls(answer.tool_calls)},
                        {"usage_prompt_tokens", opt_json(answer.prompt_tokens)},
                        {"usage_completion_tokens", opt_json(answer.completion_tokens)}}));
    }
    if (!answer.content.empty()) {
      st.reply_parts.push_back(answer.content);
      st.segments.append_text(answer.content);
    }
    apply_replacements(st);

    if (answer.tool_calls.empty()) {
      if (answer.finish_reason.kind == llm::FinishReason::Kind::Length && st.continuations < kMaxContinuations) {
        ++st.continuations;
        log_turn(Level::Info, st, "模型输出被截断（max_tokens），注入续写提示",
                 {{"recovery_attempt", Json(st.continuations)}, {"max_limit", Json(kMaxContinuations)}});
        st.messages.push_back(make_assistant_message(answer.content));
        st.messages.push_back(llm::make_user_message(kContinuationPrompt));
        continue;
      }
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

std::vector<core::Json> turn_tools(const StreamTurnState& st, const ChatAssistantRequest& req) {
  agent::TurnToolListOptions o;
  o.protocol = st.route.route.protocol;
  if (st.role) o.role_permission = st.role->tool_permission;
  o.plan_mode = st.todo_enabled;
  if (req.source && req.source->source) o.source = *req.source->source;
  o.read_only_source = st.options.remote_limit == StreamTurnOptions::RemoteLimit::ReadOnlyTools;
  return agent::build_turn_tool_list(o);
}

}  // namespace

ChatReply chat_assistant_stream(const ChatAssistantRequest& req, const StreamTurnOptions& options) {
  const std::string request_id = turn_request_id(req);
  core::log::info(kLogTarget, "开始处理聊天流请求",
                  {{"request_id", Json(request_id)}, {"mode", Json(req.mode)}, {"role", opt_json(req.role)},
                   {"session_id", opt_json(req.session_id)}, {"content_len", Json(req.content.size())}});
  auto validated = validate_chat_input(req);
  if (!validated) {
    core::log::warn(kLogTarget, "聊天输入验证失败", {{"request_id", Json(request_id)}});
    return validated.error();
  }
  StreamTurnState st(request_id, std::move(*validated));
  st.plan_mode = req.plan_mode;
  st.options = options;
  auto early = [&](std::string code, std::string message, std::optional<std::string> label = std::nullopt,
                   const settings::ResolvedModelRoute* route = nullptr) {
    std::optional<std::filesystem::path> wd;
    if (!st.working_dir.empty()) wd = st.working_dir;
    return reply_early_turn_failure({kStreamSource, std::move(code), st.request_id, &st.input, wd, std::move(message),
                                     std::move(label), route, true});
  };

  auto wd = resolve_turn_workspace(req.source, st.input.session_id);
  if (!wd) return early("workspace_error", wd.error().message);
  st.working_dir = *wd;
  st.project = core::path_display_string(st.working_dir);

  st.turn = agent::TurnKey{st.request_id, agent::next_turn_generation()};
  auto reg = register_chat_stream(st.request_id, st.turn.generation, st.input.session_id);
  if (!reg) {
    agent::cancel_request_approvals(st.turn);
    return early("setup_error", reg.error().message);
  }
  TurnGuard guard{st.request_id, st.turn};
  st.cancel = reg->cancel;

  if (st.input.character_id) {
    if (auto c = character::find_character_by_id(*st.input.character_id)) st.role = std::move(*c);
  }
  const std::string query = recent_user_intent(st.input.content, st.input.history);

  // The context: configuration, route candidates, system prompt and attachments.
  TurnConfigs configs;
  RouteCandidate candidate;
  std::string system_prompt;
  PreparedAttachments attached;
  try {
    auto loaded = load_turn_configs();
    if (!loaded) return early("setup_error", loaded.error().message);
    configs = std::move(*loaded);
    st.config = settings::load_global_config();
    candidate = choose_route_candidate(st.input.tier, configs, req.model_binding, st.role);
    system_prompt = build_system_prompt({st.input.mode, st.input.session_id, st.project, query, st.role});
    // Images go as images only to a model that takes them: the model this turn actually uses.
    auto prepared = prepare_chat_attachments(st.input.attachments, st.working_dir,
                                             candidate_accepts_images(candidate, configs));
    if (!prepared) return early("setup_error", prepared.error().message);
    attached = std::move(*prepared);
  } catch (const std::exception& e) {
    return early("setup_error", fmt::format("准备聊天上下文失败: {}", e.what()));
  }

  auto route = finish_route(candidate, st.input.tier);
  if (!route) {
    std::optional<std::string> label;
    if (route.error().code == "free_quota_exceeded") label = kFreeModelLabel;
    return early(route.error().code, route.error().message, label);
  }
  st.route = std::move(*route);

  const bool agent_mode = st.input.mode == "agent";
  st.todo_enabled = agent_mode && req.plan_mode.value_or(false);
  if (agent_mode) {
    if (st.todo_enabled) system_prompt += kTodoBlock;
    system_prompt += kClarificationBlock;
  }
  st.messages.push_back(make_system_message(std::move(system_prompt)));
  st.compaction = memory::load_compaction_settings();
  for (const auto& h : st.input.history) {
    if (h.role == "assistant") st.messages.push_back(make_assistant_message(h.content));
    else if (h.role == "user") st.messages.push_back(llm::new_user_message(h.content));
  }
  std::string user_text = st.input.content + attached.text;
  st.messages.push_back(attached.images.empty() ? llm::new_user_message(std::move(user_text))
                                                : make_user_message_with_images(std::move(user_text), attached.images));

  st.trace = debug_trace::new_debug_trace(st.input.session_id, st.request_id, st.config.general.debug_trace_enabled);
  const auto& rt = st.route.route;
  debug_trace::record_trace_event(st.trace, "setup",
                                  Json::object({{"session_id", st.input.session_id},
                                                {"request_id", st.request_id},
                                                {"mode", st.input.mode},
                                                {"role", st.input.tier},
                                                {"provider_name", rt.provider_name},
                                                {"model_id", rt.model_id},
                                                {"protocol", protocol_trace_name(rt.protocol)},
                                                {"base_url", rt.base_url},
                                                {"api_key", debug_trace::mask_api_key(rt.api_key)},
                                                {"plan_mode", req.plan_mode.value_or(false)}}));

  st.approval_mode = st.config.general.approval_mode;
  st.approval_timeout_secs = approval_timeout(st.config.general.approval_timeout_secs);
  st.max_rounds = std::max<std::uint32_t>(st.config.general.max_steps, 1);

  if (agent_mode && rt.protocol == settings::ProviderApiKind::openai_response) {
    if (auto r = start_agent_task_state(st.input.session_id, st.input.content, st.project); !r) {
      log_turn(Level::Error, st, "初始化任务状态失败",
               {{"session_id", Json(st.input.session_id)}, {"error", Json(r.error().message)}});
    }
    return reply_early_turn_failure({kStreamSource, "protocol_unsupported", st.request_id, &st.input, st.working_dir,
                                     kProtocolUnsupported, st.route.model_label, &st.route.route, false});
  }
  // The question goes into the session's log now, so that it outlives a program that dies while
  // the model is asked; the end of the turn appends only the answer.
  st.start_writes = std::async(std::launch::async, [sid = st.input.session_id, content = st.input.content,
                                                    user_text = user_log_text(st.input.content, st.input.attachments),
                                                    source = clone_source_context(st.input), project = st.project,
                                                    rid = st.request_id, agent_mode, logged = &st.user_logged] {
    // One write of state.json for the line and the task's start, one of task.json.
    MessageLogEntry entry{sid, user_text, {}, project, source, std::nullopt, false};
    core::Status task_written;
    if (agent_mode) {
      entry.task = TaskChange{TaskChange::Kind::Start, content, project};
      entry.task_written = &task_written;
    }
    if (auto r = append_user_message_line(entry); r) *logged = true;
    else {
      core::log::error(kLogTarget, "保存用户消息失败",
                       {{"request_id", Json(rid)}, {"session_id", Json(sid)}, {"error", Json(r.error().message)}});
    }
    if (!task_written) {
      core::log::error(kLogTarget, "初始化任务状态失败",
                       {{"request_id", Json(rid)}, {"session_id", Json(sid)}, {"error", Json(task_written.error().message)}});
    }
  });
  if (agent_mode) st.tools = turn_tools(st, req);

  st.abort_flag = agent::new_cancel_flag();
  st.tool_context.working_dir = st.working_dir;
  st.tool_context.character_id = st.role ? st.role->id : std::string(agent::kDefaultCharacterId);
  st.tool_context.cancel_flag = st.abort_flag;
  st.tool_context.cancel = st.cancel;
  st.tool_context.turn_id = st.request_id;
  return run_model_loop(st);
}

core::WrittenReply chat_assistant_stream_cmd(std::shared_ptr<core::AppHandle>, ChatAssistantRequest request) {
  // Events reach every window and event stream through the process's event sinks, so the calling
  // window is not needed here.
  request.source.reset();
  return {write_chat_reply(chat_assistant_stream(request))};
}

}  // namespace chat
