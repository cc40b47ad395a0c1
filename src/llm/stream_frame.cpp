#include "llm/stream_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "llm/wire_json.hpp"
#include "net/sse.hpp"
#include "net/stream.hpp"

namespace llm {

using core::Json;

namespace {

constexpr std::size_t json_weight(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

}  // namespace

std::size_t answer_weight(std::string_view piece) {
  std::size_t w = 0;
  for (const char c : piece) w += json_weight(static_cast<unsigned char>(c));
  return w;
}

std::string_view AnswerBound::take(std::string_view piece) {
  std::size_t used = 0, n = 0;
  for (; n < piece.size(); ++n) {
    const std::size_t w = json_weight(static_cast<unsigned char>(piece[n]));
    if (used + w > left_) break;
    used += w;
  }
  if (n == piece.size()) {
    left_ -= used;
    return piece;
  }
  passed_ = true;
  left_ = 0;
  return core::utf8_cut(piece, n);
}

void ToolCallAccumulator::merge(const Json& piece, AnswerBound& bound) {
  std::uint64_t index = 0;
  if (piece.is_object()) {
    if (auto i = json_count(piece.find("index"))) index = *i;
  }
  LlmToolCall& entry = calls_[index];
  if (!piece.is_object()) return;
  if (const Json* id = piece.find("id"); id && id->is_string()) entry.id = id->as_string();
  if (const Json* f = piece.find("function"); f && f->is_object()) {
    if (const Json* n = f->find("name"); n && n->is_string()) entry.name = n->as_string();
    if (const Json* a = f->find("arguments"); a && a->is_string()) entry.arguments += bound.take(a->as_string());
  }
}

std::vector<LlmToolCall> ToolCallAccumulator::collect_in_order() const {
  std::vector<LlmToolCall> out;
  out.reserve(calls_.size());
  for (const auto& [i, c] : calls_) out.push_back(c);
  return out;
}

std::string tool_arguments_text(std::string_view gathered, const std::optional<Json>& start_input) {
  std::string_view t = core::trim(gathered);
  if (!t.empty()) return std::string(t);
  if (!start_input) return "{}";
  return start_input->dump();
}

FinishReason map_finish_reason(const std::optional<std::string>& openai_word,
                               const std::optional<std::string>& anthropic_word) {
  using K = FinishReason::Kind;
  if (anthropic_word) {
    const std::string& w = *anthropic_word;
    if (w == "end_turn") return {K::Stop, {}};
    if (w == "max_tokens") return {K::Length, {}};
    if (w == "tool_use") return {K::ToolCalls, {}};
    return {K::Other, w};
  }
  if (!openai_word) return {K::Stop, {}};
  const std::string& w = *openai_word;
  if (w == "stop") return {K::Stop, {}};
  if (w == "length") return {K::Length, {}};
  if (w == "tool_calls" || w == "function_call") return {K::ToolCalls, {}};
  return {K::Other, w};
}

std::string stream_error_text(std::string_view label, const Json& error, const std::vector<std::string>& secrets) {
  std::string detail;
  if (error.is_object()) {
    const Json* msg = error.find("message");
    if (msg && msg->is_string()) detail = msg->as_string();
    const Json* type = error.find("type");
    if (type && type->is_string() && !detail.empty()) detail = type->as_string() + ": " + detail;
  } else if (error.is_string()) {
    detail = error.as_string();
  }
  if (detail.empty()) detail = error.dump();
  return fmt::format("{} 流式响应返回错误: {}", label, quote_error_body(detail, secrets));
}

core::Error cancelled_error() { return core::Error(make_stream_cancelled_error(), core::ErrorKind::cancelled); }

namespace {

// What the line reader is fed: the stream less the lines it would skip, left out as they come. A
// line whose first bytes past its leading blanks are not "data: " (a comment, an event name, an
// id, a line too short to hold a payload) is passed over unread however long it runs, so only a
// data line can reach the reader's bound. The blanks, which the reader trims, are dropped as
// they come too.
class SkippedLines {
 public:
  explicit SkippedLines(net::SseLineReader& reader) : reader_(reader) {}

