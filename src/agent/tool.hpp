#pragma once
// A tool is one row: its name, what the model is told, its argument schema, how the turn treats
// it (write flag, concurrency, which arguments are paths, who runs it, how the gate judges it)
// and its body. The
// registry, the per-protocol lists, the approval gate, the batcher and the runner all read the
// same rows. Modules above agent add rows of their own with add_tools.

#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/json.hpp"
#include "settings/config.hpp"

namespace agent {

// One call as a body sees it.
struct ToolCall {
  std::string_view name;
  const core::Json& args;         // the parsed arguments
  std::string_view raw_arguments;  // as the model wrote them
  const ToolExecutionContext& ctx;
};
using ToolRun = ToolResult (*)(const ToolCall&);

// Who runs a call.
enum class ToolHost {
  Entry,  // execute_tool runs the body; the turn runs it on the tool pool
  Async,  // only the turn's runner runs the body (on the tool pool); execute_tool refuses it
  Turn,   // the turn answers it itself with its own state; the body is what execute_tool says
};

// Which arguments name the files a call touches; the gate checks them against the directory
// policy before the call, and asks for the roots they need.
enum class ToolPaths {
  None,
  Path,                   // "path"
  SourceAndDestination,   // "source", and "destination"'s nearest existing folder
  WorkingDirectory,       // "working_directory", when given
  OutputFile,             // "path", when given: the folder the file goes to
  FolderAndName,          // "path" as for Path; the entry made is "name" in it
};

// How a call passes the approval gate beside the approval mode (tool_gate.hpp).
enum class ToolGate {
  Mode,         // the approval mode alone
  Command,      // the command judge, and the command sandbox for a line that runs unasked
  // The file tools: a path of code that runs later outside (runs_later.hpp) asks in every mode.
  WritesPath,   // writes or replaces the file, or makes the folder, that its path names
  RemovesTree,  // removes the entry "path" names with everything in it
  MovesTree,    // takes "source" away and makes it again at "destination"
  CopiesTree,   // makes "source" again at "destination"
};

// What decides whether a row is offered to a turn.
struct ToolOffer {
  const settings::GeneralConfig& general;
  std::string_view source;  // the turn's source word ("wechat_remote", …); empty for the desktop
};

// Whether a pet sub-agent is offered a built-in row (narrowed by the role's permission as the
// turn's own list is).
enum class PetOffer {
  Always,  // also where the turn's list leaves the row out: the pet's call gets the body's answer
  AsTurn,  // when the row's `offered` says so
  Never,   // the rows only the main turn answers, and the skills
};

struct Tool {
  std::string_view name;         // exact bytes the model calls
  std::string_view description;  // what the model is told (Chinese)
  std::string_view schema;       // JSON Schema object, keys in ascending byte order at every level
  bool writes = false;           // changes the machine: files, commands, clipboard, other apps
  bool concurrent = false;       // may run at once beside its batch's other concurrent calls
  ToolPaths path_args = ToolPaths::None;
  ToolHost host = ToolHost::Entry;
  ToolRun run = nullptr;
  // Offered to the model only when this says so; null: always.
  bool (*offered)(const ToolOffer&) = nullptr;
  // Awaited without the turn's hard limit: the body keeps limits of its own.
  bool own_time_limit = false;
  PetOffer pet = PetOffer::Always;
  // Reads what is on this desktop (clipboard, screen, the machine, other apps): never offered to a
  // remote sender's turn nor run for one.
  bool reads_desktop = false;
  ToolGate gate = ToolGate::Mode;
  // Reads what is in the files its "path" names (read_file, grep_files): a secret there asks in
  // every mode (sandbox/sandbox.hpp).
  bool reads_files = false;
};

// The built-in rows in registry order.
const std::vector<Tool>& builtin_tools();

// Adds rows after the built-in ones (in the order given, after earlier additions). A row whose
// name is already taken is left out; false then. Call during start-up, before turns run.
bool add_tools(const std::vector<Tool>& rows);

// Every row: the built-in ones, then the added ones. Stable for the process' life.
std::vector<const Tool*> all_tools();

// The row named exactly `name` among all rows, or null.
const Tool* find_tool(std::string_view name);

// Runs the row's body with the parsed arguments; an exception becomes "工具执行异常: {}".
ToolResult run_tool_row(const Tool& tool, std::string_view arguments, const ToolExecutionContext& ctx);

}  // namespace agent
