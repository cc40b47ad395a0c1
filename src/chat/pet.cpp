/*
 * Runs one sub-task as a nested conversation with a model and packs the outcome into one tool
 * result. execute_call_pet_tool checks the arguments, picks an enabled agent, settles route and
 * tools, and builds the first messages; PetRun::run then loops over model calls until a reply is
 * neither tool calls nor a question. Every round pushes onto the same messages vector, which is
 * what the next request sends. The turn's state is held by reference, and its cancel token ends
 * model calls, waits and the tool loop. Exchanges are logged under a derived session id, which
 * load_pet_history reads on a later call.
 */
#include "chat/pet.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/clarifications.hpp"
#include "agent/registry.hpp"
#include "agent/tool.hpp"
#include "chat/delegate.hpp"
#include "chat/message_log.hpp"
#include "chat/model_call.hpp"
#include "chat/prompt.hpp"
#include "chat/running_turns.hpp"
#include "chat/route.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_state.hpp"
#include "chat/waits.hpp"
#include "core/record.hpp"
#include "core/strings.hpp"
#include "llm/stream.hpp"
#include "session/session.hpp"
#include "settings/pet_agents.hpp"

namespace chat {

namespace {

using core::Json;

constexpr std::size_t kTextChars = 4000;
constexpr std::size_t kPetReplyChars = 8000;
// Limits only the output shown in the event; the model gets the tool's full output.
constexpr std::size_t kEventOutputChars = 2000;
constexpr std::size_t kHistoryMessages = 12;
// Counts replies that ask for tools, not single calls: one reply with four calls uses one round.
constexpr std::uint32_t kMaxToolRounds = 15;
constexpr std::uint32_t kMaxClarifications = 3;
constexpr const char* kStopped = "本次执行已停止，助手调用已取消";
constexpr std::string_view kOpenMarker = "[PET_CLARIFY]";
constexpr std::string_view kCloseMarker = "[/PET_CLARIFY]";

struct CallPetToolArguments {
  std::string pet_id;
  std::string task;
  std::optional<std::string> context;
  static const core::RecordDesc& record();
};

struct CallPetToolResult {
  std::string pet_id;
  std::string pet_name;
  std::string pet_session_id;
  std::string model;
  std::string reply;
  static const core::RecordDesc& record();
};

// The ASCII ranges are spelled out, so the locale has no say and every byte of a multi-byte UTF-8
// character is dropped.
bool kept_session_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The question between the markers of a reply that asked for no tools, if any is to be asked.
std::optional<std::string> pet_question(std::string_view reply, std::uint32_t asked) {
  // With 0, 1 or 2 questions asked another may follow; at 3 the markers are no longer looked at
  // and the reply counts as the final text.
  if (asked >= kMaxClarifications) return std::nullopt;
  const auto open = reply.find(kOpenMarker);
  if (open == std::string_view::npos) return std::nullopt;
  const auto from = open + kOpenMarker.size();
  // The search starts behind the opening marker, so a stray closing marker earlier in the reply
  // cannot produce a negative length.
  const auto close = reply.find(kCloseMarker, from);
  if (close == std::string_view::npos) return std::nullopt;
  std::string question(core::trim(reply.substr(from, close - from)));
  // Blank markers do not stop the run to wait for the user; the whole reply is then taken as the
  // final text.
  if (question.empty()) return std::nullopt;
  return question;
}

void append_pet_lines(const std::string& session, std::string user, std::string assistant) {
  MessageLogEntry e;
  e.session_id = session;
  e.user_text = std::move(user);
  e.assistant_text = std::move(assistant);
  e.finished = true;
  (void)append_session_message_log(e);  // a pet's memory is best effort
}

// A pet's calls: no working folder and no role (relative paths stay relative), its own stop flag;
// it shows its calls through its own events, so its admission shows nothing but the approval card.
class PetCaller final : public ToolCaller {
 public:
  PetCaller(StreamTurnState& st, agent::CancelFlag flag) : st_(st), flag_(std::move(flag)) {}
  agent::ToolExecutionContext context() const override {
    agent::ToolExecutionContext ctx;
    // Tools get both signals: the run's own flag, shared by all its tool calls, and the cancel
    // token of the surrounding turn.
    ctx.cancel_flag = flag_;
    ctx.cancel = st_.cancel;
    return ctx;
  }
  std::string timed_out(const llm::LlmToolCall& call) override {
    log_turn(core::log::Level::Warn, st_.setup, fmt::format("助手工具执行超过硬超时限制（{}秒），自动取消", kToolHardLimitSecs),
             {{"tool", Json(call.name)}});
    // The text says that the outcome is unknown because a tool cut off midway may already have
    // changed something, and a blind retry could do it twice.
    return fmt::format("工具执行超时（{}秒限制），已自动取消；工具可能已部分执行，结果未知", kToolHardLimitSecs);
  }

