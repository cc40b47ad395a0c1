// A tool round of the streaming turn: the loop guard and the round limit, batches of calls, each
// call put to the approval gate (agent/tool_gate.hpp) and the user asked where its verdict says
// so, the calls the turn answers itself (clarifications, todos), the runs (read-only neighbours at
// once, the rest one by one, each under a hard limit), the results and the round's output budget.
// Each call's row of the tool table is found once and read by the gate, the batcher and the
// runner; the gate's verdict rides on the call to its run. The admission and the runner serve the
// pet sub-agent as well.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "agent/pending_approvals.hpp"
#include "agent/clarifications.hpp"
#include "agent/tool.hpp"
#include "agent/runner.hpp"
#include "agent/tool_gate.hpp"
#include "agent/tools.hpp"
#include "chat/commands.hpp"
#include "chat/delegate.hpp"
#include "chat/pet.hpp"
#include "chat/prompt.hpp"
#include "chat/turn_common.hpp"
#include "chat/turn_state.hpp"
#include "chat/waits.hpp"
#include "core/clock.hpp"
#include "core/executor.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "llm/messages.hpp"

namespace chat {

core::TaskPool& tool_pool() {
  static auto* p = new core::TaskPool("zv-tools", 0, 64);
  return *p;
}

namespace {

using core::Json;
using core::log::Level;

constexpr std::chrono::seconds kToolHardLimit{kToolHardLimitSecs};
constexpr std::size_t kRoundResultBudget = 200000;
constexpr std::size_t kShortenFrom = 4001;

constexpr const char* kLoopStopNotice =
    "\n\n[系统提示：检测到工具调用陷入循环（相同操作已重复多次），已强制停止工具调用。请直接给出最终回答。]";
constexpr const char* kLoopWarning =
    "\n\n[系统提示：检测到你在重复调用相同的工具和参数。请停止重复操作，换一种方式解决问题或直接给出最终回答。]";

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

struct CallOutcome {
  enum class Kind { Execute, Blocked, Rejected, Cancelled, Handled } kind = Kind::Execute;
  std::string message;
};

struct ExecutionRecord {
  std::string call_id;
  std::string name;
  std::string arguments;
  agent::ToolResult result;
};

void append_tool_message(Conversation& conv, const std::string& call_id, std::string content) {
  conv.messages.push_back(llm::make_tool_result_message(call_id, std::move(content)));
}

std::string failure_text(const agent::ToolResult& r) {
  return fmt::format("工具执行失败: {}", r.error && !r.error->empty() ? *r.error : "未知错误");
}

// ---- the approval gate's context, and the main turn's side of it -------------------------------

// What the gate knows of a call of this turn made by `caller`.
agent::GateContext gate_context(const TurnSetup& su, const ToolCaller& caller) {
  using Limit = StreamTurnOptions::RemoteLimit;
  return {.approval_mode = su.approval_mode,
          .general = su.config->general,
          .turn = su.turn,
          .working_dir = su.working_dir,
          // Where the runner will start a line: from the caller's folder (a pet's has none).
          .caller_dir = caller.context().working_dir,
          .remote_sender = is_remote_turn(su.options, su.input.source),
          .read_only_tools = su.options.remote_limit == Limit::ReadOnlyTools,
          .ask_every_tool = su.options.remote_limit == Limit::ApproveEveryTool,
          // A remote sender's turn: every line it runs is contained, whatever the user approved.
          .contain_every_command = su.options.remote_limit != Limit::None};
}

// The main turn's side of the gate and the runner: every call is shown as a tool card, traced,
// and answered to the model in the turn's messages.
class TurnCaller final : public ToolCaller {
 public:
  explicit TurnCaller(StreamTurnState& st) : st_(st) {}
  agent::ToolExecutionContext context() const override { return st_.tool_context; }
  void blocked(const llm::LlmToolCall& call, const std::string& why) override {
    st_.out.tool_blocked(call, why);
    append_tool_message(st_.conv, call.id, fmt::format("工具执行失败: {}", why));
  }
  void announce(const llm::LlmToolCall& call, const agent::ToolVerdict& verdict) override {
    st_.out.tool_shown(st_.conv.round, call, verdict.asks(), verdict.real_places);
  }
  void rejected(const llm::LlmToolCall& call, const char* reason, std::optional<std::uint64_t> secs) override {
    st_.out.tool_rejected(call.id, reason, secs);
  }
  std::string timed_out(const llm::LlmToolCall&) override {
    log_turn(Level::Warn, st_.setup, fmt::format("工具执行超过硬超时限制（{}秒），自动取消", kToolHardLimit.count()));
    return fmt::format("工具执行超时（{}秒限制），已自动取消", kToolHardLimit.count());
  }

