// A tool round of the streaming turn: the loop guard and the round limit, batches of calls, the
// approval gate of each call, the calls the turn answers itself (clarifications, todos), the runs
// (read-only neighbours at once, the rest one by one, each under a hard limit), the results and
// the round's output budget.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/approvals.hpp"
#include "agent/clarifications.hpp"
#include "agent/code_tool.hpp"
#include "agent/registry.hpp"
#include "agent/runner.hpp"
#include "agent/tools.hpp"
#include "agent/web_tools.hpp"
#include "chat/delegate.hpp"
#include "chat/pet.hpp"
#include "chat/prompt.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_state.hpp"
#include "chat/waits.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/strings.hpp"
#include "file_manager/file_roots.hpp"
#include "llm/messages.hpp"

namespace chat {

namespace {

namespace fs = std::filesystem;
using core::Json;
using core::log::Level;

constexpr std::chrono::seconds kToolHardLimit{60};
constexpr std::size_t kRoundResultBudget = 200000;
constexpr std::size_t kShortenFrom = 4001;
constexpr std::size_t kPreviewChars = 500;

constexpr const char* kLoopStopNotice =
    "\n\n[系统提示：检测到工具调用陷入循环（相同操作已重复多次），已强制停止工具调用。请直接给出最终回答。]";
constexpr const char* kLoopWarning =
    "\n\n[系统提示：检测到你在重复调用相同的工具和参数。请停止重复操作，换一种方式解决问题或直接给出最终回答。]";

bool is_concurrency_safe(std::string_view name) {
  static constexpr std::string_view kSafe[] = {
      "read_file",      "web_fetch",      "grep_files",          "glob_files",           "web_search",
      "load_skill",     "list_skills",    "get_file_info",       "delegate_task",        "list_directory",
      "read_clipboard", "get_system_info", "recall_chat_history", "mac_list_menu_items", "mac_get_frontmost_app",
      "read_character_memory_detail"};
  return std::find(std::begin(kSafe), std::end(kSafe), name) != std::end(kSafe);
}

// Tools whose first argument is the one path they touch.
bool checks_path_argument(std::string_view name) {
  static constexpr std::string_view kPathTools[] = {"read_file",     "write_file",    "update_file", "update_file_by_range",
                                                    "delete_entry",  "get_file_info", "list_directory",
                                                    "grep_files",    "glob_files",    "create_directory"};
  return std::find(std::begin(kPathTools), std::end(kPathTools), name) != std::end(kPathTools);
}

// The pool that runs tool bodies: apart from the task pool, so turns waiting for their tools
// can never take every worker the tools need.
core::TaskPool& tool_pool() {
  static auto* p = new core::TaskPool("zv-tools", 0, 64);
  return *p;
}

// One or more results a turn waits for, filled by tool jobs that may outlive the wait (a job
// given up on at its hard limit still finishes, into a slot nobody reads).
struct ResultBoard {
  std::mutex mu;
  core::WaitSignal filled;
  std::vector<std::optional<agent::ToolResult>> results;
  std::size_t done = 0;

