/*
 * Sends a message list to the model and sorts the result into an answer, a cancel or a failure.
 * Both kinds of call go through one logged request; the turn's call puts a size check before it
 * and a retry loop around it. That loop works through hooks that share the message list, the reply
 * and the last error. Compression rewrites the list in place, so a later try sends the shortened
 * one.
 */
#include "chat/model_call.hpp"

#include <chrono>

#include "chat/env.hpp"
#include "chat/running_turns.hpp"
#include "chat/turn_common.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"
#include "llm/retry.hpp"

namespace chat {

namespace {

using core::Json;
using core::log::Level;

// Compared with a strict greater-than: an estimate of exactly 120000 goes out as it is, 120001 is
// compressed first.
constexpr std::uint64_t kPreventiveCompressionTokens = 120000;

void log_call(Level level, const ModelCallOptions& o, std::string_view message, core::log::Fields fields = {}) {
  // `fields` is taken by value, so the id can go in front without touching the caller's list.
  fields.insert(fields.begin(), {"request_id", Json(o.request_id)});
  core::log::write(level, kLogTarget, message, fields);
}

}  // namespace

CompressOutcome compress_messages(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o,
                                  std::optional<std::uint64_t> tokens, bool force_enabled) {
  memory::SummarizeRequest request;
  request.prompt_tokens = tokens;
  request.settings = o.compaction;
  // Forcing only switches compaction on; false keeps the configured setting and does not disable
  // it.
  if (force_enabled) request.settings.enabled = true;
  request.endpoint = o.endpoint;
  request.proxy = o.proxy;
  request.cancel = o.cancel;
  auto r = memory::summarize_conversation(messages, request);
  // Tested before the result, otherwise a summary that broke off because of the cancel would be
  // reported as Failed.
  if (o.cancel.cancelled()) return {CompressEnd::Cancelled, {}};
  if (!r) return {CompressEnd::Failed, r.error().message};
  return {r->compressed() ? CompressEnd::Compressed : CompressEnd::NotNeeded, {}};
}

namespace {

// One request to the model, logged; its error, none when `answer` holds the reply.
std::optional<core::Error> request_once(const std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o,
                                        std::uint32_t attempt, llm::LlmStreamReply& answer) {
  const auto started = core::clock().steady();
  llm::LlmStreamRequest req;
  req.endpoint = o.endpoint;
  req.messages = messages;
  req.tools = o.tools;
  req.thinking = o.thinking;
  req.proxy = o.proxy;
  // Runs before the request is sent, so the caller can drop a failed try's partial text before new
  // pieces reach on_text.
  if (o.on_try) o.on_try();
  req.on_text = o.on_text;
  req.on_reasoning = o.on_reasoning;
  req.caller_keeps_text = bool(o.streamed_text);
  req.cancel = o.cancel;
  req.answer_kept = o.answer_kept;
  auto reply = llm::stream_llm_turn(req);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().steady() - started);
  if (reply) {
    // Done before the log line, so that reply_len counts the bytes of the text the caller kept.
    if (o.streamed_text) reply->content = o.streamed_text();
    log_call(Level::Info, o, "LLM 流式调用完成",
             {{"round", Json(o.round)}, {"attempt", Json(attempt)}, {"elapsed_ms", Json(elapsed.count())},
              {"reply_len", Json(reply->content.size())}, {"tool_calls_count", Json(reply->tool_calls.size())}});
    // Written on success only; a failed try leaves `answer` as it was.
    answer = std::move(*reply);
    return std::nullopt;
  }
  log_call(Level::Warn, o, "LLM 流式调用失败",
           {{"round", Json(o.round)}, {"attempt", Json(attempt)}, {"elapsed_ms", Json(elapsed.count())},
            {"error", Json(reply.error().message)}});
  // A cancelled request also ends here, because at this level a cancel is just another error.
  if (o.on_failed_try) o.on_failed_try();
  return std::move(reply).error();
}

}  // namespace

CallOutcome call_model_once(const std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o) {
  CallOutcome out;
  auto error = request_once(messages, o, 0, out.answer);
  if (!error) {
    out.end = CallEnd::Answer;
    return out;
  }
  // Reached only with an error, so a reply that completed just as the cancel fired still counts as
  // an Answer.
  if (is_stream_cancelled_marker(error->message) || o.cancel.cancelled()) return {CallEnd::Cancelled, {}, {}};
  return {CallEnd::Failed, {}, std::move(*error)};
}

CallOutcome call_model(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o) {
  const std::uint64_t estimate = llm::estimate_history_tokens(messages);
  if (estimate > kPreventiveCompressionTokens) {
    log_call(Level::Info, o, "预防性上下文压缩：token 估算超过阈值",
             {{"estimated_tokens", Json(estimate)}, {"threshold", Json(kPreventiveCompressionTokens)}});
    // Its outcome is not the call's: a failure is dropped unlogged, and the call goes on.
    if (compress_messages(messages, o, estimate, true).end == CompressEnd::Cancelled) return {CallEnd::Cancelled, {}, {}};
  }
  CallOutcome out;
  // The policy reads the error's text; the call ends with the last try's error whole.
  core::Error last;
  llm::RetryHooks hooks;
  hooks.cancel = o.cancel;
  hooks.is_cancel_marker = is_stream_cancelled_marker;
  // Hands the loop only the error's text, with nullopt for success, and keeps the whole error in
  // `last`, overwriting the previous try's.
  hooks.attempt = [&](std::uint32_t n) -> std::optional<std::string> {
    auto error = request_once(messages, o, n, out.answer);
    if (!error) return std::nullopt;
    last = std::move(*error);
    return last.message;
  };
  // Passes no token count, unlike the preventive compression, and forces compaction on even if the
  // settings disable it. NotNeeded returns false just as Failed does, since an unchanged list
  // would overflow again.
  hooks.compress = [&] {
    log_call(Level::Warn, o, "检测到 prompt-too-long 错误，触发紧急上下文压缩");
    // Cancelled: no compression, and the retry loop sees the cancel itself.
    if (compress_messages(messages, o, std::nullopt, true).end != CompressEnd::Compressed) return false;
    log_call(Level::Info, o, "紧急压缩完成，重试 LLM 调用");
    return true;
  };
  hooks.before_wait = [&](std::uint32_t retry, std::chrono::milliseconds wait, const std::string&) {
    log_call(Level::Info, o, "LLM 调用可重试，等待后重试", {{"attempt", Json(retry)}, {"delay_ms", Json(wait.count())}});
  };
  hooks.wait_started = [](std::chrono::milliseconds wait) { chat_env()->wait_started(WaitKind::RetryBackoff, wait); };
  const llm::RetryOutcome r = llm::retry_model_call(llm::kChatCallRetry, hooks);
  switch (r.end) {
    case llm::RetryEnd::Succeeded:
      // The successful attempt has already filled out.answer, so only the end is set.
      out.end = CallEnd::Answer;
      break;
    case llm::RetryEnd::Cancelled:
      out = {CallEnd::Cancelled, {}, {}};
      break;
    case llm::RetryEnd::Failed:
      // With tries failing as 500, 502 and 500 again, the caller gets the third error.
      out = {CallEnd::Failed, {}, std::move(last)};
      break;
  }
  return out;
}

}  // namespace chat
