#include "agent/python_runs.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"

namespace agent {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one-shot channel between a waiting run and the command that answers it.
struct Channel {
  std::mutex mu;
  std::optional<js_worker::SandboxResult> result;
  bool receiver_alive = true;
  core::WaitSignal answer;
};

struct PendingTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Channel>> entries;
};

PendingTable& pending_runs() {
  static auto* t = new PendingTable;
  return *t;
}

void remove_pending_python_exec(const std::string& id, const std::shared_ptr<Channel>& ch) {
  auto& t = pending_runs();
  std::lock_guard lock(t.mu);
  if (auto it = t.entries.find(id); it != t.entries.end() && it->second == ch) t.entries.erase(it);
  std::lock_guard lock2(ch->mu);
  ch->receiver_alive = false;
}

std::optional<SteadyTime> deadline_after(SteadyTime now, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(SteadyTime::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(secs);
}

std::uint64_t whole_ms_since(SteadyTime start) {
  const auto d = core::clock().steady() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

js_worker::SandboxResult failure(std::string text, std::int32_t code) {
  js_worker::SandboxResult r;
  r.stderr_text = std::move(text);
  r.exit_code = code;
  return r;
}

}  // namespace

js_worker::SandboxResult run_python_in_page(std::string_view code, std::uint64_t timeout_secs,
                                          const core::CancelToken& cancel) {
  const std::string id = core::uuid_v4();
  const SteadyTime start = core::clock().steady();
  auto ch = std::make_shared<Channel>();
  {
    // In the table before the event goes out, so even an immediate answer finds it.
    auto& t = pending_runs();
    std::lock_guard lock(t.mu);
    t.entries[id] = ch;
  }
  // The limit counts from before the event, so a clock moved as soon as the page has it still
  // counts against this run.
  const std::optional<SteadyTime> deadline = deadline_after(start, timeout_secs);
  core::emit_event(kPythonExecEvent, core::Json::object({{"exec_id", id}, {"code", std::string(code)}}));

  const auto answered = [&ch] {
    std::lock_guard lock(ch->mu);
    return ch->result.has_value();
  };
  const auto length = deadline ? std::chrono::nanoseconds(*deadline - core::clock().steady()) : std::chrono::nanoseconds::max();
  core::wait_on_clock(length, {.ready = answered, .signal = &ch->answer, .cancel = &cancel});
  remove_pending_python_exec(id, ch);
  // An answer that is in wins over a cancel or a deadline reached at the same moment; once the
  // entry is gone no answer can arrive any more.
  js_worker::SandboxResult out;
  if (std::lock_guard lock(ch->mu); ch->result) out = std::move(*ch->result);
  else if (cancel.cancelled()) out = failure("Python 执行已取消", 1);
  else out = failure(fmt::format("Python 执行超时（{}秒限制）", timeout_secs), js_worker::kExitTimedOut);
  out.execution_ms = whole_ms_since(start);
  out.runtime = kPythonRuntimeText;
  return out;
}

core::Status sandbox_python_result(const std::string& exec_id, const js_worker::SandboxResult& result) {
  const std::string id(core::trim(exec_id));
  if (id.empty()) return core::fail("exec_id 不能为空");
  auto& t = pending_runs();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(id);
  if (it == t.entries.end()) {
    return core::fail(fmt::format("未找到对应的 Python 执行请求 (exec_id={})", core::utf8_prefix(id, 8)));
  }
  std::shared_ptr<Channel> ch = std::move(it->second);
  t.entries.erase(it);
  {
    std::lock_guard lock2(ch->mu);
    if (!ch->receiver_alive) return core::fail("结果通道已关闭，可能已超时");
    ch->result = result;
  }
  ch->answer.notify();
  return {};
}

std::size_t pending_python_exec_count() {
  auto& t = pending_runs();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

}  // namespace agent
