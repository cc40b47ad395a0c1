#pragma once
// The places a file tool's call changes. Each path of the call is reached through descriptors
// (file_manager/reached.hpp) in the same way by the approval gate and by the tool's body: the
// gate judges where each leads (the directory policy, and the rules of code that runs later
// outside or on open) and hands those places to the body in the call's context (JudgedPlaces,
// tools.hpp); the body reaches the paths again and changes nothing unless they lead to the very
// places the gate judged. So a link or folder swapped in between the judgement and the change
// makes the call fail instead of writing into a protected place, and what the body then does is
// done relative to the folders it reached.
//
// The paths of a row, in order:
//  - WritesPath: "path" (its last link followed: the write lands where it leads); for
//    create_directory "path" joined with "name", the folder it makes;
//  - RemovesTree: "path" (a link is removed as the link);
//  - MovesTree: "source" (moved as it is, a link as the link), "destination";
//  - CopiesTree: "source", "destination" (a link there is written where it leads).
//
// Stateless apart from what the rules read of the disk; any thread.

#include <filesystem>
#include <optional>
#include <vector>

#include "agent/tool.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "file_manager/reached.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

struct FilePath {
  std::filesystem::path written;               // as the call names it, resolved and lexically normal
  std::optional<std::filesystem::path> place;  // where it leads; none when it cannot be reached
};

// The row's paths of a call, each reached; none for a row that is no file tool, and none past an
// argument that is absent.
std::vector<FilePath> reach_call_paths(const Tool& row, const core::Json& args,
                                       const std::optional<std::filesystem::path>& working_dir);

// The protected path a call of `gate` touches at these paths (as written and where they lead):
// by the rule of runs_later.hpp, and, for what it writes, makes, copies or moves, opens_code.hpp;
// none when it touches none.
std::optional<std::filesystem::path> later_code_at_paths(ToolGate gate, const std::vector<FilePath>& paths,
                                                         const sandbox::LaterCodeScope& scope);

// What a body asks before its first change: its paths lead where the gate judged them to
// ("路径在检查后发生了变化: {written} 现在位于 {place}，未做任何修改"); the gate's verdict on those places
// (asked and approved, or left to the mode) then stands. With no judgement (a call from outside a
// turn's gate) none of them may lead to code that runs later
// ("未经批准不能修改之后会在沙箱外运行的代码或配置: {path}").
core::Status confirm_places(const ToolExecutionContext& ctx, ToolGate gate, const std::vector<FilePath>& paths);

}  // namespace agent
