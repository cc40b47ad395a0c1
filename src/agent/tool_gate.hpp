#pragma once
// The approval gate: every check that decides whether one tool call runs, runs in the command
// sandbox, asks the user first or is refused, behind one call (judge_tool_call) that takes the
// call with what the gate knows of its turn and gives one verdict. The turn
// (chat/tool_round.cpp) puts every call of the main turn and of a pet sub-agent to it, then does
// what the verdict says: it shows the refusal or the card, files the approval the verdict carries
// and waits for the user's answer (pending_approvals.hpp), and runs the call with the verdict's
// context. The gate reads the turn's grants once per call (command_grant), the roots a call would
// read or write (call_roots.hpp) and the command's judgement (command_safety/command_approval.hpp).
//
// The checks, in this order:
//  - the directory policy of the row's path arguments (tool.hpp `path_args`), by the call's verb:
//    a path it denies, or one no approval could grant, refuses the call; one outside the allowed
//    roots (for a write, outside the roots granted for writing) asks, and approving the call
//    grants those roots, for the file tools only;
//  - a remote sender's turn: a row that reads this desktop is refused; a turn held to the tools
//    that change nothing refuses names without a row and the rows that write;
//  - the row's own gate (tool.hpp `gate`):
//     - run_command: the command judge (a dangerous or unclear line asks in every mode, and so does
//       a line that runs in or names a repository a contained line made: made_repos.hpp), then the
//       mode, the allow-list and the turn's grants; a line that runs unasked runs in the sandbox,
//       and asks instead where the sandbox cannot keep its rules (the card says why); a line the
//       user approved by its text for the turn runs as approved (outside) only in the folder it was
//       approved in, and only while no line of the turn has run in the sandbox since, nor one of
//       any session that could write that folder or a file it names: after one, it asks again. A
//       line that asks to run outside says on its card what a contained line changed in its folder
//       or in a file it names (sandbox/sandbox.hpp). Every line of a remote sender's turn runs
//       contained, approved or not, and is refused where the sandbox cannot take it;
//     - the file tools: a call that writes, replaces, moves or deletes a path of code that runs
//       later outside or of the user's configuration (runs_later.hpp, user_places.hpp), or a
//       folder holding one, or that writes, makes, copies or moves a file run on open
//       (opens_code.hpp), asks in every mode, `auto_all`, granted roots and "allow all
//       directories" included, and its card says why; so does a read, a search or a copy of the
//       user's secrets. Approved, such a call runs once: its approval records no run-time root
//       that is, lies in or holds the place (JudgedPlaces::approved_once lets its body through).
//       Other paths keep the mode's rule. The paths are judged where they lead, reached through
//       descriptors, and those places go to the body, which changes nothing elsewhere
//       (file_places.hpp); the card names where they lead;
//     - every other row: the mode alone.
// The call's arguments are parsed once and its row is the caller's, found once for the round.
// Stateless apart from what it reads of the approval table's grants and the disk; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pending_approvals.hpp"
#include "agent/tool.hpp"
#include "agent/tools.hpp"
#include "agent/turn_key.hpp"
#include "sandbox/sandbox.hpp"
#include "settings/config.hpp"

namespace agent {

// One call as the gate reads it: the model's name and argument text, and the row its caller found
// for the name (null: a name without a row).
struct GateCall {
  std::string_view name;
  std::string_view arguments;
  const Tool* row = nullptr;
};

// What the gate knows of the turn a call comes from.
struct GateContext {
  std::string_view approval_mode;  // as stored: compared exactly with "auto_all" and "manual"
  const settings::GeneralConfig& general;
  const TurnKey& turn;
  // The turn's folder: the call's relative paths resolve against it, and the sandbox is its.
  std::optional<std::filesystem::path> working_dir;
  // The folder the caller's calls run in (a pet sub-agent's: none): where a run_command line
  // starts, as the runner resolves it (a run_same_command grant covers its text there only).
  std::optional<std::filesystem::path> caller_dir = std::nullopt;
  // A remote sender's turn (a relayed chat): nothing of this desktop is read for it.
  bool remote_sender = false;
  bool read_only_tools = false;        // the remote sender's turn is held to the tools that change nothing
  bool ask_every_tool = false;         // a remote sender whose every call asks
  bool contain_every_command = false;  // a remote sender's turn: every line runs contained
};

struct ToolVerdict {
  enum class Kind {
    Run,           // runs as it is, unasked
    RunContained,  // run_command: runs unasked, in the command sandbox
    Ask,           // waits for the user's answer on `approval` first
    Refuse,        // refused with `reason`
  };
  Kind kind = Kind::Ask;
  // Refuse: what the call is refused with. Ask: why the card asks where the mode alone would not
  // have (none: the mode's rule, or a root to grant).
  std::optional<std::string> reason;
  // Ask: what the approval table files for the call: the roots approving it grants (and those a
  // contained line may then write), its command and the folder it runs in, and whether a scoped
  // approval may cover it.
  PendingApproval approval;
  // Ask: the line still runs in the sandbox once approved (a remote sender's turn).
  bool contained_when_approved = false;
  // A file tool's call: where its paths led, for its body (and what its approval covers alone).
  std::optional<JudgedPlaces> judged;
  // Ask, run_command: the user approved this text for the turn, but a contained line has spent
  // that grant since (pending_approvals.hpp), so it asks again.
  bool same_spent = false;
  // Ask, run_command, to run outside once approved: an entry of the folder it runs in, or a file
  // it names, that a contained line of this run of the program changed (sandbox/sandbox.hpp).
  std::optional<sandbox::ContainedWrite> sandbox_written;
  // Ask: where the call's paths really lead (through every link), where that is not the path the
  // model gave; the card names them.
  std::vector<std::filesystem::path> real_places;

  bool asks() const { return kind == Kind::Ask; }
  // Whether the call, when it runs, runs in the command sandbox.
  bool contained() const { return kind == Kind::RunContained || (kind == Kind::Ask && contained_when_approved); }
};

ToolVerdict judge_tool_call(const GateCall& call, const GateContext& context);

}  // namespace agent
