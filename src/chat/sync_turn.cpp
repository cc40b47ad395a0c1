/*
 * Runs one chat turn to its end on the calling thread: the request is validated, given a working
 * folder, matched with a model route and turned into a message list for a single blocking call. A
 * stage that fails returns its own reply at once, so each later stage can rely on the values
 * before it. Once the turn has an answer, be it the model's text, an error text or the agent
 * refusal, the session log is written first and usage is recorded only if that write succeeded.
 */
#include "chat/sync_turn.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "chat/attachments.hpp"
#include "chat/input.hpp"
#include "chat/message_log.hpp"
#include "chat/prompt.hpp"
#include "chat/route.hpp"
#include "chat/task_state.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_hooks.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/blocking.hpp"
#include "session/session.hpp"

namespace chat {

namespace {

constexpr const char* kSource = "chat_assistant";
constexpr const char* kAgentRefusal =
    "当前同步聊天接口暂不支持代理工作模式。请改用流式接口 chat_assistant_stream 执行工具调用。";

// A missing id and a blank one both become nullopt, so later records see one form of "no id"; " a1
// " becomes "a1".
std::optional<std::string> trimmed_request_id(const ChatAssistantRequest& request) {
  if (request.request_id && !core::is_blank(*request.request_id)) return std::string(core::trim(*request.request_id));
  return std::nullopt;
}

// A turn that ends before its model call: the failure's envelope (early_turn_failure says what
// it writes).
struct EarlyEnd {
  // Both members are references: the id and the validated input must outlive this object, as the
  // locals of chat_assistant do.
  const std::optional<std::string>& request_id;
  const ValidatedChatInput& in;

