#pragma once
// Pending clarifications: the questions a chat turn (or a pet sub-agent of that turn) put to the
// user, waiting for the page's answer. Two process-wide maps of the same shape, each behind one
// mutex held for one operation only.
//
// Entries are keyed by the turn (request id and generation) and the call id; the page's answer
// carries only (request id, call id) and reaches the newest generation that asked that call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/turn_key.hpp"
#include "core/error.hpp"
#include "core/wait.hpp"

namespace agent {

enum class ClarificationMap : std::uint8_t {
  Turn,  // ask_clarification of the chat turn; answered by respond_to_clarification
  Pet,   // questions of pet sub-agents; answered by respond_to_pet_clarification
};

// Enters the question with no answer (an entry under the same key is reset to unanswered).
void open_pending_clarification(ClarificationMap map, const TurnKey& turn, std::string_view call_id);
// Notified after every answer the page gives: a waiting turn asks take_clarification_answer again.
const core::WaitSignal& clarification_answers();
// The answer, once the page gave one: the entry is removed with it. None while unanswered or
// when there is no entry.
std::optional<std::string> take_clarification_answer(ClarificationMap map, const TurnKey& turn, std::string_view call_id);
// Removes the entry and gives its value: none when there was no entry; an empty inner value for
// an unanswered question.
std::optional<std::optional<std::string>> remove_pending_clarification(ClarificationMap map, const TurnKey& turn,
                                                                       std::string_view call_id);
// Removes the entry, discarding any answer (time-out, cancel).
void forget_pending_clarification(ClarificationMap map, const TurnKey& turn, std::string_view call_id);
// Removes every entry of the turn (it ended); other generations of the request id stay.
void forget_turn_clarifications(const TurnKey& turn);

// Stores the answer (replacing one not yet taken) for the newest generation of request_id that
// asked call_id. No such question: "未找到对应的澄清请求" (Turn) or "未找到对应的助手澄清请求" (Pet).
// Ids and answer are used as given: the commands trim them.
core::Status answer_pending_clarification(ClarificationMap map, std::string_view request_id, std::string_view call_id,
                                          std::string_view answer);

// The command's body: the three texts trimmed, refused when blank ("request_id 不能为空",
// "call_id 不能为空", "回复内容不能为空", in this order), then answer_pending_clarification.
core::Status respond_to_clarification(const std::string& request_id, const std::string& call_id,
                                      const std::string& response);
// The same for the questions of pet sub-agents.
core::Status respond_to_pet_clarification(const std::string& request_id, const std::string& call_id,
                                          const std::string& response);

}  // namespace agent