 private:
  StreamTurnState& st_;
};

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

CallOutcome ask_clarification(StreamTurnState& st, const llm::LlmToolCall& call) {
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
    agent::open_pending_clarification(agent::ClarificationMap::Turn, st.setup.turn, call.id);
    st.out.clarification(call.id, core::join(lines, "\n"), req->clarification_type, req->context, req->options);
    const WaitEnd end =
        wait_for_clarification_answer(agent::ClarificationMap::Turn, st.setup.turn, call.id, st.cancel, answer);
    if (end == WaitEnd::Cancelled) error = "cancelled";
    else if (end == WaitEnd::TimedOut) error = "澄清请求超时（5分钟），用户未回复";
  }
  if (answer) {
    st.out.tool_answered(call.id, call.name, agent::tool_text_result(*answer));
    append_tool_message(st.conv, call.id, fmt::format("用户回复: {}", *answer));
  } else {
    if (error.find("cancelled") != std::string::npos || st.cancel.cancelled()) st.cancelled = true;
    st.out.tool_settled(call.id, call.name, error);
    append_tool_message(st.conv, call.id, fmt::format("澄清请求失败: {}", error));
  }
  return {CallOutcome::Kind::Handled, {}};
}

CallOutcome write_todos(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult result = agent::execute_write_todos_tool(call.arguments);
  if (auto params = agent::parse_write_todos_params(call.arguments)) {
    st.conv.todos = params->todos;
    std::vector<TodoEntry> shown;
    for (const auto& t : st.conv.todos) shown.push_back({t.id, t.content, t.status});
    st.out.todos(shown);
  }
  st.out.tool_answered(call.id, "write_todos", result);
  append_tool_message(st.conv, call.id, result.success ? result.output : failure_text(result));
  return {CallOutcome::Kind::Handled, {}};
}

CallOutcome call_pet(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult r = execute_call_pet_tool(st, call);
  st.out.tool_answered(call.id, call.name, r);
  append_tool_message(st.conv, call.id, r.success ? r.output : failure_text(r));
  if (st.cancel.cancelled()) st.cancelled = true;
  return {CallOutcome::Kind::Handled, {}};
}

// A delegated text task: one model call of its own on the turn's route, awaited here (it has no
// hard limit but the turn's stop).
CallOutcome delegate_task(StreamTurnState& st, const llm::LlmToolCall& call) {
  const agent::ToolResult r = execute_delegate_task_tool(
      {call.arguments, &st.setup.route.route, st.cancel, st.setup.request_id});
  st.out.tool_answered(call.id, call.name, r);
  append_tool_message(st.conv, call.id, r.success ? r.output : failure_text(r));
  if (st.cancel.cancelled()) st.cancelled = true;
  return {CallOutcome::Kind::Handled, {}};
}

// ---- running the calls on the tool pool ------------------------------------------------------------

// The call's row runs with the caller's context and what the gate's verdict says of the run; a
// name without a row gets the general entry's answer (unreadable arguments, then "未知工具").
void post_tool(const StreamTurnState& st, const ToolCaller& caller, const std::shared_ptr<ResultBoard>& board,
               std::size_t slot, const TurnToolCall& tc) {
  agent::ToolExecutionContext ctx = caller.context();
  // This very call's verdict: a set of the turn's contained call ids once ran a line the user had
  // approved in the sandbox when an earlier call of the turn (a pet's, whose model names its own
  // ids) had had the same id.
  ctx.contain_commands = tc.verdict.contained();
  ctx.judged = tc.verdict.judged;
  tool_pool().post([board, slot, row = tc.row, name = tc.call->name, args = tc.call->arguments,
                    ctx = std::move(ctx), turn = st.setup.turn] {
    agent::ToolResult r = row ? agent::run_tool_row(*row, args, ctx) : agent::execute_tool(name, args, ctx);
    // Before the turn sees the result: a grant given after this counts from here.
    if (ctx.contain_commands) agent::note_contained_line_ended(turn);
    board->put(slot, std::move(r));
  });
}

void run_sequential(StreamTurnState& st, const std::vector<const TurnToolCall*>& calls,
                    std::vector<ExecutionRecord>& records) {
  for (const auto* tc : calls) {
    const llm::LlmToolCall* call = tc->call;
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return;
    }
    log_turn(Level::Info, st.setup, "开始执行工具", {{"round", Json(st.conv.round)}, {"tool", Json(call->name)}, {"call_id", Json(call->id)}});
    TurnCaller caller(st);
    agent::ToolResult result = run_tool_call(st, caller, *tc);
    records.push_back({call->id, call->name, call->arguments, std::move(result)});
  }
}

