/*
 * Runs the timed waits of a turn as core waits that tell the chat environment when they start; the
 * clarification wait builds on the general one with a predicate that takes the answer out of the
 * map.
 */
#include "chat/waits.hpp"

namespace chat {

WaitEnd wait_on_clock(WaitKind kind, std::chrono::milliseconds length, const core::CancelToken& cancel,
                      const std::function<bool()>& ready, const core::WaitSignal& signal) {
  // The signal, token and callbacks are passed by reference, which holds because this call blocks
  // until the wait is over.
  return core::wait_on_clock(length, {.ready = ready,
                                      .signal = &signal,
                                      .cancel = &cancel,
                                      .started = [&] { chat_env()->wait_started(kind, length); }});
}

WaitEnd wait_for_clarification_answer(agent::ClarificationMap map, const agent::TurnKey& turn, std::string_view call_id,
                                      const core::CancelToken& cancel, std::optional<std::string>& answer) {
  constexpr std::chrono::seconds kClarificationLimit{300};
  const WaitEnd end = wait_on_clock(
      WaitKind::Clarification, kClarificationLimit, cancel,
      [&] {
        // The taken answer goes straight into the caller's variable, so Ready means it is already
        // there.
        answer = agent::take_clarification_answer(map, turn, call_id);
        return answer.has_value();
      },
      agent::clarification_answers());
  if (end != WaitEnd::Ready) agent::forget_pending_clarification(map, turn, call_id);
  return end;
}

}  // namespace chat
