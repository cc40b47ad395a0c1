/*
 * Maps the records of a chat turn to and from JSON through field tables, and turns a finished turn
 * into the envelope text sent back. A TurnResult passes through reply_envelope and a bare message
 * through command_failure_reply; either ChatReply then goes to write_chat_reply. The moving
 * overload lets the const one write everything but the reply text, so it depends on reply staying
 * first in ChatAssistantResponse's table.
 */
#include "chat/request.hpp"

namespace chat {

// A binding without one of these keys makes the whole request unreadable. An empty provider or
// model id still reads here and is turned down later by resolve_model_binding.
ZV_RECORD(ChatModelBindingRequest,
          req("provider_id", &Self::provider_id),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id))

ZV_RECORD(HistoryMessage,
          req("role", &Self::role),
          req("content", &Self::content))

ZV_RECORD(ChatSourceContext,
          opt("source", &Self::source),
          opt("source_label", &Self::source_label),
          opt("source_platform", &Self::source_platform),
          opt("source_chat_id", &Self::source_chat_id),
          opt("source_message_id", &Self::source_message_id),
          opt("source_event_id", &Self::source_event_id),
          opt("source_workspace", &Self::source_workspace))

ZV_RECORD(ChatAssistantRequest,
          req("content", &Self::content),
          opt("mode", &Self::mode),
          opt("role", &Self::role),
          opt("model_binding", &Self::model_binding),
          opt("attachments", &Self::attachments),
          opt("session_id", &Self::session_id),
          opt("request_id", &Self::request_id),
          opt("history", &Self::history),
          opt("character_id", &Self::character_id),
          opt("source", &Self::source),
          opt("plan_mode", &Self::plan_mode),
          opt("user_display_content", &Self::user_display_content))

ZV_RECORD(ChatAssistantResponse,
          req("reply", &Self::reply),
          req("mode", &Self::mode),
          req("session_id", &Self::session_id),
          opt("model", &Self::model, core::kOmitIfNone),
          opt("cancelled", &Self::cancelled, core::kOmitIfNone),
          opt("usage_prompt_tokens", &Self::usage_prompt_tokens, core::kOmitIfNone),
          opt("usage_completion_tokens", &Self::usage_completion_tokens, core::kOmitIfNone))

ChatReply reply_envelope(TurnResult result) {
  ChatReply r;
  // Success rests on the error alone: a result with neither response nor error gives ok true and
  // null data.
  r.ok = !result.error;
  r.data = std::move(result.response);
  if (result.error) {
    r.error = std::move(result.error->message);
    r.error_kind = result.error->code;
  }
  return r;
}

ChatReply command_failure_reply(std::string message) {
  ChatReply r;
  r.ok = false;
  r.error = std::move(message);
  return r;
}

std::string write_chat_reply(const ChatReply& reply) {
  core::JsonObject o;
  o.emplace_back("ok", reply.ok);
  o.emplace_back("data", reply.data ? core::to_json(*reply.data) : core::Json());
  o.emplace_back("error", reply.error ? core::Json(*reply.error) : core::Json());
  if (!reply.error_kind.empty()) o.emplace_back("error_kind", reply.error_kind.word());
  return core::Json(std::move(o)).dump();
}

std::string write_chat_reply(ChatReply&& reply) {
  if (!reply.data) return write_chat_reply(static_cast<const ChatReply&>(reply));
  // The reply text is taken out and quoted straight into the envelope, sized once: the envelope
  // of an answer near its bound held it once in its value tree and once more for each step a
  // growing text took. The rest is written as above, the reply (the record's first field)
  // written in where the empty one stood.
  std::string text = std::move(reply.data->reply);
  // A moved-from string has an unspecified value; clearing it guarantees the empty text searched
  // for below.
  reply.data->reply.clear();
  const std::string rest = write_chat_reply(static_cast<const ChatReply&>(reply));
  static constexpr std::string_view kEmpty = R"("data":{"reply":"")";
  // The first match is the right one: only ok is written before data, and quotes inside later
  // strings are escaped.
  const auto at = rest.find(kEmpty);
  if (at == std::string::npos) {
    reply.data->reply = std::move(text);
    return write_chat_reply(static_cast<const ChatReply&>(reply));
  }
  // With ok true, data starts at 11 and the pattern is 18 long, so cut is 27 and copying resumes
  // at 29.
  const std::size_t cut = at + kEmpty.size() - 2;  // at the empty text's quotes
  std::string out;
  out.reserve(rest.size() + text.size() + text.size() / 16 + 16);
  out.append(rest, 0, cut);
  core::append_json_quoted(out, text);
  // Frees the buffer at once, which clear() need not do.
  std::string().swap(text);
  out.append(rest, cut + 2);
  return out;
}

}  // namespace chat