void run_concurrent(StreamTurnState& st, const std::vector<const TurnToolCall*>& calls,
                    std::vector<ExecutionRecord>& records) {
  log_turn(Level::Info, st.setup, "并发执行只读工具批次", {{"round", Json(st.conv.round)}, {"count", Json(calls.size())}});
  st.abort_flag->store(false);
  auto board = std::make_shared<ResultBoard>(calls.size());
  const TurnCaller caller(st);
  for (std::size_t i = 0; i < calls.size(); ++i) post_tool(st, caller, board, i, *calls[i]);
  const BoardEnd end = wait_board(board, st.cancel);
  if (end == BoardEnd::Cancelled) {
    log_turn(Level::Info, st.setup, "用户取消，中止并发工具批次");
    st.abort_flag->store(true);
    st.cancelled = true;
  } else if (end == BoardEnd::TimedOut) {
    log_turn(Level::Warn, st.setup, fmt::format("并发工具批次超过硬超时限制（{}秒），中止剩余任务", kToolHardLimit.count()));
    st.abort_flag->store(true);
  }
  std::lock_guard lock(board->mu);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    agent::ToolResult r;
    if (board->results[i]) {
      r = *board->results[i];
    } else {
      log_turn(Level::Warn, st.setup, "并发工具执行结果丢失，生成错误 fallback", {{"call_id", Json(calls[i]->call->id)}});
      r = agent::tool_result_failure(st.cancelled ? "用户取消了工具执行" : "工具执行超时，已自动取消");
    }
    const llm::LlmToolCall& call = *calls[i]->call;
    records.push_back({call.id, call.name, call.arguments, std::move(r)});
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
    log_turn(Level::Info, st.setup, "工具执行完成",
             {{"round", Json(st.conv.round)}, {"tool", Json(rec.name)}, {"call_id", Json(rec.call_id)},
              {"success", Json(r.success)}, {"output_len", Json(r.output.size())},
              {"error", r.error ? Json(*r.error) : Json()}});
    st.out.tool_ran(st.conv.round, rec.call_id, rec.name, r);
    std::string content;
    if (!r.success) content = failure_text(r);
    else if (r.output.empty()) content = fmt::format("({} 执行完成，无输出)", rec.name);
    else content = llm::truncate_oversized_text(r.output);
    append_tool_message(st.conv, rec.call_id, std::move(content));
    if (r.success && rec.name == "load_skill") {
      st.conv.replacements.push_back(
          {fmt::format("[上下文已自动清理] 工具 {} 加载的技能（{}）全文已在上一轮消费。若需再次参考，请重新调用该工具。",
                       "load_skill", skill_argument(rec.arguments)),
           st.conv.messages.size() - 1});
    }
  }
}

// The bodies of the rows the turn hosts (ToolHost::Turn): they need the turn itself.
using TurnAnswer = CallOutcome (*)(StreamTurnState&, const llm::LlmToolCall&);
constexpr std::pair<std::string_view, TurnAnswer> kTurnAnswers[] = {
    {"ask_clarification", ask_clarification},
    {"write_todos", write_todos},
    {"call_pet", call_pet},
    {"delegate_task", delegate_task},
};

TurnAnswer turn_answer_of(const agent::Tool* row, std::string_view name) {
  if (!row || row->host != agent::ToolHost::Turn) return nullptr;
  for (const auto& [n, answer] : kTurnAnswers)
    if (n == name) return answer;
  return nullptr;
}

struct Batch {
  std::vector<TurnToolCall> calls;
  bool concurrency_safe = false;
};

std::vector<Batch> make_batches(const std::vector<llm::LlmToolCall>& calls) {
  std::vector<Batch> out;
  for (const auto& c : calls) {
    TurnToolCall tc = turn_tool_call(c);
    const bool safe = tc.row && tc.row->concurrent;
    if (safe && !out.empty() && out.back().concurrency_safe) {
      out.back().calls.push_back(std::move(tc));
      continue;
    }
    out.push_back({{std::move(tc)}, safe});
  }
  return out;
}

