/*
 * Folds the older part of a session into a summary written by a model and keeps the token totals
 * right across it. Compression picks a cut index, sends the messages between the previous cut and
 * the new one together with the previous summary, and stores the new summary, cut and totals in
 * the session entry. The context figures then add the stored totals to the lines from the cut
 * onward, so no line is counted twice. The cut is a position in the full message list, system
 * messages included, so both functions must index the same list.
 */
#include "chat/compress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "chat/turn_common.hpp"
#include "core/clock.hpp"
#include "core/strings.hpp"
#include "llm/stream.hpp"
#include "session/session.hpp"
#include "settings/config.hpp"
#include "settings/providers.hpp"

namespace chat {

// Only session_id is required; without keep_recent_pairs the compression keeps three pairs.
ZV_RECORD(CompressContextRequest,
          req("session_id", &Self::session_id),
          opt("keep_recent_pairs", &Self::keep_recent_pairs))

ZV_RECORD(CompressContextResponse,
          req("success", &Self::success),
          req("summary", &Self::summary),
          req("compressed_up_to_message_index", &Self::compressed_up_to_message_index),
          req("total_prompt_tokens", &Self::total_prompt_tokens),
          req("total_completion_tokens", &Self::total_completion_tokens))

ZV_RECORD(SessionContextInfo,
          req("total_prompt_tokens", &Self::total_prompt_tokens),
          req("total_completion_tokens", &Self::total_completion_tokens),
          req("total_tokens", &Self::total_tokens),
          req("message_count", &Self::message_count),
          req("has_compression", &Self::has_compression),
          opt("compression_summary", &Self::compression_summary),
          opt("compressed_up_to_message_index", &Self::compressed_up_to_message_index),
          opt("compressed_at", &Self::compressed_at))

namespace {

// The first limit cuts each message before its label is added, the second the whole transcript
// with any earlier summary. Fifteen messages of full length already reach the second.
constexpr std::size_t kLineChars = 800;
constexpr std::size_t kTranscriptChars = 12000;

// Reads one token count from a log line's extra fields. A missing, negative or fractional value
// counts as 0, so a broken line cannot upset the totals.
std::uint64_t line_count(const session::SessionMessage& m, const char* key) {
  auto it = m.extra.find(key);
  if (it == m.extra.end()) return 0;
  const core::Json& v = it->second;
  if (v.type() == core::Json::Type::UInt) return v.as_uint();
  if (v.type() == core::Json::Type::Int && v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
  return 0;
}

// The test subtracts instead of adding, so it cannot wrap itself. A sum past the maximum stays at
// the maximum.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Returns null for other roles, system among them; the caller then prints the role's own name.
const char* role_label(const std::string& role) {
  if (role == "user") return "用户";
  if (role == "assistant") return "助手";
  if (role == "tool") return "工具结果";
  return nullptr;
}

// Content that is not a string goes into the transcript as its JSON text.
std::string content_text(const core::Json& c) { return c.is_string() ? c.as_string() : c.dump(); }

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string& compression_system_prompt() {
  static const std::string p = core::join(
      std::vector<std::string>{
          "你是对话摘要助手。请将对话历史压缩为结构化摘要，让后续对话能够无缝继续。",
          "严格用纯文本回复，不要调用任何工具。",
          "",
          "摘要必须包含以下段落（按顺序）：",
          "## 1. 用户意图与请求 — 捕获所有用户的显式请求和意图",
          "## 2. 关键技术概念 — 列出讨论过的技术、框架、架构决策",
          "## 3. 文件与代码 — 涉及的文件路径和关键代码变更",
          "## 4. 错误与修复 — 遇到的错误和修复方法",
          "## 5. 待完成任务 — 仅列出被用户显式要求但尚未完成的任务",
          "## 6. 当前工作状态 — 详细描述摘要前正在进行的工作",
          "用中文回复。不要遗漏重要的技术细节。",
      },
      "\n");
  return p;
}

core::Result<CompressContextResponse> compress_session_context(const CompressContextRequest& req) {
  const std::string id(core::trim(req.session_id));
  if (id.empty()) return core::fail("session_id 不能为空");
  const std::uint32_t k = req.keep_recent_pairs.value_or(3);
  // Counts messages, two to a pair: the default 3 keeps 6, and 20 or more keeps 40. Zero still
  // keeps 2, so the latest messages are never folded away.
  const std::size_t keep = k == 0 ? 2 : 2 * std::min<std::uint32_t>(k, 20);

  auto info = session::find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话未找到: {}", id));
  const auto messages = session::load_session_messages_or_empty(id);
  if (messages.empty()) return core::fail("会话没有消息，无需压缩");
  // Only non-system messages count toward the kept ones, but their positions in the full list are
  // stored. With ten messages, a system one at 7 and four to keep, the kept part starts at 5
  // rather than 6.
  std::vector<std::size_t> non_system;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role != "system") non_system.push_back(i);
  // Also guards the subtraction below, which would wrap if there were fewer messages than keep.
  if (non_system.size() <= keep) return core::fail("消息数量不足，无需压缩");
  const std::size_t end = non_system[non_system.size() - keep];
  const auto& old = info->context_compression;
  const std::size_t start = old ? old->compressed_up_to_message_index : 0;
  // The range is start up to but not including end. Asking to keep more than last time can put end
  // before start: after a cut at 6 of ten messages, keeping three pairs gives 4.
  if (start >= end) return core::fail("没有新的消息需要压缩");

  std::string transcript;
  // The new summary replaces the old one, so the old text has to be part of what is summarized or
  // its content would be lost.
  if (old) transcript = fmt::format("[之前的压缩摘要]:\n{}\n\n[后续新对话]:\n", old->summary);
  // The stored record is replaced as a whole, so the new totals start from the old ones.
  std::uint64_t prompt_total = old ? old->total_compressed_prompt_tokens.value_or(0) : 0;
  std::uint64_t completion_total = old ? old->total_compressed_completion_tokens.value_or(0) : 0;
  for (std::size_t i = start; i < end; ++i) {
    const auto& m = messages[i];
    // Tokens are added before the empty-text test below: a message with nothing to show still
    // counts.
    prompt_total = add_sat(prompt_total, line_count(m, "usage_prompt_tokens"));
    completion_total = add_sat(completion_total, line_count(m, "usage_completion_tokens"));
    const std::string text(core::utf8_prefix(content_text(m.content), kLineChars));
    if (text.empty()) continue;
    const char* label = role_label(m.role);
    transcript += fmt::format("[{}]: {}\n", label ? label : m.role, text);
  }
  // The front is kept, so the earlier summary, which stands first, is the last thing to be cut.
  transcript = std::string(core::utf8_prefix(transcript, kTranscriptChars));

  // The "general" model stands in when "fast" cannot be resolved; only when both fail is the
  // command refused.
  auto route = settings::resolve_role_model("fast");
  if (!route) route = settings::resolve_role_model("general");
  if (!route) return core::fail("未配置可用模型，无法执行压缩");
  llm::LlmEndpoint ep = llm::endpoint_for(*route);
  const std::vector<llm::LlmMessage> call{make_system_message(compression_system_prompt()),
                                          make_plain_user_message(fmt::format("请摘要以下对话历史：\n\n{}", transcript))};
  // Nothing raises this call's cancel: a compression the user asked for runs to its end.
  llm::LlmStreamRequest request;
  request.endpoint = std::move(ep);
  request.messages = call;
  auto answer = llm::stream_llm_turn(request);
  if (!answer) return core::with_context(answer.error(), "压缩失败: {}");
  // A blank answer must not replace the history. Until the write further down, each early return
  // leaves the session as it was.
  if (core::is_blank(answer->content)) return core::fail("压缩结果为空");

  session::ContextCompression fresh;
  fresh.summary = answer->content;
  fresh.compressed_up_to_message_index = static_cast<std::uint32_t>(std::min<std::size_t>(end, UINT32_MAX));
  fresh.compressed_at = session::now_timestamp();
  fresh.total_compressed_prompt_tokens = prompt_total;
  fresh.total_compressed_completion_tokens = completion_total;

  // Read again: the model call took a while, and other fields may have changed meanwhile.
  auto current = session::find_session_entry(id);
  // The session may have gone while the model was answering.
  if (!current) return core::fail(fmt::format("会话未找到: {}", id));
  current->context_compression = fresh;
  if (auto w = session::write_session_state(*current); !w) {
    return core::with_context(w.error(), "保存压缩信息失败: {}");
  }
  return CompressContextResponse{true, fresh.summary, fresh.compressed_up_to_message_index, prompt_total,
                                 completion_total};
}

core::Result<SessionContextInfo> get_session_context_info(const std::string& session_id) {
  const std::string id(core::trim(session_id));
  if (id.empty()) return core::fail("session_id 不能为空");
  auto info = session::find_session_entry(id);
  if (!info) return core::fail(fmt::format("会话未找到: {}", id));
  const auto messages = session::load_session_messages_or_empty(id);
  SessionContextInfo out;
  const auto& c = info->context_compression;
  // Without a compression the totals start at 0 and the loop at the first message. With one, the
  // lines before the cut are already in the stored totals and must be left out.
  out.total_prompt_tokens = c ? c->total_compressed_prompt_tokens.value_or(0) : 0;
  out.total_completion_tokens = c ? c->total_compressed_completion_tokens.value_or(0) : 0;
  const std::size_t from = c ? c->compressed_up_to_message_index : 0;
  for (std::size_t i = from; i < messages.size(); ++i) {
    out.total_prompt_tokens = add_sat(out.total_prompt_tokens, line_count(messages[i], "usage_prompt_tokens"));
    out.total_completion_tokens = add_sat(out.total_completion_tokens, line_count(messages[i], "usage_completion_tokens"));
  }
  out.total_tokens = add_sat(out.total_prompt_tokens, out.total_completion_tokens);
  // Taken from the session entry, not from the loaded list, and not lowered by a compression here.
  out.message_count = info->message_count;
  out.has_compression = c.has_value();
  // Without a compression these fields stay unset and reach the page as null.
  if (c) {
    out.compression_summary = c->summary;
    out.compressed_up_to_message_index = c->compressed_up_to_message_index;
    out.compressed_at = c->compressed_at;
  }
  return out;
}

}  // namespace chat