  explicit ResultBoard(std::size_t n) : results(n) {}
  void put(std::size_t i, agent::ToolResult r) {
    {
      std::lock_guard lock(mu);
      results[i] = std::move(r);
      ++done;
    }
    filled.notify();
  }
  bool all_done() {
    std::lock_guard lock(mu);
    return done == results.size();
  }
};

enum class BoardEnd { AllDone, Cancelled, TimedOut };

// Tools the turn hosts itself are awaited without the hard limit (their bodies keep their own).
bool turn_hosted_without_limit(std::string_view name) { return name == "execute_code"; }

BoardEnd wait_board(const std::shared_ptr<ResultBoard>& board, const core::CancelToken& cancel,
                    bool hard_limit = true) {
  const auto limit = hard_limit ? std::chrono::nanoseconds(kToolHardLimit) : std::chrono::nanoseconds::max();
  const auto end = core::wait_on_clock(limit, {.ready = [&] { return board->all_done(); },
                                               .signal = &board->filled,
                                               .cancel = &cancel});
  // Results that are all in count even when the cancel came at the same moment.
  if (end == core::WaitEnd::Ready || board->all_done()) return BoardEnd::AllDone;
  return end == core::WaitEnd::Cancelled ? BoardEnd::Cancelled : BoardEnd::TimedOut;
}

struct Outcome {
  enum class Kind { Execute, Blocked, Rejected, Cancelled, Handled } kind = Kind::Execute;
  std::string message;
};

struct ExecutionRecord {
  std::string call_id;
  std::string name;
  std::string arguments;
  agent::ToolResult result;
};

void append_tool_message(StreamTurnState& st, const std::string& call_id, std::string content) {
  st.messages.push_back(llm::make_tool_result_message(call_id, std::move(content)));
}

std::string failure_text(const agent::ToolResult& r) {
  return fmt::format("工具执行失败: {}", r.error && !r.error->empty() ? *r.error : "未知错误");
}

void notice(StreamTurnState& st, const std::string& text) {
  emit_stream_chunk(st.request_id, text);
  st.segments.append_text(text);
  st.reply_parts.push_back(text);
}

// ---- B. the approval gate -------------------------------------------------------------------

bool remote_read_only(const StreamTurnState& st) {
  return st.options.remote_limit == StreamTurnOptions::RemoteLimit::ReadOnlyTools;
}

// The path check: blocked (a message), or the roots approving the call would grant.
std::optional<std::string> check_call_paths(const StreamTurnState& st, const llm::LlmToolCall& call,
                                            std::vector<fs::path>& roots) {
  auto parsed = core::parse_json(call.arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& args = *parsed;
  const std::optional<fs::path> wd = st.working_dir;
  auto blocked = [](const core::Status& s) -> std::optional<std::string> {
    if (!s) return s.error().message;
    return std::nullopt;
  };
  const std::string& name = call.name;
  if (checks_path_argument(name)) return blocked(agent::collect_argument_root(args, "path", wd, roots));
  if (name == "move_entry" || name == "copy_entry") {
    if (auto b = blocked(agent::collect_argument_root(args, "source", wd, roots))) return b;
    return blocked(agent::collect_destination_root(args, wd, roots));
  }
  if (name == "run_command") {
    const Json* dir = args.find("working_directory");
    if (!dir || !dir->is_string() || core::is_blank(dir->as_string())) return std::nullopt;
    auto resolved = agent::resolve_working_directory(args, wd);
    if (!resolved) return resolved.error().message;
    // A folder outside the policy is the user's to grant, as for any other tool.
    if (*resolved) return blocked(agent::collect_suggested_root(**resolved, roots));
    return std::nullopt;
  }
  if (name == "take_screenshot") {
    const Json* p = args.find("path");
    if (!p || !p->is_string()) return std::nullopt;
    const fs::path target = agent::resolve_user_path(p->as_string(), wd);
    fs::path folder = file_manager::nearest_existing_ancestor(target.parent_path());
    if (folder.empty()) folder = target;
    return blocked(agent::collect_suggested_root(folder, roots));
  }
  return std::nullopt;
}

// A remote sender's turn: every line it runs is contained, whatever the user approved.
bool contains_every_command(const StreamTurnState& st) {
  return st.options.remote_limit != StreamTurnOptions::RemoteLimit::None;
}

// How a run_command call passes the gate: whether it asks, whether it runs contained, and the
// note the approval card shows when it asks only because the sandbox cannot start.
struct CommandGate {
  bool ask = false;
  bool contain = false;
  std::optional<std::string> note;
  std::optional<std::string> refusal;
};

CommandGate command_gate(const StreamTurnState& st, const llm::LlmToolCall& call, bool needs_confirmation) {
  CommandGate g;
  // Dangerous and unclear lines are asked before any mode, setting, allow-list or grant, remote
  // turns included.
  const auto command = agent::command_argument_of_tool_call(call.arguments);
  const bool granted = command && agent::has_command_grant(st.turn, *command);
  const auto& general = st.config.general;
  std::optional<std::string_view> cmd;
  if (command) cmd = *command;
  const bool unasked = agent::judge_command_approval(cmd, st.approval_mode, general.auto_allow_all_commands,
                                                     general.default_allowed_commands, granted)
                           .runs_unasked;
  g.ask = needs_confirmation || st.options.remote_limit == StreamTurnOptions::RemoteLimit::ApproveEveryTool || !unasked;
  // A line the user approved for this call, or by its exact text for the turn, runs as approved.
  const bool approved_text = command && agent::has_same_command_grant(st.turn, *command);
  g.contain = contains_every_command(st) || (!g.ask && !approved_text);
  if (!g.contain) return g;
  if (auto ok = agent::command_sandbox_available(); !ok) {
    if (contains_every_command(st)) {
      g.refusal = fmt::format("{}，远程会话不能运行命令", ok.error().message);
    } else {
      g.ask = true;
      g.contain = false;
      g.note = fmt::format("{}，此命令需要您批准后才会运行", ok.error().message);
    }
  }
  return g;
}

bool approval_required(const StreamTurnState& st, const llm::LlmToolCall& call, bool needs_confirmation) {
  if (needs_confirmation) return true;
  if (st.options.remote_limit == StreamTurnOptions::RemoteLimit::ApproveEveryTool) return true;
  if (call.name == "run_command") return command_gate(st, call, needs_confirmation).ask;
  if (st.approval_mode == "auto_all") return false;
  const agent::ToolSchema* schema = agent::find_tool_schema(call.name);
  if (st.approval_mode != "manual" && schema && !schema->is_write) return false;
  return true;
}

Outcome reject(StreamTurnState& st, const llm::LlmToolCall& call, const char* reason,
               std::optional<std::uint64_t> secs) {
  st.segments.reject_tool(st.request_id, call.id, reason, secs);
  emit_tool_rejected(st.request_id, call.id, reason, secs);
  if (std::string_view(reason) == "cancelled") {
    st.cancelled = true;
    return {Outcome::Kind::Cancelled, {}};
  }
  if (secs) return {Outcome::Kind::Rejected, fmt::format("审批超时（{} 秒），系统已自动拒绝此工具调用", *secs)};
  return {Outcome::Kind::Rejected, "用户拒绝了此工具调用"};
}

std::optional<Outcome> gate(StreamTurnState& st, const llm::LlmToolCall& call) {
  std::vector<fs::path> roots;
  std::optional<std::string> blocked = check_call_paths(st, call, roots);
  if (!blocked && remote_read_only(st)) {
    const agent::ToolSchema* schema = agent::find_tool_schema(call.name);
    if (!schema || schema->is_write) blocked = fmt::format("远程会话只允许使用只读工具，已拒绝：{}", call.name);
  }
  std::optional<CommandGate> command;
  if (!blocked && call.name == "run_command") {
    command = command_gate(st, call, !roots.empty());
    blocked = command->refusal;
  }
  if (blocked) {
    st.segments.upsert_tool(st.request_id, call.id, call.name, call.arguments, false);
    st.segments.complete_tool(st.request_id, call.id, call.name, false, "", *blocked);
    emit_tool_call(st.request_id, call.id, call.name, call.arguments, false);
    emit_tool_result(st.request_id, call.id, call.name, false, "", *blocked);
    append_tool_message(st, call.id, fmt::format("工具执行失败: {}", *blocked));
    return Outcome{Outcome::Kind::Blocked, *blocked};
  }

  const bool required = command ? command->ask : approval_required(st, call, !roots.empty());
  if (command && command->contain) st.contained_calls.insert(call.id);
  emit_tool_call(st.request_id, call.id, call.name, call.arguments, required);
  debug_trace::record_trace_event(st.trace, "tool_call",
                                  Json::object({{"round", st.round},
                                                {"call_id", call.id},
                                                {"name", call.name},
                                                {"arguments", call.arguments},
                                                {"requires_approval", required}}));
  st.segments.upsert_tool(st.request_id, call.id, call.name, call.arguments, required);
  if (!required) return std::nullopt;

  agent::PendingApproval entry{call.name, roots, agent::command_argument_of_tool_call(call.arguments)};
  agent::register_pending_approval(st.turn, call.id, std::move(entry));
  emit_tool_pending(st.request_id, call.id, command ? command->note : std::nullopt);
  std::optional<agent::ApprovalDecision> decision;
  const auto limit = std::chrono::seconds(st.approval_timeout_secs);
  const WaitEnd end = wait_on_clock(
      WaitKind::Approval, limit, st.cancel,
      [&] {
        decision = agent::take_approval_decision(st.turn, call.id);
        return decision.has_value();
      },
      agent::approval_decisions());
  if (end == WaitEnd::Ready) {
    if (*decision == agent::ApprovalDecision::Approved) return std::nullopt;
    return reject(st, call, "user_rejected", std::nullopt);
  }
  agent::discard_pending_approval(st.turn, call.id);
  if (end == WaitEnd::Cancelled) return reject(st, call, "cancelled", std::nullopt);
  return reject(st, call, "timeout", st.approval_timeout_secs);
}

// ---- the calls the turn answers itself ---------------------------------------------------------

struct ClarificationRequest {
  std::string question;
  std::string clarification_type;
  std::optional<std::string> context;
  std::optional<std::vector<std::string>> options;
  static const core::RecordDesc& record();
};

}  // namespace

ZV_RECORD(ClarificationRequest,
          req("question", &Self::question),
          req("clarification_type", &Self::clarification_type),
          opt("context", &Self::context),
          opt("options", &Self::options))

namespace {

const char* clarification_label(std::string_view type) {
  if (type == "suggestion") return "💡";
  if (type == "approach_choice") return "🔀";
  if (type == "risk_confirmation") return "⚠️";
  if (type == "ambiguous_requirement") return "🤔";
  return "❓";
}

Outcome ask_clarification(StreamTurnState& st, const llm::LlmToolCall& call) {
  std::optional<std::string> answer;
  std::string error;
  auto req = core::from_json_text<ClarificationRequest>(call.arguments);
  if (!req) {
    error = fmt::format("解析澄清请求失败: {}", req.error().message);
  } else {
    std::vector<std::string> lines;
    if (req->context) {
      lines.push_back(fmt::format("*{}*", *req->context));
      lines.emplace_back();
    }
    lines.push_back(fmt::format("{} {}", clarification_label(req->clarification_type), req->question));
    if (req->options) {
      lines.emplace_back();
      for (std::size_t i = 0; i < req->options->size(); ++i) lines.push_back(fmt::format("{}. {}", i + 1, (*req->options)[i]));
    }
    agent::open_pending_clarification(agent::ClarificationMap::Turn, st.turn, call.id);
    emit_clarification(st.request_id, call.id, core::join(lines, "\n"), req->clarification_type, req->context,
                       req->options);
    const WaitEnd end =
        wait_for_clarification_answer(agent::ClarificationMap::Turn, st.turn, call.id, st.cancel, answer);
    if (end == WaitEnd::Cancelled) error = "cancelled";
    else if (end == WaitEnd::TimedOut) error = "澄清请求超时（5分钟），用户未回复";
  }
  if (answer) {
    st.segments.complete_tool(st.request_id, call.id, call.name, true, *answer, std::nullopt);
    emit_tool_result(st.request_id, call.id, call.name, true, *answer, std::nullopt);
    append_tool_message(st, call.id, fmt::format("用户回复: {}", *answer));
  } else {
    if (error.find("cancelled") != std::string::npos || st.cancel.cancelled()) st.cancelled = true;
    st.segments.complete_tool(st.request_id, call.id, call.name, false, "", error);
    append_tool_message(st, call.id, fmt::format("澄清请求失败: {}", error));
  }
  return {Outcome::Kind::Handled, {}};
}

Outcome write_todos(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult result = agent::execute_write_todos_tool(call.arguments);
  if (auto params = agent::parse_write_todos_params(call.arguments)) {
    st.todos = params->todos;
    std::vector<TodoEntry> shown;
    for (const auto& t : st.todos) shown.push_back({t.id, t.content, t.status});
    emit_todos_update(st.request_id, shown);
  }
  emit_tool_result(st.request_id, call.id, "write_todos", result.success, result.output, result.error);
  st.segments.complete_tool(st.request_id, call.id, "write_todos", result.success, result.output, result.error);
  append_tool_message(st, call.id, result.success ? result.output : failure_text(result));
  return {Outcome::Kind::Handled, {}};
}

Outcome call_pet(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult r = execute_call_pet_tool(st, call);
  emit_tool_result(st.request_id, call.id, call.name, r.success, r.output, r.error);
  st.segments.complete_tool(st.request_id, call.id, call.name, r.success, r.output, r.error);
  append_tool_message(st, call.id, r.success ? r.output : failure_text(r));
  if (st.cancel.cancelled()) st.cancelled = true;
  return {Outcome::Kind::Handled, {}};
}

// A delegated text task: one model call of its own on the turn's route, awaited here (it has no
// hard limit but the turn's stop).
Outcome delegate_task(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult r = execute_delegate_task_tool({call.arguments, &st.route.route, st.cancel});
  emit_tool_result(st.request_id, call.id, call.name, r.success, r.output, r.error);
  st.segments.complete_tool(st.request_id, call.id, call.name, r.success, r.output, r.error);
  append_tool_message(st, call.id, r.success ? r.output : failure_text(r));
  if (st.cancel.cancelled()) st.cancelled = true;
  return {Outcome::Kind::Handled, {}};
}

// ---- C. running the calls ---------------------------------------------------------------------

void post_tool(const StreamTurnState& st, const std::shared_ptr<ResultBoard>& board, std::size_t slot,
               const llm::LlmToolCall& call) {
  agent::ToolExecutionContext ctx = st.tool_context;
  ctx.contain_commands = st.contained_calls.contains(call.id);
  tool_pool().post([board, slot, name = call.name, args = call.arguments, ctx = std::move(ctx), cancel = st.cancel] {
    agent::ToolResult r;
    try {
      // The web tools are run here rather than through the built-in entry, which refuses them.
      if (name == "web_search") r = agent::execute_web_search_tool(args);
      else if (name == "web_fetch") r = agent::execute_web_fetch_tool(args);
      else if (name == "execute_code") r = agent::execute_code_sandbox_tool(args, cancel);
      else r = agent::execute_tool(name, args, ctx);
    } catch (const std::exception& e) {
      r = agent::tool_result_failure(fmt::format("工具执行异常: {}", e.what()));
    }
    board->put(slot, std::move(r));
  });
}

void run_sequential(StreamTurnState& st, const std::vector<const llm::LlmToolCall*>& calls,
                    std::vector<ExecutionRecord>& records) {
  for (const auto* call : calls) {
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return;
    }
    log_turn(Level::Info, st, "开始执行工具", {{"round", Json(st.round)}, {"tool", Json(call->name)}, {"call_id", Json(call->id)}});
    st.abort_flag->store(false);
    auto board = std::make_shared<ResultBoard>(1);
    post_tool(st, board, 0, *call);
    agent::ToolResult result;
    switch (wait_board(board, st.cancel, !turn_hosted_without_limit(call->name))) {
      case BoardEnd::AllDone: {
        std::lock_guard lock(board->mu);
        result = *board->results[0];
        break;
      }
      case BoardEnd::Cancelled:
        st.abort_flag->store(true);
        result = agent::tool_result_failure("用户取消了工具执行");
        break;
      case BoardEnd::TimedOut:
        st.abort_flag->store(true);
        log_turn(Level::Warn, st, fmt::format("工具执行超过硬超时限制（{}秒），自动取消", kToolHardLimit.count()));
        result = agent::tool_result_failure(fmt::format("工具执行超时（{}秒限制），已自动取消", kToolHardLimit.count()));
        break;
    }
    records.push_back({call->id, call->name, call->arguments, std::move(result)});
  }
}

void run_concurrent(StreamTurnState& st, const std::vector<const llm::LlmToolCall*>& calls,
                    std::vector<ExecutionRecord>& records) {
  log_turn(Level::Info, st, "并发执行只读工具批次", {{"round", Json(st.round)}, {"count", Json(calls.size())}});
  st.abort_flag->store(false);
  auto board = std::make_shared<ResultBoard>(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) post_tool(st, board, i, *calls[i]);
  const BoardEnd end = wait_board(board, st.cancel);
  if (end == BoardEnd::Cancelled) {
    log_turn(Level::Info, st, "用户取消，中止并发工具批次");
    st.abort_flag->store(true);
    st.cancelled = true;
  } else if (end == BoardEnd::TimedOut) {
    log_turn(Level::Warn, st, fmt::format("并发工具批次超过硬超时限制（{}秒），中止剩余任务", kToolHardLimit.count()));
    st.abort_flag->store(true);
  }
  std::lock_guard lock(board->mu);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    agent::ToolResult r;
    if (board->results[i]) {
      r = *board->results[i];
    } else {
      log_turn(Level::Warn, st, "并发工具执行结果丢失，生成错误 fallback", {{"call_id", Json(calls[i]->id)}});
      r = agent::tool_result_failure(st.cancelled ? "用户取消了工具执行" : "工具执行超时，已自动取消");
    }
    records.push_back({calls[i]->id, calls[i]->name, calls[i]->arguments, std::move(r)});
  }
}

std::string skill_argument(std::string_view arguments) {
  auto parsed = core::parse_json(arguments);
  if (parsed && parsed->is_object()) {
    if (const Json* s = parsed->find("skill"); s && s->is_string()) return s->as_string();
  }
  return "unknown-skill";
}

void report_results(StreamTurnState& st, const std::vector<ExecutionRecord>& records) {
  for (const auto& rec : records) {
    const agent::ToolResult& r = rec.result;
    log_turn(Level::Info, st, "工具执行完成",
             {{"round", Json(st.round)}, {"tool", Json(rec.name)}, {"call_id", Json(rec.call_id)},
              {"success", Json(r.success)}, {"output_len", Json(r.output.size())},
              {"error", r.error ? Json(*r.error) : Json()}});
    emit_tool_result(st.request_id, rec.call_id, rec.name, r.success, r.output, r.error);
    debug_trace::record_trace_event(st.trace, "tool_result",
                                    Json::object({{"round", st.round},
                                                  {"call_id", rec.call_id},
                                                  {"name", rec.name},
                                                  {"success", r.success},
                                                  {"output_length", r.output.size()},
                                                  {"output_preview", std::string(core::utf8_prefix(r.output, kPreviewChars))},
                                                  {"error", r.error ? Json(*r.error) : Json()}}));
    st.segments.complete_tool(st.request_id, rec.call_id, rec.name, r.success, r.output, r.error);
    std::string content;
    if (!r.success) content = failure_text(r);
    else if (r.output.empty()) content = fmt::format("({} 执行完成，无输出)", rec.name);
    else content = llm::truncate_oversized_text(r.output);
    append_tool_message(st, rec.call_id, std::move(content));
    if (r.success && rec.name == "load_skill") {
      st.replacements.push_back(
          {fmt::format("[上下文已自动清理] 工具 {} 加载的技能（{}）全文已在上一轮消费。若需再次参考，请重新调用该工具。",
                       "load_skill", skill_argument(rec.arguments)),
           st.messages.size() - 1});
    }
  }
}

struct Batch {
  std::vector<const llm::LlmToolCall*> calls;
  bool concurrency_safe = false;
};

std::vector<Batch> make_batches(const std::vector<llm::LlmToolCall>& calls) {
  std::vector<Batch> out;
  for (const auto& c : calls) {
    const bool safe = is_concurrency_safe(c.name);
    if (safe && !out.empty() && out.back().concurrency_safe) {
      out.back().calls.push_back(&c);
      continue;
    }
    out.push_back({{&c}, safe});
  }
  return out;
}

// B to D for one batch. False when the turn was cancelled.
bool run_batch(StreamTurnState& st, const Batch& batch) {
  std::vector<std::pair<const llm::LlmToolCall*, Outcome>> outcomes;
  for (const auto* call : batch.calls) {
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return false;
    }
    if (auto stop = gate(st, *call)) {
      outcomes.emplace_back(call, std::move(*stop));
      if (outcomes.back().second.kind == Outcome::Kind::Cancelled) break;
      continue;
    }
    if (call->name == "ask_clarification") {
      outcomes.emplace_back(call, ask_clarification(st, *call));
      if (st.cancelled) return false;
      continue;
    }
    if (call->name == "write_todos") {
      outcomes.emplace_back(call, write_todos(st, *call));
      continue;
    }
    if (call->name == "call_pet") {
      outcomes.emplace_back(call, call_pet(st, *call));
      if (st.cancelled) return false;
      continue;
    }
    if (call->name == "delegate_task") {
      outcomes.emplace_back(call, delegate_task(st, *call));
      if (st.cancelled) return false;
      continue;
    }
    outcomes.emplace_back(call, Outcome{Outcome::Kind::Execute, {}});
  }

