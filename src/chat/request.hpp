#pragma once
// The records of one chat turn: the request the page (or the relay, the scheduler, the
// heartbeat) sends, the turn's result, and the reply envelope the page gets of it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"

namespace chat {

struct ChatModelBindingRequest {
  std::string provider_id;
  std::string protocol;
  std::string model_id;
  static const core::RecordDesc& record();
};

struct HistoryMessage {
  std::string role;
  std::string content;
  static const core::RecordDesc& record();
};

// Where a turn started outside the page came from. Only in-process callers fill it: the page's
// commands strip it, so a page request can never claim a relay's identity or working folder.
struct ChatSourceContext {
  std::optional<std::string> source;
  std::optional<std::string> source_label;
  std::optional<std::string> source_platform;
  std::optional<std::string> source_chat_id;
  std::optional<std::string> source_message_id;
  std::optional<std::string> source_event_id;
  std::optional<std::string> source_workspace;
  static const core::RecordDesc& record();
};

struct ChatAssistantRequest {
  std::string content;
  std::string mode;
  std::optional<std::string> role;
  std::optional<ChatModelBindingRequest> model_binding;
  std::vector<std::string> attachments;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  std::vector<HistoryMessage> history;
  std::optional<std::string> character_id;
  std::optional<ChatSourceContext> source;
  std::optional<bool> plan_mode;
  std::optional<std::string> user_display_content;
  static const core::RecordDesc& record();
};

struct ChatAssistantResponse {
  std::string reply;
  std::string mode;
  std::string session_id;
  std::optional<std::string> model;
  std::optional<bool> cancelled;
  std::optional<std::uint64_t> usage_prompt_tokens;
  std::optional<std::uint64_t> usage_completion_tokens;
  static const core::RecordDesc& record();
};

// The {ok, data, error} envelope of both chat commands. A failed turn may still carry its
// response in data, and its error's kind after the error (error_kind: the word of
// core::ErrorKind, e.g. "proxy_refused"), which the page names the failure by.
struct ChatReply {
  bool ok = false;
  std::optional<ChatAssistantResponse> data;
  std::optional<std::string> error;
  core::ErrorCode error_kind;  // written only when it has one
};

// A turn's end as a caller in the program takes it (the relay): its response, which a failed turn
// may still carry (the text it ended with), and its error with the kind it had below (none: the
// turn succeeded, or was stopped). The page and the commands get it as its envelope.
struct TurnResult {
  std::optional<ChatAssistantResponse> response;
  std::optional<core::Error> error;
  // The line a failed turn's reply ends with (its failure as the chat shows it), for a caller that
  // shortens the reply and must keep that line whole.
  std::optional<std::string> failure = std::nullopt;
};
// {ok: no error, data: the response, error: the error's message, error_kind: its kind}.
ChatReply reply_envelope(TurnResult result);

ChatReply command_failure_reply(std::string message);
// The envelope as compact JSON: {"ok":…,"data":{…}|null,"error":…|null}, then "error_kind":…
// when the error has a kind.
std::string write_chat_reply(const ChatReply& reply);
// The same, the reply's text moved out of it as it is written.
std::string write_chat_reply(ChatReply&& reply);

}  // namespace chat
