#pragma once
// call_pet: the turn's model hands one sub-task to one of the user's pet agents, which runs as
// an assistant of its own (prompt, remembered conversation, route, tools, loop of model and
// tool calls, up to three questions for the user) and hands back one short JSON text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "character/store.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"
#include "settings/config.hpp"
#include "settings/providers.hpp"

namespace chat {

struct StreamTurnState;

// The stored-id rule (slug, at most 32 characters), letters lower-cased.
std::string normalize_pet_id(std::string_view text);
// "pet_{session}_{pet}", the session id keeping only ASCII letters, digits, `-` and `_`; past 128
// characters "pet_{first 48}_{first 32}_{hash}" with the hash of the long form.
std::string make_pet_session_id(std::string_view session_id, std::string_view pet_id);
// The pet's own complete binding when it resolves, else a copy of the turn's route.
settings::ResolvedModelRoute resolve_pet_model_route(std::string_view tier,
                                                     const std::vector<settings::ProviderConfig>& providers,
                                                     const settings::PetAgentConfig& pet,
                                                     const settings::ResolvedModelRoute& turn_route);
// The pet's tool list in the protocol's shape, or none (Responses protocol, no tools left); a remote
// sender's turn (remote) gets none that reads the desktop.
std::optional<std::vector<core::Json>> build_pet_tool_declarations(settings::ProviderApiKind protocol,
                                                                   std::optional<character::ToolPermission> permission,
                                                                   bool remote = false);
// The last 12 user and assistant messages with content of the pet session.
std::vector<llm::LlmMessage> load_pet_history(std::string_view pet_session_id);

// Runs the sub-task for the turn's call; never fails other than with a failed result.
agent::ToolResult execute_call_pet_tool(StreamTurnState& st, const llm::LlmToolCall& call);

}  // namespace chat
