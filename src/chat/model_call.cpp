#include "chat/model_call.hpp"

#include <chrono>

#include "chat/registry.hpp"
#include "chat/turn_common.hpp"
#include "chat/waits.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"
#include "llm/retry.hpp"

namespace chat {

namespace {

using core::Json;
using core::log::Level;

constexpr std::uint64_t kPreventiveCompressionTokens = 120000;
constexpr std::uint32_t kMaxEmergencyCompressions = 3;

void log_call(Level level, const ModelCallOptions& o, std::string_view message, core::log::Fields fields = {}) {
  fields.insert(fields.begin(), {"request_id", Json(o.request_id)});
  core::log::write(level, kLogTarget, message, fields);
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

bool compress_messages(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o,
                       std::optional<std::uint64_t> tokens, bool force_enabled, bool* compressed, std::string* error) {
  memory::SummarizeRequest request;
  request.prompt_tokens = tokens;
  request.settings = o.compaction;
  if (force_enabled) request.settings.enabled = true;
  request.endpoint = o.endpoint;
  request.proxy = o.proxy;
  request.cancel = o.cancel;
  auto r = memory::summarize_conversation(messages, request);
  if (o.cancel.cancelled()) return true;
  if (compressed) *compressed = r && r->compressed();
  if (!r && error) *error = r.error().message;
  return false;
}

CallOutcome call_model(std::vector<llm::LlmMessage>& messages, const ModelCallOptions& o) {
  const std::uint64_t estimate = llm::estimate_history_tokens(messages);
  if (estimate > kPreventiveCompressionTokens) {
    log_call(Level::Info, o, "预防性上下文压缩：token 估算超过阈值",
             {{"estimated_tokens", Json(estimate)}, {"threshold", Json(kPreventiveCompressionTokens)}});
    if (compress_messages(messages, o, estimate, true, nullptr, nullptr)) return {CallEnd::Cancelled, {}, {}};
  }
  CallOutcome out;
  std::uint32_t emergencies = 0;
  // One try: a call, and again after each compression that a "prompt too long" asked for.
  auto attempt = [&](std::uint32_t n) -> std::optional<std::string> {
    for (;;) {
      const auto started = core::clock().steady();
      llm::LlmStreamRequest req;
      req.endpoint = o.endpoint;
      req.messages = messages;
      req.tools = o.tools;
      req.thinking = o.thinking;
      req.proxy = o.proxy;
      if (o.on_try) o.on_try();
      req.on_text = o.on_text;
      req.on_reasoning = o.on_reasoning;
      req.cancel = o.cancel;
      auto reply = llm::stream_llm_turn(req);
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(core::clock().steady() - started);
      if (reply) {
        log_call(Level::Info, o, "LLM 流式调用完成",
                 {{"round", Json(o.round)}, {"attempt", Json(n)}, {"elapsed_ms", Json(elapsed.count())},
                  {"reply_len", Json(reply->content.size())}, {"tool_calls_count", Json(reply->tool_calls.size())}});
        out = {CallEnd::Answer, std::move(*reply), {}};
        return std::nullopt;
      }
      const std::string error = reply.error().message;
      log_call(Level::Warn, o, "LLM 流式调用失败",
               {{"round", Json(o.round)}, {"attempt", Json(n)}, {"elapsed_ms", Json(elapsed.count())},
                {"error", Json(error)}});
      if (o.on_failed_try) o.on_failed_try();
      if (is_stream_cancelled_marker(error) || o.cancel.cancelled()) {
        out = {CallEnd::Cancelled, {}, {}};
        return error;
      }
      if (is_prompt_too_long_error(error) && emergencies < kMaxEmergencyCompressions) {
        log_call(Level::Warn, o, "检测到 prompt-too-long 错误，触发紧急上下文压缩");
        bool compressed = false;
        if (compress_messages(messages, o, std::nullopt, true, &compressed, nullptr)) {
          out = {CallEnd::Cancelled, {}, {}};
          return error;
        }
        if (compressed) {
          ++emergencies;
          log_call(Level::Info, o, "紧急压缩完成，重试 LLM 调用");
          continue;
        }
      }
      out = {CallEnd::Failed, {}, error};
      return error;
    }
  };
  // The wait before retry n is the provider's retry-after, else the back-off of retry n.
  auto before_retry = [&](std::uint32_t retry, std::chrono::milliseconds, const std::string& error) {
    if (out.end == CallEnd::Cancelled) return false;
    const auto delay = llm::retry_delay_for_error(error, retry);
    log_call(Level::Info, o, "LLM 调用可重试，等待后重试", {{"attempt", Json(retry)}, {"delay_ms", Json(delay.count())}});
    if (sleep_on_clock(WaitKind::RetryBackoff, delay, o.cancel) == WaitEnd::Cancelled) {
      out = {CallEnd::Cancelled, {}, {}};
      return false;
    }
    return true;
  };
  (void)llm::retry_model_call(o.max_tries, attempt, before_retry);
  return out;
}

}  // namespace chat
