// The pending clarifications of chat turns and of their pet sub-agents.

#include "agent/clarifications.hpp"

#include <map>
#include <mutex>

#include "agent/call_key.hpp"
#include "core/strings.hpp"

namespace agent {

namespace {

struct Pending {
  std::mutex mu;
  // An entry without a value is a question still waiting, while an empty string would count as an
  // answer.
  std::map<CallKey, std::optional<std::string>> entries;
};

// Both maps live as function statics, built on first use, and each has its own mutex, so work on
// one does not hold up the other.
Pending& pending(ClarificationMap map) {
  static Pending turn, pet;
  return map == ClarificationMap::Turn ? turn : pet;
}

}  // namespace

void open_pending_clarification(ClarificationMap map, const TurnKey& turn, std::string_view call_id) {
  auto& p = pending(map);
  std::lock_guard lock(p.mu);
  p.entries.insert_or_assign(call_key(turn, call_id), std::nullopt);
}

// Meant to be asked repeatedly: an unanswered entry stays in place for the next try, and a given
// answer is handed out once, since the entry goes with it under the same lock.
std::optional<std::string> take_clarification_answer(ClarificationMap map, const TurnKey& turn, std::string_view call_id) {
  auto& p = pending(map);
  std::lock_guard lock(p.mu);
  auto it = p.entries.find(call_key(turn, call_id));
  if (it == p.entries.end() || !it->second) return std::nullopt;
  // Moved out before the erase, which destroys the stored string.
  std::optional<std::string> answer = std::move(it->second);
  p.entries.erase(it);
  return answer;
}

std::optional<std::optional<std::string>> remove_pending_clarification(ClarificationMap map, const TurnKey& turn,
                                                                       std::string_view call_id) {
  auto& p = pending(map);
  std::lock_guard lock(p.mu);
  auto it = p.entries.find(call_key(turn, call_id));
  if (it == p.entries.end()) return std::nullopt;
  // The outer value is set even when the inner one is empty, so the caller can tell a question
  // removed unanswered from one that was not there.
  std::optional<std::optional<std::string>> value(std::move(it->second));
  p.entries.erase(it);
  return value;
}

void forget_pending_clarification(ClarificationMap map, const TurnKey& turn, std::string_view call_id) {
  auto& p = pending(map);
  std::lock_guard lock(p.mu);
  p.entries.erase(call_key(turn, call_id));
}

void forget_turn_clarifications(const TurnKey& turn) {
  // The maps are locked one after the other, not together. Ending generation 2 of a request leaves
  // the entries of generation 3 alone.
  for (auto map : {ClarificationMap::Turn, ClarificationMap::Pet}) {
    auto& p = pending(map);
    std::lock_guard lock(p.mu);
    std::erase_if(p.entries, [&](const auto& kv) { return of_turn(kv.first, turn); });
  }
}

const core::WaitSignal& clarification_answers() {
  static core::WaitSignal s;
  return s;
}

core::Status answer_pending_clarification(ClarificationMap map, std::string_view request_id, std::string_view call_id,
                                          std::string_view answer) {
  auto& p = pending(map);
  {
    std::lock_guard lock(p.mu);
    // With generations 1 and 3 filed for the same call, the answer goes to 3; the entry of 1 stays
    // unanswered.
    auto it = newest_entry(p.entries, request_id, call_id);
    if (it == p.entries.end())
      return core::fail(map == ClarificationMap::Turn ? "未找到对应的澄清请求" : "未找到对应的助手澄清请求");
    it->second = std::string(answer);
  }
  // Notified after the answer is stored and the lock released: a woken turn finds the answer when
  // it looks and need not wait for this thread to let go of the mutex.
  clarification_answers().notify();
  return {};
}

namespace {

// The checks run in a fixed order, so with several blank texts the first one is reported. Both
// commands share them and differ only in the map they answer.
core::Status respond_in(ClarificationMap map, const std::string& request_id, const std::string& call_id,
                        const std::string& response) {
  const std::string_view rid = core::trim(request_id);
  if (rid.empty()) return core::fail("request_id 不能为空");
  const std::string_view cid = core::trim(call_id);
  if (cid.empty()) return core::fail("call_id 不能为空");
  const std::string_view answer = core::trim(response);
  if (answer.empty()) return core::fail("回复内容不能为空");
  return answer_pending_clarification(map, rid, cid, answer);
}

}  // namespace

core::Status respond_to_clarification(const std::string& request_id, const std::string& call_id,
                                      const std::string& response) {
  return respond_in(ClarificationMap::Turn, request_id, call_id, response);
}

core::Status respond_to_pet_clarification(const std::string& request_id, const std::string& call_id,
                                          const std::string& response) {
  return respond_in(ClarificationMap::Pet, request_id, call_id, response);
}

}  // namespace agent
