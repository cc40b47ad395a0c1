/*
 * Runs one self-contained model call for a delegated text task. The argument JSON is parsed, each
 * field is trimmed and cut to its limit, and a blank task or input ends the call before the model
 * is reached. A system prompt and one user message are then sent over the route and cancel token
 * passed in. The outcome becomes either a failure text or a JSON result holding the shortened
 * reply.
 */
#include "chat/delegate.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "chat/model_call.hpp"
#include "chat/running_turns.hpp"
#include "chat/turn_common.hpp"
#include "core/record.hpp"
#include "core/strings.hpp"
#include "llm/stream.hpp"

namespace chat {

namespace {

// The task, input and hint limits cut without a trace; only the reply limit leaves a marker in the
// text.
constexpr std::size_t kTaskChars = 4000;
constexpr std::size_t kInputChars = 120000;
constexpr std::size_t kHintChars = 1000;
constexpr std::size_t kTaskReplyChars = 8000;

struct DelegateTaskArguments {
  std::string task;
  std::string input;
  std::optional<std::string> output_hint;
  static const core::RecordDesc& record();
};

struct DelegateTaskResult {
  std::string task;
  std::string model;
  std::string reply;
  std::uint64_t input_chars = 0;
  static const core::RecordDesc& record();
};

// Trims before cutting, so leading blanks do not use up the limit and a blank-only field comes
// back empty, which the checks on task and input rely on.
std::string trimmed_cut(std::string_view text, std::size_t limit) {
  return std::string(core::utf8_prefix(core::trim(text), limit));
}

}  // namespace

ZV_RECORD(DelegateTaskArguments,
          req("task", &Self::task),
          req("input", &Self::input),
          opt("output_hint", &Self::output_hint))

ZV_RECORD(DelegateTaskResult,
          req("task", &Self::task),
          req("model", &Self::model),
          req("reply", &Self::reply),
          req("input_chars", &Self::input_chars))

std::string truncate_with_marker(std::string_view text, std::size_t limit, std::string_view marker) {
  return core::cut_chars(core::trim(text), limit, marker);
}

agent::ToolResult execute_delegate_task_tool(const DelegateTaskCall& call) {
  auto args = core::from_json_text<DelegateTaskArguments>(call.arguments);
  if (!args) return agent::tool_result_failure(fmt::format("delegate_task 参数解析失败: {}", args.error().message));
  const std::string task = trimmed_cut(args->task, kTaskChars);
  if (task.empty()) return agent::tool_result_failure("delegate_task 参数 task 不能为空");
  const std::string input = trimmed_cut(args->input, kInputChars);
  if (input.empty()) return agent::tool_result_failure("delegate_task 参数 input 不能为空");
  // An absent hint and a blank one both end up empty here, and then no format line joins the
  // system prompt.
  const std::string hint = trimmed_cut(args->output_hint.value_or(""), kHintChars);

  std::vector<std::string> system = {"你是一个高效的文本处理助手。你会收到一个任务描述和一段需要处理的输入文本。",
                                     "你的职责是按照任务要求处理输入文本，并返回精简的处理结果。",
                                     "输出要求：直接输出处理结果，不要添加前缀说明、寒暄或额外解释。"};
  if (!hint.empty()) system.push_back(fmt::format("输出格式要求：{}", hint));

  // The route must not be null. Bad arguments have already returned by now, so it is read only for
  // a call that will be made.
  const settings::ResolvedModelRoute& r = *call.route;
  ModelCallOptions o;
  o.request_id = std::string(call.request_id);
  o.endpoint = llm::endpoint_for(r);
  o.cancel = call.cancel;
  const std::vector<llm::LlmMessage> messages = {
      make_system_message(core::join(system, "\n")),
      make_plain_user_message(fmt::format("## 任务\n{}\n\n## 输入内容\n{}", task, input))};
  // No retry and no compression here: a compression would summarise the very input the task was
  // given to read whole.
  const CallOutcome reply = call_model_once(messages, o);
  if (reply.end == CallEnd::Cancelled) return agent::tool_result_failure("本次执行已停止，子任务已取消");
  if (reply.end == CallEnd::Failed) return agent::tool_result_failure(fmt::format("子任务执行失败: {}", reply.error.message));
  std::string text = truncate_with_marker(reply.answer.content, kTaskReplyChars, "\n...[结果过长，已截断]");
  // An empty reply still counts as success; the placeholder tells the calling model that nothing
  // came back.
  if (text.empty()) text = "（子任务未返回结果）";
  // input_chars counts the input after trimming and cutting, that is, what the model was given and
  // not what the caller passed.
  DelegateTaskResult result{task, r.model_id, std::move(text), core::char_count(input)};
  return agent::tool_text_result(core::to_json(result).dump());
}

}  // namespace chat
