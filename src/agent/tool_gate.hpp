#pragma once
// The approval gate's decision for one tool call, read from the call's row (tool.hpp, `gate`):
// whether the call asks the user first, whether a run_command line runs in the command sandbox,
// and why the card says it asks. The turn (chat/tool_round.cpp) asks it for every call of the
// main turn and of a pet sub-agent alike, and does the asking and waiting itself.
//
// The rows' gates:
//  - run_command: the command judge (a dangerous or unclear line asks in every mode, and so does a
//    line that runs in or names a repository a contained line made: made_repos.hpp), then the
//    mode, the allow-list and the turn's grants; a line that runs unasked runs in the sandbox, and
//    asks instead where the sandbox cannot keep its rules (the card says why); a line the user
//    approved by its text for the turn runs as approved (outside) only in the folder it was
//    approved in, and only while no line of the turn has run in the sandbox since: after one, it
//    asks again;
//  - the file tools: a call that writes, replaces, moves or deletes a path of code that runs
//    later outside (runs_later.hpp), or a folder holding one, or that writes, makes, copies or
//    moves a file run on open (opens_code.hpp), asks in every mode, `auto_all` and granted roots
//    included, and its card says why; other paths keep the mode's rule. The paths are judged
//    where they lead, reached through descriptors, and those places go to the body, which
//    changes nothing elsewhere (file_places.hpp);
//  - every other row: the mode alone.
// Stateless apart from the approval table's grants (approvals.hpp); any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/approvals.hpp"
#include "agent/tool.hpp"
#include "core/json.hpp"
#include "settings/config.hpp"

namespace agent {

struct ToolGateInput {
  std::string_view approval_mode;  // as stored: compared exactly with "auto_all" and "manual"
  const settings::GeneralConfig& general;
  const TurnKey& turn;
  std::optional<std::filesystem::path> working_dir;
  bool needs_confirmation = false;     // the path check asks for roots to grant
  bool ask_every_tool = false;         // a remote sender whose every call asks
  bool contain_every_command = false;  // a remote sender's turn: every line runs contained
  // run_command: the folder the line runs in, as command_folder_of_tool_call resolves it from the
  // caller's folder (a run_same_command grant covers its text in that folder only).
  std::optional<std::filesystem::path> line_dir = std::nullopt;
};

struct ToolGateVerdict {
  bool ask = false;
  bool contain = false;                // run_command: the line runs in the sandbox
  std::optional<std::string> note;     // shown on the card: why a line asks that would not have
  std::optional<std::string> refusal;  // the call is blocked with this text
  bool per_call_only = false;          // run_command: judged dangerous, no scoped approval covers it
  std::optional<JudgedPlaces> judged;  // a file tool's call: where its paths led, for its body
};

// The decision for a call of `row` (null: a name without a row) with these arguments.
ToolGateVerdict gate_tool_call(const Tool* row, std::string_view arguments, const ToolGateInput& in);

// The protected path a call of a file-tool row would write, replace, move or delete (the path
// itself or one in a folder it takes away or makes), or a file run on open it would write, make,
// copy or move; none when it touches none, and for other rows.
std::optional<std::filesystem::path> later_code_touched(const Tool& row, const core::Json& args,
                                                        const std::optional<std::filesystem::path>& working_dir);

}  // namespace agent