// What the round does with a call the turn did not admit.
CallOutcome outcome_of(const Admission& a) {
  switch (a.kind) {
    case Admission::Kind::Run:
      break;
    case Admission::Kind::Blocked:
      return {CallOutcome::Kind::Blocked, a.message};
    case Admission::Kind::Rejected:
      return {CallOutcome::Kind::Rejected, a.message};
    case Admission::Kind::Cancelled:
      return {CallOutcome::Kind::Cancelled, {}};
  }
  return {CallOutcome::Kind::Execute, {}};
}

// One batch: each call admitted (the gate, and the user where it asks), the turn's own calls
// answered, the rest run, then every result reported. False when the turn was cancelled.
bool run_batch(StreamTurnState& st, Batch& batch) {
  std::vector<std::pair<const TurnToolCall*, CallOutcome>> outcomes;
  for (TurnToolCall& tc : batch.calls) {
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return false;
    }
    TurnCaller caller(st);
    if (const Admission a = admit_tool_call(st, caller, tc); a.kind != Admission::Kind::Run) {
      outcomes.emplace_back(&tc, outcome_of(a));
      if (a.kind == Admission::Kind::Cancelled) {
        st.cancelled = true;
        break;
      }
      continue;
    }
    if (const TurnAnswer answer = turn_answer_of(tc.row, tc.call->name)) {
      outcomes.emplace_back(&tc, answer(st, *tc.call));
      if (st.cancelled) return false;
      continue;
    }
    outcomes.emplace_back(&tc, CallOutcome{CallOutcome::Kind::Execute, {}});
  }

  std::vector<const TurnToolCall*> to_run;
  if (!st.cancelled) {
    for (const auto& [tc, o] : outcomes)
      if (o.kind == CallOutcome::Kind::Execute) to_run.push_back(tc);
  }
  std::vector<ExecutionRecord> records;
  if (!to_run.empty()) {
    if (batch.concurrency_safe && to_run.size() >= 2) run_concurrent(st, to_run, records);
    else run_sequential(st, to_run, records);
  }

  for (const auto& [tc, o] : outcomes) {
    if (o.kind == CallOutcome::Kind::Rejected) append_tool_message(st.conv, tc->call->id, o.message);
    if (o.kind == CallOutcome::Kind::Cancelled) {
      append_tool_message(st.conv, tc->call->id, "本次执行已停止，工具调用已取消");
      st.cancelled = true;
    }
  }
  report_results(st, records);
  return !st.cancelled;
}

void hold_round_budget(const TurnSetup& su, Conversation& conv, std::size_t first_result) {
  struct Entry {
    std::size_t index;
    std::size_t bytes;
  };
  std::vector<Entry> list;
  std::size_t sum = 0;
  for (std::size_t i = first_result; i < conv.messages.size(); ++i) {
    if (conv.messages[i].role != "tool") continue;
    list.push_back({i, conv.messages[i].content.size()});
    sum += conv.messages[i].content.size();
  }
  if (sum <= kRoundResultBudget) return;
  const std::size_t before = sum;
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) { return a.bytes > b.bytes; });
  std::size_t shortened = 0;
  for (const auto& e : list) {
    if (sum <= kRoundResultBudget) break;
    if (e.bytes < kShortenFrom) continue;
    std::string cut = llm::truncate_oversized_text(conv.messages[e.index].content);
    if (cut.size() < e.bytes) {
      sum -= e.bytes - cut.size();
      conv.messages[e.index].content = std::move(cut);
      ++shortened;
    }
  }
  if (shortened > 0) {
    log_turn(Level::Info, su,
             fmt::format("单轮工具结果超过聚合预算（{} 字符），已截断 {} 个最大结果", kRoundResultBudget, shortened),
             {{"before", Json(before)}, {"after", Json(sum)}});
  }
}

}  // namespace

TurnToolCall turn_tool_call(const llm::LlmToolCall& call) { return {&call, agent::find_tool(call.name), {}}; }