  bool feed(std::string_view chunk) {
    while (!chunk.empty() && !reader_.stopped()) {
      const std::size_t nl = chunk.find('\n');
      const bool ends_line = nl != std::string_view::npos;
      std::string_view part = chunk.substr(0, ends_line ? nl + 1 : chunk.size());
      chunk.remove_prefix(part.size());
      if (state_ == State::Undecided) {
        // A few bytes at a time, so no run of blanks is ever held.
        while (!part.empty() && state_ == State::Undecided) {
          const std::size_t take = std::min(part.size(), kPrefix.size());
          head_.append(part.substr(0, take));
          part.remove_prefix(take);
          head_.erase(0, head_.size() - core::trim_start(head_).size());
          if (head_.size() >= kPrefix.size()) state_ = head_.starts_with(kPrefix) ? State::Data : State::Skip;
        }
        if (state_ == State::Data && !reader_.feed(std::exchange(head_, std::string()))) return false;
      }
      if (state_ == State::Data && !reader_.feed(part)) return false;
      if (ends_line) {
        state_ = State::Undecided;
        head_.clear();
      }
    }
    return !reader_.stopped();
  }
  // The body ended inside a line the reader never saw: a skipped one, or one not yet told apart.
  bool ends_mid_line() const { return state_ == State::Skip || !core::trim(head_).empty(); }

 private:
  static constexpr std::string_view kPrefix = "data: ";
  enum class State { Undecided, Data, Skip };
  net::SseLineReader& reader_;
  State state_ = State::Undecided;
  std::string head_;  // the line's bytes past its blanks while it is undecided
};

core::Result<LlmStreamReply> transfer(const LlmStreamRequest& request, std::string_view label,
                                      const BuiltRequest& built, StreamReadState& state,
                                      std::vector<std::string>& secrets) {
  const core::CancelToken& cancel = request.cancel;
  ZV_TRY(client, build_http_client(request.endpoint.proxy_scope, request.proxy));
  secrets = call_secrets(request.endpoint, *client);
  state.set_secrets(secrets);
  state.set_bound(AnswerBound(request.answer_bound, request.answer_kept));
  state.set_caller_keeps_text(request.caller_keeps_text);
  if (cancel.cancelled()) return std::unexpected(cancelled_error());
  // No data line may be longer than a whole blocking reply: one without end would otherwise fill
  // the memory before any of its text is counted. The lines the reader skips are passed over
  // unread, however long (SkippedLines).
  net::SseLineReader reader([&state](std::string_view payload) { return state.handle(payload); }, kMaxReplyBodyBytes);
  SkippedLines lines(reader);
  net::StreamRequest req{built.url, built.headers, built.body};
  auto out = net::stream_request(client->options(), req, cancel, request.idle_limit,
                                 [&lines](std::string_view chunk) { return lines.feed(chunk); });
  using Kind = net::StreamOutcome::Kind;
  const core::ErrorCode refused = refusal_kind(out);
  const bool error_status = out.status != 0 && (out.status < 200 || out.status > 299);
  switch (out.kind) {
    case Kind::Cancelled:
      return std::unexpected(cancelled_error());
    case Kind::IdleTimeout:
      return core::fail(fmt::format("{} 流式响应超时（{}秒内无数据）", label,
                                    std::chrono::duration_cast<std::chrono::seconds>(request.idle_limit).count()));
    case Kind::SendFailed:
      return core::fail(fmt::format("请求 {} API 失败: {}", label, out.error), refused);
    case Kind::ReadFailed:
      if (error_status) return core::fail(fmt::format("读取 {} 错误响应失败: {}", label, out.error), refused);
      return core::fail(fmt::format("读取 {} 流失败: {}", label, out.error), refused);
    case Kind::ErrorStatus:
      return core::fail(fmt::format("{} API 返回错误 ({}): {}", label, refusal_status_text(out.status, out.retry_after),
                                    quote_error_body(core::lossy_utf8(out.error_body), secrets)),
                        refused);
    case Kind::Ended:
    case Kind::Stopped:
      break;
  }
  if (state.passed_bound()) return std::unexpected(answer_too_long_error(request.answer_bound));
  // A data line past the bound ends the call as a failed read does (its text is no answer's bound,
  // and it is not retried): it had been named an answer over 16 MB that never came.
  if (reader.line_too_long())
    return core::fail(fmt::format("读取 {} 流失败: 流中的一行超过 {} MB", label, kMaxReplyBodyBytes >> 20));
  auto reply = state.finish();
  // A body cut inside an event is a broken answer, not a short one.
  if (reply && out.kind == Kind::Ended && (reader.ends_mid_line() || lines.ends_mid_line())) {
    return core::fail(fmt::format("{} 流式响应不完整（连接在一行中间断开）", label));
  }
  return reply;
}

}  // namespace

core::Result<LlmStreamReply> run_stream(const LlmStreamRequest& request, std::string_view label,
                                        const BuiltRequest& built, StreamReadState& state) {
  std::vector<std::string> secrets{request.endpoint.api_key};
  auto r = transfer(request, label, built, state, secrets);
  if (!r && !r.error().is_cancelled()) {
    std::string& m = r.error().message;
    if (request.endpoint.protocol == settings::ProviderApiKind::gemini) m = redact_api_key_query(m);
    m = core::redact_secrets(m, secrets);
  }
  return r;
}

}  // namespace llm