  std::vector<const llm::LlmToolCall*> to_run;
  if (!st.cancelled) {
    for (const auto& [call, o] : outcomes)
      if (o.kind == Outcome::Kind::Execute) to_run.push_back(call);
  }
  std::vector<ExecutionRecord> records;
  if (!to_run.empty()) {
    if (batch.concurrency_safe && to_run.size() >= 2) run_concurrent(st, to_run, records);
    else run_sequential(st, to_run, records);
  }

  for (const auto& [call, o] : outcomes) {
    if (o.kind == Outcome::Kind::Rejected) append_tool_message(st, call->id, o.message);
    if (o.kind == Outcome::Kind::Cancelled) {
      append_tool_message(st, call->id, "本次执行已停止，工具调用已取消");
      st.cancelled = true;
    }
  }
  report_results(st, records);
  return !st.cancelled;
}

void hold_round_budget(StreamTurnState& st, std::size_t first_result) {
  struct Entry {
    std::size_t index;
    std::size_t bytes;
  };
  std::vector<Entry> list;
  std::size_t sum = 0;
  for (std::size_t i = first_result; i < st.messages.size(); ++i) {
    if (st.messages[i].role != "tool") continue;
    list.push_back({i, st.messages[i].content.size()});
    sum += st.messages[i].content.size();
  }
  if (sum <= kRoundResultBudget) return;
  const std::size_t before = sum;
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.bytes > b.bytes; });
  std::size_t shortened = 0;
  for (const auto& e : list) {
    if (sum <= kRoundResultBudget) break;
    if (e.bytes < kShortenFrom) continue;
    std::string cut = llm::truncate_oversized_text(st.messages[e.index].content);
    if (cut.size() < e.bytes) {
      sum -= e.bytes - cut.size();
      st.messages[e.index].content = std::move(cut);
      ++shortened;
    }
  }
  if (shortened > 0) {
    log_turn(Level::Info, st,
             fmt::format("单轮工具结果超过聚合预算（{} 字符），已截断 {} 个最大结果", kRoundResultBudget, shortened),
             {{"before", Json(before)}, {"after", Json(sum)}});
  }
}

}  // namespace

