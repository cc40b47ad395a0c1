/*
 * Writes a turn's outcome as a usage event, ends a turn that failed before its model call, and
 * builds the messages a model is sent. An early failure settles the agent task first, then logs
 * the exchange, and reaches record_turn_usage only when the log append succeeded. Its error
 * message serves as the reply text throughout.
 */
#include "chat/turn_common.hpp"

#include <fmt/format.h>

#include "chat/message_log.hpp"
#include "chat/task_state.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "stat/usage.hpp"

namespace chat {

// `u.input` is read without a check, so the caller must set it. `u.route` may be null, as when a
// turn failed before one was resolved; the event's route is then left unset.
void record_turn_usage(const UsageRecord& u) {
  zv_stat::UsageEventInput in;
  in.source = u.source_word;
  in.status = u.status;
  in.requested_role = u.input->tier;
  in.mode = u.input->mode;
  in.session_id = u.input->session_id;
  in.request_id = u.request_id;
  if (u.route) {
    in.route = zv_stat::UsageRoute{u.route->requested_role, u.route->effective_role, u.route->provider_name,
                                 u.route->base_url,       u.route->model_id,       std::string(settings::protocol_word(u.route->protocol))};
  }
  // The source context is copied only for input that carries one; other input leaves it unset.
  if (const auto& s = u.input->source) {
    in.source_context = zv_stat::UsageSource{s->source, s->source_label, s->source_platform,
                                           s->source_chat_id, s->source_message_id, s->source_event_id};
  }
  in.user_text = u.input->content;
  in.reply_text = u.reply_text;
  in.attachments_count = u.input->attachments.size();
  in.prompt_tokens = u.prompt_tokens;
  in.completion_tokens = u.completion_tokens;
  in.error_message = u.error;
  in.character_id = u.input->character_id;
  zv_stat::record_usage_event(in);
}

TurnResult early_turn_failure(const EarlyFailure& f) {
  const ValidatedChatInput& in = *f.input;
  const std::string& message = f.error.message;
  std::optional<std::string> project;
  // Without a working folder the project stays unset, in the task state and in the log line alike.
  if (f.working_dir) project = core::path_display_string(*f.working_dir);
  if (in.mode == "agent") {
    // The start comes before the failure mark, so that there is a task to mark. A caller that
    // already started it clears `task_not_started`. An error in either step is only logged, and
    // the turn still gets its log line and its reply.
    if (f.task_not_started) {
      if (auto r = start_agent_task_state(in.session_id, typed_text(in), project); !r) {
        core::log::error(kLogTarget, "初始化任务状态失败", {{"session_id", in.session_id}, {"error", r.error().message}});
      }
    }
    if (auto r = mark_task_failed(in.session_id, message); !r) {
      core::log::error(kLogTarget, "更新失败任务状态失败", {{"session_id", in.session_id}, {"error", r.error().message}});
    }
  }
  // The line says the turn failed, as a failed model call's does (see log_exchange).
  LineKeys failed;
  // The keys must be filled before the append, which takes `failed` by move.
  add_failure_line_keys(failed, message, f.error.code);
  auto logged = append_session_message_log({in.session_id, stored_user_text(in), message, project,
                                            in.source, std::move(failed), true});
  // No response here, only the log's error under its prefix. The agent task was marked before this
  // point and stays failed.
  if (!logged) return TurnResult{std::nullopt, core::with_context(logged.error(), "保存会话失败: {}").error()};
  // The message goes in twice, as the reply text and as the error. Both token counts are unset,
  // since no model call was made.
  record_turn_usage({f.source_word, f.code, &in, f.request_id, f.route, message, std::nullopt, std::nullopt, message});
  // Response and error are both set, so the caller can show the message as a reply and still see
  // the failure.
  return TurnResult{ChatAssistantResponse{message, in.mode, *logged, f.model_label, std::nullopt, std::nullopt, std::nullopt},
                    f.error};
}

namespace {

llm::LlmMessage text_message(const char* role, std::string text) {
  llm::LlmMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

}  // namespace

llm::LlmMessage make_system_message(std::string text) { return text_message("system", std::move(text)); }

llm::LlmMessage make_plain_user_message(std::string text) { return llm::make_user_message(std::move(text)); }

llm::LlmMessage make_user_message_with_images(std::string text, std::vector<std::string> images) {
  llm::LlmMessage m = llm::make_user_message(std::move(text));
  m.images = std::move(images);
  return m;
}

llm::LlmMessage make_assistant_message(std::string text) { return text_message("assistant", std::move(text)); }

std::string_view protocol_trace_name(settings::ProviderApiKind k) {
  switch (k) {
    case settings::ProviderApiKind::anthropic: return "Anthropic";
    case settings::ProviderApiKind::openai: return "OpenAI";
    case settings::ProviderApiKind::openai_response: return "OpenAIResponse";
    case settings::ProviderApiKind::gemini: return "Gemini";
  }
  // Reached only for a value outside the enumerators above. The switch has no default label, so a
  // compiler can warn when a new enumerator lacks a case.
  return "OpenAI";
}

}  // namespace chat