 private:
  StreamTurnState& st_;
  agent::CancelFlag flag_;
};

// The state of one run. It is filled by position in execute_call_pet_tool, so a field moved or
// inserted before messages shifts the values there. The two references must outlive the run.
struct PetRun {
  StreamTurnState& st;
  // The outer call that started this run. Its id goes into the events as call_id and keys the wait
  // for an answer, while the run's inner calls appear as tool_call_id.
  const llm::LlmToolCall& call;
  settings::PetAgentConfig pet;
  std::string task, context, session_id;
  settings::ResolvedModelRoute route;
  // Unset means that no tools are sent; the system prompt is worded from the same value, so the
  // two must be set together.
  std::optional<std::vector<Json>> declarations;
  std::vector<llm::LlmMessage> messages;
  std::uint32_t tool_rounds = 0, clarifications = 0;
  agent::CancelFlag cancel_flag = agent::new_cancel_flag();

  void emit_tool_call(const llm::LlmToolCall& c) const {
    emit_turn_event("chat-stream-pet-tool-call", Json::object({{"request_id", st.setup.request_id},
                                                                {"call_id", call.id},
                                                                {"pet_id", pet.id},
                                                                {"tool_call_id", c.id},
                                                                {"tool_name", c.name},
                                                                {"tool_arguments", c.arguments}}));
  }
  void emit_tool_result(const llm::LlmToolCall& c, const agent::ToolResult& r) const {
    emit_turn_event("chat-stream-pet-tool-result",
                     Json::object({{"request_id", st.setup.request_id},
                                   {"call_id", call.id},
                                   {"pet_id", pet.id},
                                   {"tool_call_id", c.id},
                                   {"tool_name", c.name},
                                   {"success", r.success},
                                   {"output", truncate_with_marker(r.output, kEventOutputChars, "\n...[截断]")},
                                   {"error", r.error ? Json(*r.error) : Json()}}));
  }

  // Runs one inner call. Refusals come back as failed results rather than ending the run, so the
  // model reads the reason in its next round and can go on without the tool.
  agent::ToolResult run_tool(const llm::LlmToolCall& c) {
    // Tested before admission, which keeps the nesting one level deep whatever the permissions
    // say.
    if (c.name == "call_pet") return agent::tool_result_failure("助手不能嵌套调用其他助手");
    if (c.name == "write_todos" || c.name == "ask_clarification")
      return agent::tool_result_failure(fmt::format("助手不支持 {} 工具", c.name));
    PetCaller caller{st, cancel_flag};
    TurnToolCall tc = turn_tool_call(c);
    // Admission must come before the run and works on the same tc; any outcome but Run turns its
    // message into the failure text.
    if (Admission a = admit_tool_call(st, caller, tc); a.kind != Admission::Kind::Run)
      return agent::tool_result_failure(std::move(a.message));
    return run_tool_call(st, caller, tc);
  }

  // The clarification steps: the answer added to the messages, or the run's failure text.
  std::optional<std::string> ask(const std::string& question, const std::string& reply) {
    ++clarifications;
    // The question goes in as the assistant's message before the answer follows as the user's, so
    // the next request shows what was being answered.
    messages.push_back(make_assistant_message(reply));
    // The pending entry is opened before the event goes out, so that even an immediate answer
    // finds something waiting for it.
    agent::open_pending_clarification(agent::ClarificationMap::Pet, st.setup.turn, call.id);
    emit_turn_event("chat-stream-pet-clarification", Json::object({{"request_id", st.setup.request_id},
                                                                    {"call_id", call.id},
                                                                    {"pet_id", pet.id},
                                                                    {"pet_name", pet.name},
                                                                    {"question", question}}));
    std::optional<std::string> answer;
    const WaitEnd end =
        wait_for_clarification_answer(agent::ClarificationMap::Pet, st.setup.turn, call.id, st.cancel, answer);
    // Only Ready leads on to reading the answer; a stop or a timeout ends the whole run with this
    // text, and nothing of the question is logged.
    if (end != WaitEnd::Ready)
      return end == WaitEnd::Cancelled ? "本次执行已停止，助手澄清已取消" : "助手澄清请求超时（5分钟），用户未回复";
    messages.push_back(make_plain_user_message(fmt::format(
        "用户回复：{}\n\n请基于用户的回复继续完成任务。如果信息仍然不足，可以继续使用 [PET_CLARIFY]...[/PET_CLARIFY] 提问。",
        *answer)));
    // Logged now and not with the final reply, so the exchange is handed to the log even if a
    // later model call fails.
    append_pet_lines(session_id, fmt::format("[助手澄清] {}", question), fmt::format("[用户回复] {}", *answer));
    return std::nullopt;
  }