std::optional<std::string> gate_pet_tool_call(StreamTurnState& st, const llm::LlmToolCall& call) {
  std::vector<fs::path> roots;
  if (auto blocked = check_call_paths(st, call, roots)) return blocked;
  if (remote_read_only(st)) {
    const agent::ToolSchema* schema = agent::find_tool_schema(call.name);
    if (!schema || schema->is_write) return fmt::format("远程会话只允许使用只读工具，已拒绝：{}", call.name);
  }
  std::optional<CommandGate> command;
  if (call.name == "run_command") {
    command = command_gate(st, call, !roots.empty());
    if (command->refusal) return command->refusal;
    if (command->contain) st.contained_calls.insert(call.id);
  }
  if (!(command ? command->ask : approval_required(st, call, !roots.empty()))) return std::nullopt;
  agent::PendingApproval entry{call.name, roots, agent::command_argument_of_tool_call(call.arguments)};
  agent::register_pending_approval(st.turn, call.id, std::move(entry));
  emit_tool_pending(st.request_id, call.id, command ? command->note : std::nullopt);
  std::optional<agent::ApprovalDecision> decision;
  const WaitEnd end = wait_on_clock(
      WaitKind::Approval, std::chrono::seconds(st.approval_timeout_secs), st.cancel,
      [&] {
        decision = agent::take_approval_decision(st.turn, call.id);
        return decision.has_value();
      },
      agent::approval_decisions());
  if (end == WaitEnd::Ready)
    return *decision == agent::ApprovalDecision::Approved ? std::nullopt
                                                          : std::optional<std::string>("用户拒绝了此工具调用");
  agent::discard_pending_approval(st.turn, call.id);
  if (end == WaitEnd::Cancelled) return "用户取消了工具执行";
  return fmt::format("审批超时（{} 秒），系统已自动拒绝此工具调用", st.approval_timeout_secs);
}