Admission admit_tool_call(StreamTurnState& st, ToolCaller& caller, TurnToolCall& tc) {
  const llm::LlmToolCall& call = *tc.call;
  tc.verdict = agent::judge_tool_call({call.name, call.arguments, tc.row}, gate_context(st.setup, caller));
  const agent::ToolVerdict& verdict = tc.verdict;
  if (verdict.kind == agent::ToolVerdict::Kind::Refuse) {
    caller.blocked(call, *verdict.reason);
    return {Admission::Kind::Blocked, *verdict.reason};
  }
  if (verdict.contained()) {
    // It runs before any later call of the turn (the batch runs in order): the turn's same-command
    // grants no longer vouch for what a repeat would run. Noted before the ask is answered, so a
    // contained call the user then rejects (or lets time out) spends those grants too, although
    // its line never ran: kept so on purpose, it errs on the safe side (a later repeat asks again).
    agent::note_contained_line(st.setup.turn);
  }
  caller.announce(call, verdict);
  if (!verdict.asks()) return {Admission::Kind::Run, {}};

  agent::register_pending_approval(st.setup.turn, call.id, verdict.approval);
  PendingFacts facts;
  facts.same_spent = verdict.same_spent;
  if (verdict.sandbox_written) {
    SandboxWrittenFacts& w = facts.sandbox_written.emplace();
    for (const auto& p : verdict.sandbox_written->paths) w.paths.push_back(core::path_display_string(p));
    w.more = verdict.sandbox_written->more;
    w.complete = verdict.sandbox_written->complete;
    w.found = verdict.sandbox_written->found;
  }
  st.out.tool_pending(call.id, verdict.reason, st.setup.approval_timeout_secs, facts);
  std::optional<agent::ApprovalDecision> decision;
  const WaitEnd end = wait_on_clock(
      WaitKind::Approval, std::chrono::seconds(st.setup.approval_timeout_secs), st.cancel,
      [&] {
        decision = agent::take_approval_decision(st.setup.turn, call.id);
        return decision.has_value();
      },
      agent::approval_decisions());
  if (end == WaitEnd::Ready) {
    if (*decision == agent::ApprovalDecision::Approved) return {Admission::Kind::Run, {}};
    caller.rejected(call, "user_rejected", std::nullopt);
    return {Admission::Kind::Rejected, "用户拒绝了此工具调用"};
  }
  agent::discard_pending_approval(st.setup.turn, call.id);
  if (end == WaitEnd::Cancelled) {
    caller.rejected(call, "cancelled", std::nullopt);
    return {Admission::Kind::Cancelled, "用户取消了工具执行"};
  }
  caller.rejected(call, "timeout", st.setup.approval_timeout_secs);
  return {Admission::Kind::Rejected,
          fmt::format("审批超时（{} 秒），系统已自动拒绝此工具调用", st.setup.approval_timeout_secs)};
}

agent::ToolResult run_tool_call(StreamTurnState& st, ToolCaller& caller, const TurnToolCall& tc) {
  const agent::CancelFlag flag = caller.context().cancel_flag;
  if (flag) flag->store(false);
  auto board = std::make_shared<ResultBoard>(1);
  post_tool(st, caller, board, 0, tc);
  switch (wait_board(board, st.cancel, !(tc.row && tc.row->own_time_limit))) {
    case BoardEnd::AllDone: {
      std::lock_guard lock(board->mu);
      return *board->results[0];
    }
    case BoardEnd::Cancelled:
      if (flag) flag->store(true);
      return agent::tool_result_failure("用户取消了工具执行");
    case BoardEnd::TimedOut:
      break;
  }
  // Told to stop, but it may have done part of its work before it looks at the flag.
  if (flag) flag->store(true);
  return agent::tool_result_failure(caller.timed_out(*tc.call));
}

bool turn_answers_tool(std::string_view name) { return turn_answer_of(agent::find_tool(name), name) != nullptr; }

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
  switch (st.conv.loop.observe(answer.tool_calls)) {
    case LoopDetector::Verdict::Stop:
      st.out.notice(kLoopStopNotice);
      return RoundEnd::Success;
    case LoopDetector::Verdict::Warn:
      st.conv.messages.push_back(llm::make_user_message(kLoopWarning));
      break;
    case LoopDetector::Verdict::Fine:
      break;
  }
  ++st.conv.round;
  if (st.conv.round > st.setup.max_rounds) {
    st.out.notice(fmt::format("\n\n[已达到工具调用上限（{}轮），停止继续调用]", st.setup.max_rounds));
    st.round_limit_reached = true;
    return RoundEnd::RoundLimit;
  }
  llm::LlmMessage assistant = llm::make_assistant_tool_calls_message(answer.content, answer.tool_calls);
  assistant.thinking_blocks = answer.thinking_blocks;
  st.conv.messages.push_back(std::move(assistant));
  const std::size_t first_result = st.conv.messages.size();

  for (Batch& batch : make_batches(answer.tool_calls)) {
    if (st.cancel.cancelled()) {
      st.cancelled = true;
      return RoundEnd::Cancelled;
    }
    if (!run_batch(st, batch)) return RoundEnd::Cancelled;
  }
  hold_round_budget(st.setup, st.conv, first_result);
  return RoundEnd::NextCall;
}

}  // namespace chat