  agent::ToolResult run() {
    // Built once for the whole run; only the round number changes between requests.
    ModelCallOptions o;
    o.request_id = st.setup.request_id;
    o.endpoint = llm::endpoint_for(route);
    if (declarations) o.tools = *declarations;
    o.cancel = st.cancel;
    for (;;) {
      // A question does not raise tool_rounds, so the request after an answer carries the same
      // round number as the one that asked.
      o.round = tool_rounds;
      // One request per step, as the turn's tools make theirs: a failure is the tool's result.
      CallOutcome call = call_model_once(messages, o);
      // Inside this loop call is the model's outcome and hides the member of that name; ask and
      // the emit methods still use the outer tool call.
      if (call.end == CallEnd::Cancelled) return agent::tool_result_failure(kStopped);
      if (call.end == CallEnd::Failed) return agent::tool_result_failure(fmt::format("助手执行失败: {}", call.error.message));
      const llm::LlmStreamReply* reply = &call.answer;
      std::string final_text;
      if (!reply->tool_calls.empty()) {
        // Rounds 1 to 15 run their tools. The 16th reply that asks for tools has none of them run:
        // its text plus a notice becomes the final result, which still counts as a success.
        if (++tool_rounds > kMaxToolRounds) {
          final_text = fmt::format("{}\n\n[已达到助手工具调用上限，停止继续调用]", core::trim(reply->content));
        } else {
          if (st.cancel.cancelled()) return agent::tool_result_failure(kStopped);
          // The assistant message that lists the calls has to stand before their results, since
          // chat protocols match each result to a listed call by its id.
          messages.push_back(llm::make_assistant_tool_calls_message(reply->content, reply->tool_calls));
          for (const auto& c : reply->tool_calls) {
            // Checked before each call, so a stop during the first of three calls keeps the other
            // two from starting. The half-filled messages do not matter, as the run ends here.
            if (st.cancel.cancelled()) return agent::tool_result_failure(kStopped);
            emit_tool_call(c);
            const agent::ToolResult r = run_tool(c);
            emit_tool_result(c, r);
            // A failed call still gets a result message, so no listed call stays unanswered; an
            // absent or empty error is replaced by a fixed text.
            messages.push_back(llm::make_tool_result_message(
                c.id, r.success ? r.output
                                : fmt::format("工具执行失败: {}", r.error && !r.error->empty() ? *r.error : "未知错误")));
          }
          continue;
        }
      } else {
        std::string text(core::trim(reply->content));
        // Reached only by replies without tool calls; markers in a reply that also calls tools are
        // not acted on.
        if (auto question = pet_question(text, clarifications)) {
          if (auto failed = ask(*question, text)) return agent::tool_result_failure(*failed);
          continue;
        }
        final_text = std::move(text);
      }
      // Shortened before both uses, so the log and the returned JSON hold the same text.
      std::string out = truncate_with_marker(final_text, kPetReplyChars, "\n...[助手回传过长，已截断]");
      // Later code can rely on a reply that is never empty.
      if (out.empty()) out = "（助手未返回文本结果）";
      std::string user_line = fmt::format("子任务：{}", task);
      if (!context.empty()) user_line += fmt::format("\n补充上下文：{}", context);
      // Only a finished run gets here: one that was stopped or failed leaves no task entry in the
      // pet's memory. The log takes a copy, so this must precede the move of out below.
      append_pet_lines(session_id, std::move(user_line), out);
      CallPetToolResult result{pet.id, pet.name, session_id, route.model_id, std::move(out)};
      return agent::tool_text_result(core::to_json(result).dump());
    }
  }
};

// has_tools must agree with the declarations of the request, or the model is told of abilities it
// lacks. The pet's description and own rules come last and are left out when blank.
std::string system_prompt(const settings::PetAgentConfig& pet, bool has_tools) {
  std::vector<std::string> lines = {
      fmt::format("你是泽维克的智能助手「{}」(ID: {})。", pet.name, pet.id),
      "你在独立助手上下文中工作，只需专注当前子任务并直接产出可执行结论。",
      has_tools ? "你拥有工具能力，可以读写文件、执行命令、搜索网络等。请善用工具完成任务，但注意效率，避免不必要的工具调用。完成任务后直接输出最终文本结果。"
                : "当前没有可用工具。你只能返回纯文本结果。如果任务涉及创建文件，请直接在回复中输出完整文件内容，由主流程负责保存。",
      "输出要求：先给结论，再给关键依据与下一步建议；避免冗长寒暄。",
      "澄清提问：当任务信息不足或存在歧义时，你可以向用户提问。将问题放在 [PET_CLARIFY]你的问题[/PET_CLARIFY] 标记中。标记外可以包含你已有的分析。每次只问一个核心问题。只在确实需要时才提问，不要为了提问而提问。"};
  if (auto d = core::trim(pet.description); !d.empty()) lines.push_back(fmt::format("职责说明：{}", d));
  if (auto p = core::trim(pet.system_prompt); !p.empty()) lines.push_back(fmt::format("附加规则：{}", p));
  return core::join(lines, "\n");
}

}  // namespace

// The quoted names are the JSON keys the model's arguments are read by; context is the one that
// may be missing.
ZV_RECORD(CallPetToolArguments,
          req("pet_id", &Self::pet_id),
          req("task", &Self::task),
          opt("context", &Self::context))

ZV_RECORD(CallPetToolResult,
          req("pet_id", &Self::pet_id),
          req("pet_name", &Self::pet_name),
          req("pet_session_id", &Self::pet_session_id),
          req("model", &Self::model),
          req("reply", &Self::reply))

std::string normalize_pet_id(std::string_view text) { return core::ascii_lower(settings::normalize_pet_agent_id(text)); }

std::string make_pet_session_id(std::string_view session_id, std::string_view pet_id) {
  std::string s;
  // Characters outside the kept set vanish without a substitute: "ab:12" becomes "ab12".
  for (char c : session_id)
    if (kept_session_char(c)) s.push_back(c);
  const std::string p = normalize_pet_id(pet_id);
  std::string id = fmt::format("pet_{}_{}", s, p);
  if (id.size() <= 128) return id;
  // The hash covers the long form, so ids that share their first 48 characters still come apart.
  // The longest result is 4+48+1+32+1+16 = 102 characters, within the limit. The added 0xFF byte
  // is part of the input: without it every shortened id would change and lose its stored history.
  const std::uint64_t h = siphash13(id + '\xff');
  return fmt::format("pet_{}_{}_{:x}", s.substr(0, 48), p.substr(0, 32), h);
}

settings::ResolvedModelRoute resolve_pet_model_route(std::string_view tier,
                                                     const std::vector<settings::ProviderConfig>& providers,
                                                     const settings::PetAgentConfig& pet,
                                                     const settings::ResolvedModelRoute& turn_route) {
  // A binding with one of its three parts blank is not tried at all. Falling back raises no error;
  // the model field of the result shows which model was used.
  if (!core::is_blank(pet.model_provider_id) && !core::is_blank(pet.model_protocol) && !core::is_blank(pet.model_id)) {
    ChatModelBindingRequest b{pet.model_provider_id, pet.model_protocol, pet.model_id};
    if (auto r = resolve_model_binding(tier, b, providers)) return *r;
  }
  return turn_route;
}

std::optional<std::vector<Json>> build_pet_tool_declarations(settings::ProviderApiKind protocol,
                                                             std::optional<character::ToolPermission> permission,
                                                             bool remote) {
  // Without declarations the pet works in text only, and its system prompt says so.
  if (protocol == settings::ProviderApiKind::openai_response) return std::nullopt;
  // An unset permission, meaning the turn has no role, equals neither None nor ReadOnly and so
  // narrows nothing.
  if (permission == character::ToolPermission::None) return std::nullopt;
  const bool read_only = permission == character::ToolPermission::ReadOnly;
  // The built-in rows as the rows say; the role's permission narrows them as it narrows the turn's.
  const auto config = settings::global_config();
  const agent::ToolOffer offer{config->general, {}};
  std::vector<agent::ToolSchema> list;
  for (const agent::Tool& row : agent::builtin_tools()) {
    // Each test alone drops the row: never meant for pets, writing under a read-only permission,
    // or reading the desktop for a remote turn.
    if (row.pet == agent::PetOffer::Never || (read_only && row.writes) || (remote && row.reads_desktop)) continue;
    // Only rows marked AsTurn are asked whether the current settings offer them; a row without
    // such a check passes.
    if (row.pet == agent::PetOffer::AsTurn && row.offered && !row.offered(offer)) continue;
    if (const agent::ToolSchema* schema = agent::find_tool_schema(row.name)) list.push_back(*schema);
  }
  // Unset rather than an empty list, because the caller takes has_value() to mean that tools
  // exist.
  if (list.empty()) return std::nullopt;
  return agent::tools_in_protocol_format(list, protocol);
}

std::vector<llm::LlmMessage> load_pet_history(std::string_view pet_session_id) {
  std::vector<llm::LlmMessage> out;
  for (const auto& m : session::load_session_messages_or_empty(pet_session_id)) {
    const std::string role = core::ascii_lower(core::trim(m.role));
    if (role != "user" && role != "assistant") continue;
    if (m.content.is_null()) continue;
    // Content that is not a plain string is kept as its JSON text instead of being lost.
    std::string text(core::trim(m.content.is_string() ? m.content.as_string() : m.content.dump()));
    if (text.empty()) continue;
    out.push_back(role == "user" ? make_plain_user_message(std::move(text)) : make_assistant_message(std::move(text)));
  }
  // Cut after the filtering, so the limit counts usable messages: of 20 kept ones the oldest 8 go.
  if (out.size() > kHistoryMessages) out.erase(out.begin(), out.end() - kHistoryMessages);
  return out;
}

agent::ToolResult execute_call_pet_tool(StreamTurnState& st, const llm::LlmToolCall& call) {
  auto args = core::from_json_text<CallPetToolArguments>(call.arguments);
  if (!args) return agent::tool_result_failure(fmt::format("call_pet 参数解析失败: {}", args.error().message));
  // Both sides of the later comparison are normalized, so case differences between the model's
  // spelling and the stored id do not matter.
  const std::string wanted = normalize_pet_id(args->pet_id);
  if (wanted.empty()) return agent::tool_result_failure("call_pet 参数 pet_id 不能为空");
  // Trimmed before it is cut, so leading blanks do not use up the limit and a blank task is caught
  // below.
  std::string task(core::utf8_prefix(core::trim(args->task), kTextChars));
  if (task.empty()) return agent::tool_result_failure("call_pet 参数 task 不能为空");
  std::string context(core::utf8_prefix(core::trim(args->context.value_or("")), kTextChars));

  const auto& pets = st.setup.config->agent.pet_agents;
  // The first enabled match wins; a disabled pet gives the same error as an unknown one.
  auto found = std::find_if(pets.begin(), pets.end(),
                            [&](const settings::PetAgentConfig& p) { return p.enabled && normalize_pet_id(p.id) == wanted; });
  if (found == pets.end())
    return agent::tool_result_failure(fmt::format("未找到可用助手: {}。请先在设置中启用该助手。", wanted));

  std::vector<settings::ProviderConfig> providers;
  // A failed load is not an error here: the provider list stays empty and the run goes on.
  if (auto c = load_turn_configs()) providers = std::move(c->providers);
  std::optional<character::ToolPermission> permission;
  if (st.setup.role) permission = st.setup.role->tool_permission;

  // The pet's settings are copied into the run. The three empty values are route, declarations and
  // messages, filled next in that order because each depends on the one before.
  PetRun run{st, call, *found, std::move(task), std::move(context), make_pet_session_id(st.setup.input.session_id, found->id), {}, {}, {}};
  run.route = resolve_pet_model_route(st.setup.input.tier, providers, run.pet, st.setup.route.route);
  run.declarations =
      build_pet_tool_declarations(run.route.protocol, permission, is_remote_turn(st.setup.options, st.setup.input.source));
  run.messages.push_back(make_system_message(system_prompt(run.pet, run.declarations.has_value())));
  // Remembered messages go between the system prompt and the new task, so the task is the last
  // thing the model reads.
  for (auto& m : load_pet_history(run.session_id)) run.messages.push_back(std::move(m));
  std::vector<std::string> user = {fmt::format("任务：{}", run.task)};
  if (!run.context.empty()) user.push_back(fmt::format("补充上下文：{}", run.context));
  user.emplace_back("请直接返回可给主流程使用的最终文本结果。如果信息不足无法完成任务，使用 [PET_CLARIFY]...[/PET_CLARIFY] 向用户提问。");
  run.messages.push_back(make_plain_user_message(core::join(user, "\n")));
  return run.run();
}

}  // namespace chat