agent::ToolResult run_pet_builtin_tool(StreamTurnState& st, const llm::LlmToolCall& call, const agent::CancelFlag& flag) {
  flag->store(false);
  agent::ToolExecutionContext ctx;  // no working folder, no role: relative paths stay relative
  ctx.cancel_flag = flag;
  ctx.contain_commands = st.contained_calls.contains(call.id);
  auto board = std::make_shared<ResultBoard>(1);
  tool_pool().post([board, name = call.name, args = call.arguments, ctx = std::move(ctx), cancel = st.cancel] {
    agent::ToolResult r;
    try {
      // A pet's code runs through the same body as the turn's (execute_tool refuses the name).
      if (name == "execute_code") r = agent::execute_code_sandbox_tool(args, cancel);
      else r = agent::execute_tool(name, args, ctx);
    } catch (const std::exception& e) {
      r = agent::tool_result_failure(fmt::format("工具执行异常: {}", e.what()));
    }
    board->put(0, std::move(r));
  });
  switch (wait_board(board, st.cancel)) {
    case BoardEnd::AllDone: {
      std::lock_guard lock(board->mu);
      return *board->results[0];
    }
    case BoardEnd::Cancelled:
      flag->store(true);
      return agent::tool_result_failure("用户取消了工具执行");
    case BoardEnd::TimedOut:
      break;
  }
  // Told to stop, but it may have done part of its work before it looks at the flag.
  flag->store(true);
  log_turn(Level::Warn, st, fmt::format("助手工具执行超过硬超时限制（{}秒），自动取消", kToolHardLimit.count()),
           {{"tool", Json(call.name)}});
  return agent::tool_result_failure(
      fmt::format("工具执行超时（{}秒限制），已自动取消；工具可能已部分执行，结果未知", kToolHardLimit.count()));
}