  ChatReply operator()(std::string code, core::Error error, std::optional<std::filesystem::path> wd,
                       std::optional<std::string> label = std::nullopt) const {
    return reply_envelope(early_turn_failure(
        {kSource, std::move(code), request_id, &in, std::move(wd), std::move(error), std::move(label), nullptr, true}));
  }
};

// Agent mode runs on the stream only: its task is started and failed with the refusal, which is
// logged as the answer and recorded.
ChatReply refuse_agent_turn(const ValidatedChatInput& in, const std::optional<std::string>& request_id,
                            const std::string& project) {
  // The start is written first because it stores the title and description taken from the typed
  // text, and the failure then builds on that record. Either write may fail without ending the
  // refusal; the failure is only logged.
  if (auto r = start_agent_task_state(in.session_id, typed_text(in), project); !r) {
    core::log::error(kLogTarget, "初始化任务状态失败", {{"session_id", in.session_id}, {"error", r.error().message}});
  }
  if (auto r = mark_task_failed(in.session_id, kAgentRefusal); !r) {
    core::log::error(kLogTarget, "更新失败任务状态失败", {{"session_id", in.session_id}, {"error", r.error().message}});
  }
  auto logged = append_session_message_log(
      {in.session_id, stored_user_text(in), kAgentRefusal, project, in.source, std::nullopt, true});
  // Unlike the task state, the message log is required: without it the caller gets a save failure
  // and no usage is recorded.
  if (!logged) return command_failure_reply(fmt::format("保存会话失败: {}", logged.error().message));
  record_turn_usage({kSource, "agent_requires_stream", &in, request_id, nullptr, kAgentRefusal, std::nullopt,
                     std::nullopt, std::string(kAgentRefusal)});
  ChatReply r;
  r.data = ChatAssistantResponse{kAgentRefusal, "agent", *logged, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  r.error = kAgentRefusal;
  return r;
}

// No character id and a failed lookup both give nullopt, so the turn goes on without a role
// instead of failing.
std::optional<character::CharacterConfig> turn_role(const ValidatedChatInput& in) {
  if (!in.character_id) return std::nullopt;
  auto found = character::find_character_by_id(*in.character_id);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// The call's messages: the system prompt, the history, then the question with its attachments
// (`images`: as images).
core::Result<std::vector<llm::LlmMessage>> sync_turn_messages(const ValidatedChatInput& in, const std::string& project,
                                                              const std::optional<character::CharacterConfig>& role,
                                                              const std::filesystem::path& wd, bool images) {
  // The derived intent only feeds the system prompt; the model still gets the question itself from
  // in.content below.
  const std::string query = recent_user_intent(in.content, in.history);
  const std::string prompt = build_system_prompt({in.mode, in.session_id, project, query, role});
  std::vector<llm::LlmMessage> messages{make_system_message(prompt)};
  for (const auto& h : in.history) {
    // History keeps its order, and entries with a role other than user or assistant are left out.
    if (h.role == "user") messages.push_back(make_plain_user_message(h.content));
    else if (h.role == "assistant") messages.push_back(make_assistant_message(h.content));
  }
  ZV_TRY(attached, prepare_chat_attachments(in.attachments, wd, images, in.session_id));
  // The attachment text is joined straight onto the question, so any separator has to be part of
  // attached->text.
  std::string user_text = in.content + attached->text;
  messages.push_back(attached->images.empty() ? make_plain_user_message(std::move(user_text))
                                              : make_user_message_with_images(std::move(user_text), attached->images));
  return messages;
}

// The model's failure is the answer logged and recorded; the envelope fails with it.
ChatReply model_failure_reply(const ValidatedChatInput& in, const std::optional<std::string>& request_id,
                              const TurnRoute& route, const std::string& project, const core::Error& failure) {
  // Two texts come from one failure. For the message "timeout", the log and the answer get
  // "抱歉，调用模型时出现错误：timeout", while the usage record and the envelope's error get the text without
  // the apology.
  const std::string reply_text = fmt::format("抱歉，调用模型时出现错误：{}", failure.message);
  auto logged = append_session_message_log({in.session_id, stored_user_text(in), reply_text, project, in.source, std::nullopt, true});
  if (!logged) return command_failure_reply(fmt::format("保存会话失败: {}", logged.error().message));
  const std::string error = fmt::format("调用模型时出现错误: {}", failure.message);
  record_turn_usage({kSource, "llm_error", &in, request_id, &route.route, reply_text, std::nullopt, std::nullopt, error});
  ChatReply r;
  r.data = ChatAssistantResponse{reply_text, in.mode, *logged, route.model_label, std::nullopt, std::nullopt, std::nullopt};
  r.error = error;
  r.error_kind = failure.code;
  return r;
}

// The answer logged with its usage and the model that gave it, recorded, and the session's
// memory maintenance scheduled.
ChatReply answered_reply(const ValidatedChatInput& in, const std::optional<std::string>& request_id,
                         const TurnRoute& route, const std::string& project, const llm::LlmReply& reply) {
  // The route's label is only the fallback: a reply that names its model replaces it, trimmed. The
  // result goes into both the log line and the response, so the two agree.
  std::optional<std::string> label = route.model_label;
  if (!core::is_blank(reply.model)) label = std::string(core::trim(reply.model));
  auto extra = usage_line_keys(std::nullopt, reply.prompt_tokens, reply.completion_tokens, label);
  auto logged = append_session_message_log({in.session_id, stored_user_text(in), reply.content, project, in.source, extra, true});
  // Returning here skips the usage record and the memory maintenance, so neither refers to an
  // answer the session log does not hold.
  if (!logged) return command_failure_reply(fmt::format("保存会话失败: {}", logged.error().message));
  record_turn_usage({kSource, "success", &in, request_id, &route.route, reply.content, reply.prompt_tokens,
                     reply.completion_tokens, std::nullopt});
  schedule_turn_memory_maintenance(in, reply.content, project);
  ChatReply r;
  r.ok = true;
  r.data = ChatAssistantResponse{reply.content, in.mode, *logged, label, std::nullopt, reply.prompt_tokens,
                                 reply.completion_tokens};
  return r;
}

}  // namespace

ChatReply chat_assistant(const ChatAssistantRequest& request) {
  const std::optional<std::string> request_id = trimmed_request_id(request);
  auto validated = validate_chat_input(request);
  // EarlyEnd needs validated input to point at, and there is none yet, so this failure gets the
  // plain command reply.
  if (!validated) return command_failure_reply(validated.error().message);
  const ValidatedChatInput& in = *validated;
  // The session's role binding goes to the disk beside the model call, on the session's writer;
  // the turn's log write at the end waits for it.
  session::post_staged_state_write(in.session_id);
  const EarlyEnd early{request_id, in};

  auto wd = resolve_turn_workspace(request.source, in.session_id);
  if (!wd) return early("workspace_error", wd.error(), std::nullopt);
  const std::string project = core::path_display_string(*wd);
  // The check comes after the folder is resolved, because the refused task is stored with its
  // project, and before the configs load, so a setup error cannot replace the refusal.
  if (in.mode == "agent") return refuse_agent_turn(in, request_id, project);

  auto configs = load_turn_configs();
  if (!configs) return early("setup_error", configs.error(), *wd);
  const std::optional<character::CharacterConfig> role = turn_role(in);
  const RouteCandidate candidate = choose_route_candidate(in.tier, *configs, request.model_binding, role);
  std::optional<TurnRoute> route;
  // A candidate with a route is finished here. One without a route also goes in when its tier
  // binding is unusable, so that finish_route can give the specific error. No route but a usable
  // binding skips the block and leaves route empty for the check further down.
  if (candidate.route || !candidate.tier_binding_usable) {
    auto r = finish_route(candidate, in.tier);
    if (!r) {
      std::optional<std::string> label;
      // Only an exceeded free quota names a model in the failure; other routing errors carry no
      // label.
      if (r.error().is_free_quota_exceeded()) label = kFreeModelLabel;
      return early(r.error().code, r.error(), *wd, label);
    }
    route = std::move(*r);
  }

  // Images go as images only to a model that takes them: the model this turn actually uses.
  const bool images = route && !route->free_route && candidate_accepts_images(candidate, *configs);
  auto messages = sync_turn_messages(in, project, role, *wd, images);
  if (!messages) return early("setup_error", messages.error(), *wd);
  // Messages are built before this check, so a turn with both a bad attachment and no route
  // reports setup_error, not route_unresolved. Past this line route is set and may be
  // dereferenced.
  if (!route) return early("route_unresolved", core::Error(kRouteUnresolvedText, core::ErrorKind::route_unresolved), *wd);

  auto reply = llm::call_llm(llm::endpoint_for(route->route), *messages);
  if (!reply) return model_failure_reply(in, request_id, *route, project, reply.error());
  return answered_reply(in, request_id, *route, project, *reply);
}

core::WrittenReply chat_assistant_cmd(ChatAssistantRequest request) {
  // The request is taken by value, so the reset touches this copy only. It must come before the
  // call, which hands source to the workspace lookup.
  request.source.reset();
  return {write_chat_reply(chat_assistant(request))};
}

}  // namespace chat
