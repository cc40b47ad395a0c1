#pragma once
// The timed waits of a streaming turn (an approval, a clarification, a tool's hard limit), on
// core::clock(); every one also ends at once when the turn's cancel token fires, and tells the
// installed chat environment (chat/env.hpp) as it starts. The retry back-off is the retry loop's
// wait (llm::retry_model_call, from chat/model_call.cpp), which tells the environment the same way.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/clarifications.hpp"
#include "chat/env.hpp"
#include "core/cancel.hpp"
#include "core/wait.hpp"

namespace chat {

using core::WaitEnd;

// Waits until `ready` says true (asked again whenever `signal` is notified), `length` has passed
// on core::clock(), or the token fired.
WaitEnd wait_on_clock(WaitKind kind, std::chrono::milliseconds length, const core::CancelToken& cancel,
                      const std::function<bool()>& ready, const core::WaitSignal& signal);

// Waits up to 5 minutes for the page's answer to the question `call_id` of the turn (or of its
// pet); the question is forgotten when no answer came.
WaitEnd wait_for_clarification_answer(agent::ClarificationMap map, const agent::TurnKey& turn, std::string_view call_id,
                                      const core::CancelToken& cancel, std::optional<std::string>& answer);

}  // namespace chat