LoopDetector::Verdict LoopDetector::observe(const std::vector<llm::LlmToolCall>& calls) {
  std::vector<std::string> texts;
  texts.reserve(calls.size());
  for (const auto& c : calls) texts.push_back(fmt::format("{}:{}", c.name, c.arguments));
  std::sort(texts.begin(), texts.end());
  const std::string signature = fmt::format("{:016x}", siphash13(core::join(texts, "|")));
  window_.push_back(signature);
  if (window_.size() > kWindow) window_.pop_front();
  const auto count = static_cast<std::size_t>(std::count(window_.begin(), window_.end(), signature));
  if (count >= kStopAt) return Verdict::Stop;
  if (count >= kWarnAt && warned_.insert(signature).second) return Verdict::Warn;
  return Verdict::Fine;
}

RoundEnd run_tool_round(StreamTurnState& st, const llm::LlmStreamReply& answer) {
  if (st.cancel.cancelled()) return RoundEnd::Cancelled;
  switch (st.loop.observe(answer.tool_calls)) {
    case LoopDetector::Verdict::Stop:
      notice(st, kLoopStopNotice);
      return RoundEnd::Success;
    case LoopDetector::Verdict::Warn:
      st.messages.push_back(llm::make_user_message(kLoopWarning));
      break;
    case LoopDetector::Verdict::Fine:
      break;
  }
  ++st.round;
  if (st.round > st.max_rounds) {
    notice(st, fmt::format("\n\n[已达到工具调用上限（{}轮），停止继续调用]", st.max_rounds));
    st.round_limit_reached = true;
    return RoundEnd::RoundLimit;
  }
  llm::LlmMessage assistant = llm::make_assistant_tool_calls_message(answer.content, answer.tool_calls);
  assistant.thinking_blocks = answer.thinking_blocks;
  st.messages.push_back(std::move(assistant));
  const std::size_t first_result = st.messages.size();

  for (const Batch& batch : make_batches(answer.tool_calls)) {
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return RoundEnd::Cancelled;
    }
    if (!run_batch(st, batch)) return RoundEnd::Cancelled;
  }
  hold_round_budget(st, first_result);
  return RoundEnd::NextCall;
}

}  // namespace chat
