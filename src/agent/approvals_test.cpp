/*
 * Drives the approval table, the clarification maps and the file access policy through the
 * commands the page calls, and checks the results with the functions a running turn uses. A
 * typical test registers a waiting call, answers it by command, then takes the decision or looks
 * at the grant or folder root it left behind. The approval table is shared by the whole process,
 * so each test works under its own turn and clears it afterwards. The later fixtures start from a
 * fresh command table and follow roots into the stored file and back after a simulated restart.
 */
#include "agent/pending_approvals.hpp"

#include <gtest/gtest.h>

#include "agent/allow_list_preview.hpp"
#include "agent/call_roots.hpp"
#include "agent/clarifications.hpp"
#include "agent/command_safety/command_approval.hpp"
#include "agent/commands.hpp"
#include "agent/home_test_support.hpp"
#include "agent/tool.hpp"
#include "agent/tool_gate.hpp"
#include "core/paths.hpp"
#include "sandbox/contained_lines_test_support.hpp"
#include "sandbox/sandbox.hpp"
#include "settings/global_config.hpp"

namespace {

namespace fs = std::filesystem;
using agent::ApprovalDecision;
using agent::TurnKey;
using core::Json;

// Fixture for the approval and clarification tests: a temporary home, the registered commands and
// one turn whose ids no other test uses. Its helpers answer as the page would, through the command
// table, while pend registers a call directly, as the running turn does.
class Approvals : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    agent::register_commands(table);
    // The two calls give two different numbers, one for the request id and one for the generation.
    // A fresh id matters because an answer is looked up by request id and call id alone, so a
    // leftover entry under a reused id could be found in its place.
    turn = TurnKey{"req-" + std::to_string(agent::next_turn_generation()), agent::next_turn_generation()};
  }
  void TearDown() override {
    // Drops this turn's pending calls, decisions and grants, which would otherwise stay in the
    // static table for the tests that follow in the same process.
    agent::cancel_request_approvals(turn);
    agent::forget_turn_clarifications(turn);
  }
  // A null scope is left out of the arguments, so the default asks for a plain approval of one
  // call. A string is passed on untrimmed, which lets a test check how the command reads it.
  std::string approve(const std::string& call, const Json& scope = Json()) {
    Json args = Json::object({{"requestId", turn.request_id}, {"callId", call}});
    if (!scope.is_null()) args.set("scope", scope);
    return invoke(table, "approve_tool_call", args);
  }
  std::string reject(const std::string& call) {
    return invoke(table, "reject_tool_call", Json::object({{"requestId", turn.request_id}, {"callId", call}}));
  }
  // The parameters are ordered by how often tests need them, not as the entry's fields are: the
  // roots come before the command in the entry. Roots listed in writable should also be in roots,
  // since the grant loop walks the suggested roots and looks each one up among the writable ones.
  void pend(const std::string& call, std::string tool = "write_file", std::optional<std::string> command = std::nullopt,
            std::vector<fs::path> roots = {}, std::optional<fs::path> dir = std::nullopt, std::vector<fs::path> writable = {}) {
    agent::register_pending_approval(turn, call, {std::move(tool), std::move(roots), std::move(command), std::move(dir), std::move(writable)});
  }
  // True for a grant that still holds. A spent grant and a missing one both give false, so tests
  // that must tell them apart compare the grant's value themselves.
  bool covers(const std::string& command, const std::optional<fs::path>& dir = std::nullopt) const {
    return agent::command_grant(turn, command, dir).same == agent::SameCommandGrant::Covers;
  }
  // The answer when no pending entry has this request id and call id, whether the call was never
  // registered, was already taken or was discarded.
  static constexpr const char* kGone = "该工具调用不在待审批列表中，可能已过期";

  core::CommandTable table;
  TurnKey turn;
};

TEST_F(Approvals, DecisionsReachTheWaitingCall) {
  EXPECT_EQ(approve("c1"), err(kGone));  // nothing registered yet
  pend("c1");
  EXPECT_EQ(approve("c1"), ok());
  // Storing a decision leaves the pending entry in place until the turn takes it, which is why a
  // second answer is still accepted.
  EXPECT_EQ(reject("c1"), ok());  // the later answer replaces the earlier one
  EXPECT_EQ(agent::take_approval_decision(turn, "c1"), ApprovalDecision::Rejected);
  // Taking is a one-time step: it erases the decision and the pending entry together.
  EXPECT_EQ(agent::take_approval_decision(turn, "c1"), std::nullopt);
  EXPECT_EQ(approve("c1"), err(kGone));  // taken: the entry went with the decision

  // A stale decision never decides a call registered again under the same ids.
  pend("c2");
  EXPECT_EQ(approve("c2"), ok());
  pend("c2");
  // Registering erases the decision stored under the same key before it puts the new entry in, so
  // the approval given to the first c2 is gone.
  EXPECT_EQ(agent::take_approval_decision(turn, "c2"), std::nullopt);
  agent::discard_pending_approval(turn, "c2");
  EXPECT_EQ(approve("c2"), err(kGone));

  // Ids are trimmed; blank ones and unknown scopes are refused before anything is looked up.
  pend("c3");
  EXPECT_EQ(invoke(table, "approve_tool_call", Json::object({{"requestId", " " + turn.request_id + " "}, {"callId", "\tc3 "}, {"scope", " once "}})), ok());
  EXPECT_EQ(agent::take_approval_decision(turn, "c3"), ApprovalDecision::Approved);
  EXPECT_EQ(invoke(table, "approve_tool_call", Json::object({{"requestId", "  "}, {"callId", "c"}})), err("request_id 不能为空"));
  EXPECT_EQ(invoke(table, "reject_tool_call", Json::object({{"requestId", "r"}, {"callId", ""}})), err("call_id 不能为空"));
  // Scope words are matched by case. The call c3 was already taken, so getting the scope error and
  // not the expired one shows that the scope is checked before the lookup.
  EXPECT_EQ(approve("c3", "ONCE"), err("不支持的审批范围: ONCE"));
  EXPECT_EQ(approve("c3", Json()), err(kGone));  // scope null reads as absent
  // A missing key is stopped by the command table before the handler runs, hence the "rejected:"
  // form. An empty callId, as above, reaches the handler and gets its own message.
  EXPECT_EQ(invoke(table, "approve_tool_call", Json::object({{"requestId", "r"}})), "rejected: command approve_tool_call missing required key callId");
}

TEST_F(Approvals, ScopedGrantsLastForTheTurn) {
  pend("c1", "run_command", "ls -la");
  EXPECT_EQ(approve("c1", "run_same_command"), ok());
  EXPECT_TRUE(covers("ls -la"));
  // The text is compared byte for byte: one more space or another letter case makes a different
  // command, which was not approved.
  EXPECT_FALSE(covers("ls  -la"));
  EXPECT_FALSE(covers("LS -la"));
  EXPECT_FALSE(agent::command_grant(turn, "any", std::nullopt).all_commands);

  // A dangerous or unjudgeable line is approved call by call only.
  for (const char* line : {"rm -rf /", "echo $(whoami)"}) {
    pend("c2", "run_command", line);
    // The refusal returns before any decision is stored and leaves the pending entry alone. That
    // is why the take below finds nothing and the plain approval after it succeeds.
    EXPECT_EQ(approve("c2", "run_all_commands"), err("危险命令必须逐次人工审批，不能跳过后续审核")) << line;
    EXPECT_EQ(agent::take_approval_decision(turn, "c2"), std::nullopt);
    EXPECT_EQ(approve("c2"), ok());  // still waiting; once is fine
    EXPECT_EQ(agent::take_approval_decision(turn, "c2"), ApprovalDecision::Approved);
  }
  EXPECT_FALSE(covers("rm -rf /"));
  EXPECT_FALSE(agent::command_grant(turn, "any", std::nullopt).all_commands);

  // A scope on another tool grants nothing beyond the call.
  pend("c3", "write_file");
  // The scope is looked at for run_command alone. For write_file the call itself is approved and
  // no entry is added to the turn's grants.
  EXPECT_EQ(approve("c3", "run_all_commands"), ok());
  EXPECT_FALSE(agent::command_grant(turn, "any", std::nullopt).all_commands);
  pend("c4", "run_command", "make");
  EXPECT_EQ(approve("c4", "run_all_commands"), ok());
  // The blanket grant answers for any text and needs no folder, unlike a same-command grant.
  EXPECT_TRUE(agent::command_grant(turn, "any", std::nullopt).all_commands);

  // Grants are kept under the request id and generation together, and cancelling erases that one
  // entry with both kinds of grant in it.
  agent::cancel_request_approvals(turn);
  EXPECT_FALSE(covers("ls -la"));
  EXPECT_FALSE(agent::command_grant(turn, "any", std::nullopt).all_commands);
  // A new turn under the same request id starts without grants.
  EXPECT_FALSE(agent::command_grant(TurnKey{turn.request_id, agent::next_turn_generation()}, "any", std::nullopt).all_commands);
}

// A same-command grant is the text in the folder it was approved in, and only until a line of the
// turn runs in the sandbox: such a line may have rewritten what the text runs.
TEST_F(Approvals, ASameCommandGrantCoversItsFolderUntilAContainedLine) {
  using G = agent::SameCommandGrant;
  // Two existing folders that differ, so that the same text can be asked about in each.
  const fs::path here = allowed, there = outside;
  pend("c1", "run_command", "sh build.sh", {}, here);
  EXPECT_EQ(approve("c1", "run_same_command"), ok());
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", here).same, G::Covers);
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", there).same, G::None);  // another folder: not this grant
  // The folder is compared as an optional value, so an unknown folder does not match a known one,
  // just as another folder does not.
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", std::nullopt).same, G::None);

  // A contained line let through, whether it has ended yet or not (a batch's calls are all judged
  // before any runs), spends it; the page's unchanged card asks again.
  agent::note_contained_line(turn);
  // The approval noted 0 ended lines and the turn has now let 1 in. The grant holds while these
  // two numbers are equal, so it is spent from the moment the line is let in.
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", here).same, G::Spent);
  agent::note_contained_line_ended(turn);
  // The end of the line raises the turn's own count to 1, but the approval keeps the 0 it noted,
  // so waiting does not revive it.
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", here).same, G::Spent);

  // Approved again after that line ended: covered again, until the next one.
  pend("c2", "run_command", "sh build.sh", {}, here);
  EXPECT_EQ(approve("c2", "run_same_command"), ok());
  // The new approval notes 1 ended line against 1 let in. The older grant for the same text is
  // still in the list and still spent; the search goes on past it and finds the one that holds.
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", here).same, G::Covers);
  // One let in before an approval and ended after it spends the grant as well.
  agent::note_contained_line(turn);
  // At this point 2 lines were let in and 1 has ended, so the approval of make notes 1 and is
  // spent from the start.
  pend("c3", "run_command", "make", {}, there);
  EXPECT_EQ(approve("c3", "run_same_command"), ok());
  agent::note_contained_line_ended(turn);
  // Both of the turn's counts are now 2, while this grant noted 1. Noting the ended lines, not
  // those let in, is what catches a line that overlaps the approval.
  EXPECT_EQ(agent::command_grant(turn, "make", there).same, G::Spent);
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", here).same, G::Spent);

  // Another turn's contained lines are its own.
  const TurnKey other{turn.request_id + "-other", agent::next_turn_generation()};
  // With no line under way the approval notes 2 against 2, so any loss of the grant below could
  // come only from the other turn's line.
  pend("c4", "run_command", "make", {}, here);
  EXPECT_EQ(approve("c4", "run_same_command"), ok());
  agent::note_contained_line(other);
  EXPECT_EQ(agent::command_grant(turn, "make", here).same, G::Covers);
  // Noting a line creates a grants entry for its turn, and TearDown clears the fixture's own turn
  // alone.
  agent::cancel_request_approvals(other);
}

// Another session's contained line spends a grant when it could write the grant's folder or the
// script its text names: while it runs, and for the rest of the turn once it ran; one that could
// not write there leaves it.
TEST_F(Approvals, ASameCommandGrantEndsAtAnotherSessionsLineThatCouldWriteWhereItRuns) {
  using G = agent::SameCommandGrant;
  // fs::canonical throws when a path does not exist, so it is applied to the fixture's folders and
  // the new subfolders are appended afterwards.
  const fs::path proj = fs::canonical(allowed) / "proj", lib = fs::canonical(outside) / "lib";
  zv_testing::write_file(proj / "build.sh", "echo built\n");
  zv_testing::write_file(lib / "tool.sh", "echo tool\n");
  // The script is named by its full path in lib while the command runs in proj. The grant
  // therefore has places in two folders, and a write to either one can change what runs.
  const std::string tool = "sh " + (lib / "tool.sh").string();
  pend("c1", "run_command", "sh build.sh", {}, proj);
  EXPECT_EQ(approve("c1", "run_same_command"), ok());
  pend("c2", "run_command", tool, {}, proj);
  EXPECT_EQ(approve("c2", "run_same_command"), ok());
  {
    // Stands for another session's contained line that may write the listed folders, and lasts
    // until the end of the block. The turn's own counters do not move in this test, so the record
    // of such lines is what decides.
    const sandbox::ContainedLineRun elsewhere({fs::canonical(home)});
    EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Covers) << "a line that cannot write there";
  }
  {
    const sandbox::ContainedLineRun in_lib({lib});
    EXPECT_EQ(agent::command_grant(turn, tool, proj).same, G::Spent) << "it could write the script the text names";
    // The same line leaves this grant alone, since neither its folder nor the script it names lies
    // in lib. Each grant is judged by its own places.
    EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Covers);
  }
  // Held in an optional so that the line can be ended in the middle of the test. Its root is the
  // parent of proj, which makes everything below it writable, the script included.
  std::optional<sandbox::ContainedLineRun> in_root(std::in_place, std::vector<fs::path>{allowed});
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Spent) << "while it runs";
  // Approved again while it still runs: spent at once, it may write after the approval.
  pend("c3", "run_command", "sh build.sh", {}, proj);
  // The approval is accepted as usual; it is the later question about the grant that finds the
  // line still running.
  EXPECT_EQ(approve("c3", "run_same_command"), ok());
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Spent);
  // Ends the line. Both earlier approvals of this text, c1 and c3, were given before this moment,
  // so neither is revived.
  in_root.reset();
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Spent) << "for the rest of the turn";
  // Approved after it ended: covered until the next such line.
  pend("c4", "run_command", "sh build.sh", {}, proj);
  EXPECT_EQ(approve("c4", "run_same_command"), ok());
  // The search passes over the two spent grants of the same text and reaches c4, whose mark was
  // taken after the line had ended.
  EXPECT_EQ(agent::command_grant(turn, "sh build.sh", proj).same, G::Covers);
}

TEST_F(Approvals, GenerationsKeepAReplacedTurnApart) {
  const TurnKey old_turn{turn.request_id, turn.generation};
  // Same request id with a later generation, as when a turn is replaced while its old calls still
  // wait. Both turns then register the same call id.
  const TurnKey new_turn{turn.request_id, agent::next_turn_generation()};
  agent::register_pending_approval(old_turn, "call_1", {"run_command", {}, "make"});
  agent::register_pending_approval(new_turn, "call_1", {"run_command", {}, "make"});
  // The page's answer reaches the newest turn.
  EXPECT_EQ(approve("call_1", "run_same_command"), ok());
  // The answer carries no generation, so it is stored for one entry only, the newest. The old
  // turn's call gets no decision from it.
  EXPECT_EQ(agent::take_approval_decision(old_turn, "call_1"), std::nullopt);
  const auto same = agent::SameCommandGrant::Covers;
  EXPECT_EQ(agent::command_grant(new_turn, "make", std::nullopt).same, same);
  // The grant went to the turn whose pending entry was answered, so the old turn has nothing to
  // match even though it asked for the same text.
  EXPECT_NE(agent::command_grant(old_turn, "make", std::nullopt).same, same);
  // The old turn's clean-up leaves the new turn's entries and grants.
  agent::register_pending_approval(new_turn, "call_2", {"write_file", {}, std::nullopt});
  agent::cancel_request_approvals(old_turn);
  EXPECT_EQ(agent::command_grant(new_turn, "make", std::nullopt).same, same);
  // This decision was stored before the old turn was cancelled and is still there, so the clean-up
  // compares the generation and not just the request id.
  EXPECT_EQ(agent::take_approval_decision(new_turn, "call_1"), ApprovalDecision::Approved);
  EXPECT_EQ(approve("call_2"), ok());
  EXPECT_EQ(agent::take_approval_decision(new_turn, "call_2"), ApprovalDecision::Approved);
  // TearDown cancels the fixture's turn alone, so the entries and grants of the other generation
  // are removed here.
  agent::cancel_request_approvals(new_turn);
  // Other requests never meet.
  agent::register_pending_approval(TurnKey{"other", new_turn.generation}, "call_3", {"write_file", {}, std::nullopt});
  // The entry above has the same generation as the new turn but another request id. The fixture's
  // id does not find it.
  EXPECT_EQ(approve("call_3"), err(kGone));
  agent::cancel_request_approvals(TurnKey{"other", new_turn.generation});
}

TEST_F(Approvals, ApprovedFoldersAreRunTimeRoots) {
  std::vector<fs::path> roots;
  // Neither the file nor its folder exists yet. The root suggested is the folder the file would
  // lie in.
  ASSERT_TRUE(agent::collect_suggested_root(outside / "new" / "f.txt", roots));
  EXPECT_EQ(roots, std::vector<fs::path>{outside / "new"});
  pend("c1", "write_file", std::nullopt, roots);
  EXPECT_EQ(approve("c1"), ok());
  EXPECT_EQ(agent::take_approval_decision(turn, "c1"), ApprovalDecision::Approved);
  EXPECT_EQ(file_manager::check_path_access(outside / "new" / "f.txt")->kind, file_manager::FileAccessDecision::Kind::Allowed);
  // A sibling in the parent folder still asks: the grant reaches down from the approved folder,
  // not up.
  EXPECT_EQ(file_manager::check_path_access(outside / "other.txt")->kind,
            file_manager::FileAccessDecision::Kind::NeedsConfirmation);  // exactly the folder shown
  // Kept in the file, for later runs too.
  EXPECT_NE(read(file_manager::file_roots_path()).find("runtime_allowed_roots = [" + core::json_quote((outside / "new").string()) + "]"),
            std::string::npos)
      << read(file_manager::file_roots_path());

  // Refused folders keep the call waiting; a rejection records nothing.
  for (const fs::path& p : {guarded, home / ".zelvik" / "settings", home}) {
    // These roots are put straight into the pending entry, past the check that normally collects
    // them, so the failure tested is that of the grant itself. The same call id can be used in
    // each round because registering replaces the entry.
    pend("c2", "list_directory", std::nullopt, {p});
    const std::string reply = approve("c2");
    EXPECT_NE(reply.find("记录运行时目录授权失败（" + p.string() + "）："), std::string::npos) << reply;
    // A failed grant returns before the decision is stored, so the turn is never told that the
    // call was approved without its folder.
    EXPECT_EQ(agent::take_approval_decision(turn, "c2"), std::nullopt);
    // A rejection skips the whole root step, so a call with a root that cannot be granted can
    // still be answered.
    EXPECT_EQ(reject("c2"), ok());
    EXPECT_EQ(agent::take_approval_decision(turn, "c2"), ApprovalDecision::Rejected);
  }
  // Neither the failed approvals nor the rejections added a root: the list still holds the one
  // from c1.
  EXPECT_EQ(file_manager::runtime_allowed_roots(), std::vector<fs::path>{outside / "new"});
}

// The path check blocks at once what no approval could grant, rather than ask and then fail the
// grant with the call left waiting: the program's data and cache folders, its key file, `/` and
// the home folder. A folder holding the caches or the key is narrowed to the file asked for.
TEST_F(Approvals, ThePathCheckBlocksWhatNoApprovalCouldGrant) {
  // Placed in a folder of its own outside the home, so that the key file alone can be the reason
  // for a refusal or a narrowed root there.
  const fs::path key = outside / "keys" / "master.key";
  write(key, std::string(32, 'k'));
  ::setenv("ZELVIK_MASTER_KEY_FILE", key.c_str(), 1);
  // Clears the variable on every way out, including the early return of a failed ASSERT. The
  // environment belongs to the process, and a later test would otherwise still have this key path.
  struct Unset {
    ~Unset() { ::unsetenv("ZELVIK_MASTER_KEY_FILE"); }
  } unset;
  const fs::path caches = sandbox::sandbox_caches_root().parent_path();
  fs::create_directories(home / ".zelvik");
  // Messages and roots carry resolved paths. For a path that does not exist, such as missing.txt,
  // the nearest existing ancestor is resolved, so the expected values have to go through the same
  // function.
  const auto canon = [](const fs::path& p) { return *file_manager::canonicalize_path_or_ancestor(p); };
  // Covers a file inside a program folder, the folder itself, a missing file in the caches, the
  // key file, the home folder and the root of the file system.
  for (const fs::path& p : {home / ".zelvik" / "config.toml", home / ".zelvik", caches / "missing.txt", caches, key, home,
                            fs::path("/")}) {
    std::vector<fs::path> roots;
    const auto r = agent::collect_suggested_root(p, roots);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message, "不能临时授权根目录、用户主目录或数据目录: " + canon(p).string()) << p;
    // The refusal comes before the root is added, so a caller that gathers roots for several
    // arguments is not left with a bad one.
    EXPECT_TRUE(roots.empty()) << p;
  }
  // What lies beside them is asked for as the file alone; elsewhere, the folder as before.
  const struct {
    // The path a call asks for, and the root that should be suggested for it. In the first three
    // rows they are equal, because the enclosing folder holds the key, the caches or the program's
    // data.
    fs::path path, root;
  } narrowed[] = {
      {outside / "keys" / "notes.txt", outside / "keys" / "notes.txt"},
      {caches.parent_path() / "other.log", caches.parent_path() / "other.log"},
      {home / ".profile", home / ".profile"},
      {outside / "docs" / "a.txt", outside / "docs"},
  };
  for (const auto& c : narrowed) {
    std::vector<fs::path> roots;
    ASSERT_TRUE(agent::collect_suggested_root(c.path, roots)) << c.path;
    // For docs/a.txt the folder holds nothing of the program's, so the root is docs. For
    // keys/notes.txt the folder would bring master.key with it, so the root is the file.
    EXPECT_EQ(roots, std::vector<fs::path>{canon(c.root)}) << c.path;
  }
  // A grant that slipped past the check is refused all the same, and the call keeps waiting.
  pend("c1", "read_file", std::nullopt, {caches / "x"});
  EXPECT_NE(approve("c1").find("记录运行时目录授权失败（" + (caches / "x").string() + "）：不能临时授权根目录、用户主目录或数据目录"),
            std::string::npos);
  // The approval failed, so there is no decision to take, and the list of granted roots below
  // stays empty.
  EXPECT_EQ(agent::take_approval_decision(turn, "c1"), std::nullopt);
  EXPECT_TRUE(file_manager::runtime_allowed_roots().empty());
}

// Approving a call that only reads or lists grants its folder for reading; only a file tool that
// writes grants a folder a contained line may write (a copy's source stays read).
TEST_F(Approvals, AnApprovalGrantsTheSandboxWhatItWasAskedFor) {
  // Asks which of the given roots the named tool would write, with the tool's real table entry and
  // allowed as the working folder. The answer is what an approval would pass on as writable roots.
  const auto written = [&](const char* tool, const Json& args, std::vector<fs::path> roots) {
    return agent::written_roots_of_call(agent::find_tool(tool), args, allowed, roots);
  };
  const fs::path docs = outside / "docs", dest = outside / "dest";
  fs::create_directories(docs);
  fs::create_directories(dest);
  EXPECT_TRUE(written("read_file", Json::object({{"path", (docs / "a").string()}}), {docs}).empty());
  EXPECT_TRUE(written("list_directory", Json::object({{"path", docs.string()}}), {docs}).empty());
  EXPECT_TRUE(written("grep_files", Json::object({{"path", docs.string()}, {"pattern", "x"}}), {docs}).empty());
  // A command gets no writable root from its working folder: its gate is ruled out before the
  // roots are looked at.
  EXPECT_TRUE(written("run_command", Json::object({{"command", "ls"}, {"working_directory", docs.string()}}), {docs}).empty());
  EXPECT_EQ(written("write_file", Json::object({{"path", (docs / "a").string()}}), {docs}), std::vector<fs::path>{docs});
  // A move removes the entry from one folder and creates it in another, so both roots count as
  // written.
  EXPECT_EQ(written("move_entry", Json::object({{"source", (docs / "a").string()}, {"destination", (dest / "b").string()}}), {docs, dest}),
            (std::vector<fs::path>{docs, dest}));
  // For a copy the destination's root is worked out again from the arguments and kept if it is
  // among the roots asked for. That leaves dest and drops docs, the source.
  EXPECT_EQ(written("copy_entry", Json::object({{"source", (docs / "a").string()}, {"destination", (dest / "b").string()}}), {docs, dest}),
            std::vector<fs::path>{dest});

  // Loads the effective roots anew at each call, so the checks see what the last approval or
  // removal left.
  const auto writable = [] { return file_manager::load_effective_file_roots()->runtime_writable; };
  pend("c1", "read_file", std::nullopt, {docs});
  EXPECT_EQ(approve("c1"), ok());
  EXPECT_EQ(file_manager::runtime_allowed_roots(), std::vector<fs::path>{docs});
  // The entry named docs as a root but listed no writable ones, so it was granted for reading.
  EXPECT_TRUE(writable().empty());
  // A write inside the folder read before is a root of its own for writing; the read one stays read.
  pend("c2", "write_file", std::nullopt, {docs / "sub"}, std::nullopt, {docs / "sub"});
  // The folder sub lies in docs, which may already be read. It is recorded on its own with write
  // access, so docs as a whole does not become writable.
  EXPECT_EQ(approve("c2"), ok());
  EXPECT_EQ(writable(), std::vector<fs::path>{docs / "sub"});
  // Suggests both roots again but marks dest alone as written. Since docs is already in the list,
  // it is neither repeated nor raised to writable.
  pend("c3", "copy_entry", std::nullopt, {docs, dest}, std::nullopt, {dest});
  EXPECT_EQ(approve("c3"), ok());
  EXPECT_EQ(writable(), (std::vector<fs::path>{docs / "sub", dest}));
  EXPECT_EQ(file_manager::runtime_allowed_roots(), (std::vector<fs::path>{docs, docs / "sub", dest}));
  file_manager::remove_runtime_allowed_root(dest);
  // Removing a run-time root also takes its write access away, and the other writable root stays.
  EXPECT_EQ(writable(), std::vector<fs::path>{docs / "sub"});
}

TEST_F(Approvals, CollectingRootsForACall) {
  std::vector<fs::path> roots;
  // Both paths are relative, so the root found depends on the working folder passed in. The number
  // under n is there to test a value of the wrong type.
  const auto args = *core::parse_json(R"({"path":"notes/a.txt","destination":"../outside/moved/b.txt","n":3})");
  ASSERT_TRUE(agent::collect_argument_root(args, "path", outside, roots));
  ASSERT_TRUE(agent::collect_argument_root(args, "path", outside, roots));  // equal roots once
  // An absent key is no error and adds nothing, and neither does a value that is not a string, as
  // on the next line. Judging whether an argument is required is left to others.
  ASSERT_TRUE(agent::collect_argument_root(args, "missing", outside, roots));
  ASSERT_TRUE(agent::collect_argument_root(args, "n", outside, roots));
  EXPECT_EQ(roots, std::vector<fs::path>{outside / "notes"});
  // Here the working folder is allowed, and the ".." leads out of it into its sibling outside. The
  // path is resolved before it is judged, which gives outside/moved.
  ASSERT_TRUE(agent::collect_destination_root(args, allowed, roots));
  EXPECT_EQ(roots, (std::vector<fs::path>{outside / "notes", outside / "moved"}));
  ASSERT_TRUE(agent::collect_argument_root(*core::parse_json(R"({"path":"x"})"), "path", allowed, roots));
  EXPECT_EQ(roots.size(), 2u);  // allowed: nothing to grant
  // A protected folder is an error rather than a root to ask for, and the message comes from the
  // path check.
  auto blocked = agent::collect_argument_root(*core::parse_json(R"({"path":"f"})"), "path", guarded, roots);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("已拒绝："));

  // A usable command is a string that is not blank, in an object. The other rows, blank, a number
  // and a bare array, all read as no command.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"({"command":"  ls -l  "})", "ls -l"},
           {R"({"command":"   "})", std::nullopt},
           {R"({"command":1})", std::nullopt},
           {R"(["ls"])", std::nullopt}}) {
    EXPECT_EQ(agent::command_argument(*core::parse_json(text)), want) << text;
  }

  std::string wide;
  // Each of these characters takes 3 bytes in UTF-8, so the text has 512 characters but 1536
  // bytes. It is accepted, which shows that the limit counts characters.
  for (int i = 0; i < 512; ++i) wide += "命";
  EXPECT_EQ(agent::trim_optional_text_512("  " + wide + " "), wide);
  // One character more gives no value at all, not a shortened text: a cut pattern could match
  // other commands than the one written.
  EXPECT_EQ(agent::trim_optional_text_512(wide + "令"), std::nullopt);
  EXPECT_EQ(agent::trim_optional_text_512(" \t "), std::nullopt);
}

TEST_F(Approvals, WhetherACommandRunsUnasked) {
  using R = agent::CommandApprovalReason;
  // The second rule has blanks around it and the third is empty. The first is trimmed before it is
  // matched, the other is skipped, so raw rules can be passed in.
  const std::vector<std::string> rules{"git *", "  npm test  ", ""};
  struct Case {
    std::optional<std::string_view> command;
    // Judged exactly as given. The row with " AUTO_ALL " does not run unasked, because trimming
    // and lower case are the caller's task, done by normalize_approval_mode.
    std::string_view mode;
    bool allow_all;
    bool granted;
    bool runs;
    R reason;
  } cases[] = {
      {std::nullopt, "auto_all", true, true, false, R::NoCommand},
      {"  ", "auto_all", true, true, false, R::NoCommand},
      {"rm -rf ~", "auto_all", true, true, false, R::DangerousCommand},  // before every shortcut
      {"git status $(reboot)", "auto_all", true, true, false, R::DangerousCommand},
      {"git log $(date)", "auto_read", true, true, false, R::UnclearCommand},
      {"make", "auto_all", false, false, true, R::AutoAllMode},
      {"make", "auto_read", true, false, true, R::AutoAllowAll},
      {"make", "manual", true, false, true, R::AutoAllowAll},
      // A matching pattern is reported and spares nothing, in every mode.
      {"git status", "auto_read", false, false, false, R::ConservativeMode},
      {"npm test", " AUTO_ALL ", false, false, false, R::ConservativeMode},
      {"git status", "manual", false, false, false, R::ConservativeMode},
      {"git status; ls", "auto_read", false, false, false, R::NoMatch},
      {"git status", "auto_read", false, true, true, R::Granted},
      {"make", "auto_read", false, true, true, R::Granted},
      {"make", "auto_read", false, false, false, R::NoMatch},
  };
  // The rows follow the order of the checks: no command, then the verdict on the line, then the
  // mode, the allow-all switch and the grant. The patterns come last, so "git status" with a grant
  // gives Granted although a rule matches it.
  for (const auto& c : cases) {
    const auto a = agent::judge_command_approval(c.command, c.mode, c.allow_all, rules, c.granted);
    EXPECT_EQ(a.runs_unasked, c.runs) << (c.command ? *c.command : "(none)") << " in " << c.mode;
    EXPECT_EQ(a.reason, c.reason) << (c.command ? *c.command : "(none)") << " in " << c.mode;
  }
  // Reports the pattern that matched, not the command, which lets the page show which rule
  // applied.
  EXPECT_EQ(agent::judge_command_approval("git status", "auto_read", false, rules, false).matched_rules,
            std::vector<std::string>{"git *"});

  // The mode auto_all also turns on the allow-all switch, although false was passed in.
  const auto m = settings::normalize_approval_mode("  Auto_ALL ", false);
  EXPECT_EQ(m.mode, "auto_all");
  EXPECT_TRUE(m.auto_allow_all_commands);
  // An unsupported word such as "manual" becomes auto_read, and the switch next to it keeps its
  // value.
  EXPECT_EQ(settings::normalize_approval_mode("manual", true).mode, "auto_read");
  EXPECT_TRUE(settings::normalize_approval_mode("manual", true).auto_allow_all_commands);
}

TEST_F(Approvals, AllowListPreview) {
  // The request travels as one object under the key req, which is also the name that decoding
  // errors mention.
  auto preview = [&](const Json& req) { return invoke(table, "preview_allowed_command_match", Json::object({{"req", req}})); };
  // Builds the expected reply as text, so the order and names of the fields are checked as well as
  // their values. The rules are passed as ready JSON.
  auto reply = [](const char* command, bool matched, const char* rules, const char* reason) {
    return ok(std::string(R"({"command":")") + command + R"(","matched":)" + (matched ? "true" : "false") +
              R"(,"matched_rules":)" + rules + R"(,"reason":")" + reason + R"("})");
  };
  EXPECT_EQ(preview(Json::object({{"command", "   "}})), err("请输入要测试的命令"));
  EXPECT_EQ(preview(Json::object({{"command", " make "}, {"approval_mode", "AUTO_ALL"}})), reply("make", true, "[]", "auto_all_mode"));
  // The verdict on the line comes before the mode, so the most permissive mode still shows that
  // this command would ask. The next check does the same with the switch.
  EXPECT_EQ(preview(Json::object({{"command", "reboot"}, {"approval_mode", "auto_all"}})), reply("reboot", false, "[]", "dangerous_command"));
  EXPECT_EQ(preview(Json::object({{"command", "reboot"}, {"auto_allow_all_commands", true}})), reply("reboot", false, "[]", "dangerous_command"));
  EXPECT_EQ(preview(Json::object({{"command", "ls"}, {"auto_allow_all_commands", true}, {"approval_mode", "manual"}})),
            reply("ls", true, "[]", "auto_allow_all"));
  // A command substitution cannot be judged from the text, so the reason is "needs_approval" and
  // not the word for a dangerous command.
  EXPECT_EQ(preview(Json::object({{"command", "echo `id`"}})), reply("echo `id`", false, "[]", "needs_approval"));
  Json rules = Json::array();
  // Holds a blank rule and a repeated one. The reply below lists "git *" once, as neither the
  // blank nor the second copy shows up.
  for (const char* r : {"git *", " ", "git *", "ls"}) rules.push(r);
  EXPECT_EQ(preview(Json::object({{"command", "git status"}, {"rules", rules}, {"approval_mode", "  "}})),
            reply("git status", false, R"(["git *"])", "conservative_mode"));
  // The rule "ls" has no wildcard and still matches "ls -la". The reply stays unmatched, since a
  // rule is reported without sparing the approval.
  EXPECT_EQ(preview(Json::object({{"command", "ls -la"}, {"rules", rules}, {"approval_mode", "manual"}})),
            reply("ls -la", false, R"(["ls"])", "conservative_mode"));
  EXPECT_EQ(preview(Json::object({{"command", "make"}, {"rules", rules}})), reply("make", false, "[]", "no_match"));
  // The switch may be left out but may not be null: the request then fails to decode and no
  // preview is made.
  EXPECT_TRUE(preview(Json::object({{"command", "ls"}, {"auto_allow_all_commands", nullptr}})).starts_with("rejected: "));
  EXPECT_EQ(preview(Json::object({{"rules", rules}})),
            "rejected: invalid args `req` for command `preview_allowed_command_match`: missing field `command`");
}

TEST_F(Approvals, ClarificationAnswers) {
  // Answers as the page does, so the trimming and the blank checks of the command are part of what
  // is tested.
  auto respond = [&](const std::string& rid, const std::string& cid, const std::string& text) {
    return invoke(table, "respond_to_clarification", Json::object({{"requestId", rid}, {"callId", cid}, {"response", text}}));
  };
  EXPECT_EQ(respond(turn.request_id, "q1", "yes"), err("未找到对应的澄清请求"));
  agent::open_pending_clarification(agent::ClarificationMap::Turn, turn, "q1");
  // An open question without an answer gives no value, and asking does not close it: the answer
  // sent next is accepted.
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Turn, turn, "q1"), std::nullopt);  // unanswered
  EXPECT_EQ(respond(" " + turn.request_id + " ", " q1 ", "  first  "), ok());
  EXPECT_EQ(respond(turn.request_id, "q1", "second"), ok());
  // Until the answer is taken a later one replaces it. Taking it closes the question, so the late
  // answer below finds nothing.
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Turn, turn, "q1"), "second");
  EXPECT_EQ(respond(turn.request_id, "q1", "late"), err("未找到对应的澄清请求"));

  agent::open_pending_clarification(agent::ClarificationMap::Turn, turn, "q2");
  // A blank reply is refused and leaves the question open, which the accepted answer a few lines
  // below depends on.
  EXPECT_EQ(respond(turn.request_id, "q2", " \n "), err("回复内容不能为空"));
  EXPECT_EQ(respond("", "q2", "x"), err("request_id 不能为空"));
  EXPECT_EQ(respond("r", " ", "x"), err("call_id 不能为空"));
  EXPECT_EQ(respond(turn.request_id, "q2", "  trimmed "), ok());
  // The outer optional says whether the question was open, the inner one whether it had an answer.
  // Here both are set; the second removal finds no question, so the outer one is empty.
  EXPECT_EQ(agent::remove_pending_clarification(agent::ClarificationMap::Turn, turn, "q2"),
            std::optional<std::optional<std::string>>(std::string("trimmed")));
  EXPECT_EQ(agent::remove_pending_clarification(agent::ClarificationMap::Turn, turn, "q2"), std::nullopt);

  // Pet questions have a map of their own; answers reach the newest generation only.
  agent::open_pending_clarification(agent::ClarificationMap::Pet, turn, "p1");
  // The question p1 is open in the pet map, but this command looks in the turn map alone.
  EXPECT_EQ(respond(turn.request_id, "p1", "x"), err("未找到对应的澄清请求"));
  EXPECT_EQ(agent::answer_pending_clarification(agent::ClarificationMap::Pet, turn.request_id, "q9", "x").error().message,
            "未找到对应的助手澄清请求");
  const TurnKey newer{turn.request_id, agent::next_turn_generation()};
  agent::open_pending_clarification(agent::ClarificationMap::Turn, turn, "q3");
  agent::open_pending_clarification(agent::ClarificationMap::Turn, newer, "q3");
  EXPECT_EQ(respond(turn.request_id, "q3", "to the new turn"), ok());
  // The older turn's question is still open and has no answer, since the reply went to the newer
  // generation of the same request id.
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Turn, turn, "q3"), std::nullopt);
  agent::forget_turn_clarifications(turn);
  // Forgetting the older turn left the newer turn's question and its answer in place.
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Turn, newer, "q3"), "to the new turn");
  agent::forget_pending_clarification(agent::ClarificationMap::Pet, turn, "p1");
}

// The pet questions' command: the same checks in the same order, the pet map only.
TEST_F(Approvals, PetClarificationAnswers) {
  auto respond = [&](const std::string& rid, const std::string& cid, const std::string& text) {
    return invoke(table, "respond_to_pet_clarification",
                  Json::object({{"requestId", rid}, {"callId", cid}, {"response", text}}));
  };
  agent::open_pending_clarification(agent::ClarificationMap::Turn, turn, "c1");
  // The same turn and call id are open in the turn map, so the failure can only come from the
  // choice of map.
  EXPECT_EQ(respond(turn.request_id, "c1", "x"), err("未找到对应的助手澄清请求")) << "a turn question is not a pet's";
  agent::open_pending_clarification(agent::ClarificationMap::Pet, turn, "c1");
  // With all three values blank the request id is reported first. The next two lines fill in one
  // more value each, which fixes the order of the checks.
  EXPECT_EQ(respond("", "", ""), err("request_id 不能为空"));
  EXPECT_EQ(respond("r", " ", ""), err("call_id 不能为空"));
  // No question is open under "r", yet the blank reply is what gets reported: the text is checked
  // before the question is looked up.
  EXPECT_EQ(respond("r", "c1", " \t"), err("回复内容不能为空"));
  EXPECT_EQ(respond(" " + turn.request_id + " ", " c1 ", " first "), ok());
  EXPECT_EQ(respond(turn.request_id, "c1", "second"), ok());
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Pet, turn, "c1"), "second");
  // Both maps hold c1 for this turn. The answers went to the pet question alone, and the turn
  // question is still waiting.
  EXPECT_EQ(agent::take_clarification_answer(agent::ClarificationMap::Turn, turn, "c1"), std::nullopt);
  EXPECT_EQ(respond(turn.request_id, "c1", "late"), err("未找到对应的助手澄清请求"));
  agent::forget_pending_clarification(agent::ClarificationMap::Turn, turn, "c1");
}

// Fixture for the commands that read and change the file access policy. It needs no turn: the
// tests call commands and compare the returned policy with the stored file and with the path
// checks.
class PolicyCommands : public agent::testing::AgentHome {
 protected:
  void SetUp() override {
    AgentHome::SetUp();
    agent::register_commands(table);
  }
  core::Json policy(const std::string& name, const Json& args = Json::object()) {
    auto v = core::parse_json(invoke(table, name, args));
    // The command is run again for the message, but only when the check fails, since the streamed
    // text is evaluated just then. For a command that changes the policy, the message may
    // therefore show the second run's reply.
    EXPECT_TRUE(v && v->find("ok")->as_bool()) << name << ": " << invoke(table, name, args);
    return v ? *v->find("data") : Json();
  }
  // Reduces a list of roots to its paths, in the order of the reply, for the checks that do not
  // care about the display names.
  static std::vector<std::string> paths(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list.items()) out.push_back(e.find("path")->as_string());
    return out;
  }
  core::CommandTable table;
};

TEST_F(PolicyCommands, ReadAndChangeThePolicy) {
  // Removes the file and then resets the policy, so that the first read starts from no stored
  // settings at all.
  fs::remove(file_manager::file_roots_path());
  reset_policy();
  EXPECT_EQ(invoke(table, "get_file_access_policy", Json::object()),
            ok(R"({"allow_all_directories":false,"default_allowed_roots":[],"runtime_allowed_roots":[],"protected_roots":[],)"
               R"("sandbox_read_only_roots":[]})"));
  // Reading the policy gives defaults and writes nothing. The file appears with the first change,
  // as checked below.
  EXPECT_FALSE(fs::exists(file_manager::file_roots_path()));

  Json p = policy("add_default_allowed_root_cmd", Json::object({{"path", allowed.string()}}));
  EXPECT_TRUE(fs::exists(file_manager::file_roots_path()));
  p = policy("add_default_allowed_root_cmd", Json::object({{"path", allowed.string() + "//"}}));
  // The path with "//" at the end is the same folder, so the list keeps one entry, stored without
  // the slashes.
  EXPECT_EQ(p.find("default_allowed_roots")->dump(),
            R"([{"path":)" + core::json_quote(allowed.string()) + R"(,"name":"allowed"}])");

  // A folder granted for this run becomes permanent when added as a default root.
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(outside));
  EXPECT_EQ(paths(*policy("get_file_access_policy").find("runtime_allowed_roots")), std::vector<std::string>{outside.string()});
  p = policy("add_default_allowed_root_cmd", Json::object({{"path", outside.string()}}));
  EXPECT_EQ(paths(*p.find("default_allowed_roots")), (std::vector<std::string>{allowed.string(), outside.string()}));
  EXPECT_TRUE(p.find("runtime_allowed_roots")->items().empty());
  // Compares two positions: the first place where the key stands must also be the place where it
  // stands with an empty list. The folder has thus left the stored run-time list too.
  EXPECT_EQ(read(file_manager::file_roots_path()).find("runtime_allowed_roots = []"), read(file_manager::file_roots_path()).find("runtime_allowed_roots"));

  p = policy("add_protected_root_cmd", Json::object({{"path", allowed.string()}}));
  EXPECT_EQ(paths(*p.find("protected_roots")), std::vector<std::string>{allowed.string()});
  EXPECT_EQ(paths(*p.find("default_allowed_roots")).size(), 2u);  // both kept; protection wins when deciding
  EXPECT_EQ(file_manager::check_path_access(allowed / "x")->kind, file_manager::FileAccessDecision::Kind::Denied);
  p = policy("remove_protected_root_cmd", Json::object({{"path", allowed.string()}}));
  EXPECT_TRUE(p.find("protected_roots")->items().empty());
  // Removing an existing folder that is not in the list is a success without effect, unlike a
  // folder that does not exist, which is an error.
  p = policy("remove_default_allowed_root_cmd", Json::object({{"path", guarded.string()}}));  // not listed: unchanged
  EXPECT_EQ(paths(*p.find("default_allowed_roots")).size(), 2u);
  p = policy("remove_default_allowed_root_cmd", Json::object({{"path", outside.string()}}));
  EXPECT_EQ(paths(*p.find("default_allowed_roots")), std::vector<std::string>{allowed.string()});

  p = policy("set_allow_all_directories_cmd", Json::object({{"enabled", true}}));
  EXPECT_TRUE(p.find("allow_all_directories")->as_bool());
  ASSERT_TRUE(file_manager::grant_runtime_allowed_root(outside));
  // A folder can still be granted while all directories are allowed, and it is listed on its own.
  EXPECT_EQ(policy("get_file_access_policy").find("runtime_allowed_roots")->size(), 1u);
  EXPECT_EQ(policy("clear_runtime_allowed_roots_cmd").find("runtime_allowed_roots")->size(), 0u);
  EXPECT_EQ(policy("clear_runtime_allowed_roots_cmd").find("runtime_allowed_roots")->size(), 0u);  // empty is fine

  p = policy("add_protected_root_cmd", Json::object({{"path", "/"}}));
  // The root of the file system may be protected although it may not be an allowed root. It has no
  // last path component, so its name is shown as "/".
  EXPECT_EQ(p.find("protected_roots")->dump(), R"([{"path":"/","name":"/"}])");
}

TEST_F(PolicyCommands, RootsThatHoldTheProgramAreRefusedAndStoredOnesFlagged) {
  // `/`, the home folder and any folder holding the data folder: refused, with the reason.
  for (const fs::path& broad : {fs::path("/"), home, root, root.parent_path()}) {
    // The folder named root holds the test home, so it and its parent also enclose the program's
    // data. Each is refused with the same reason and its own path.
    EXPECT_EQ(invoke(table, "add_default_allowed_root_cmd", Json::object({{"path", broad.string()}})),
              err("添加默认授权目录失败: 不能把根目录、用户主目录或包含程序数据目录的文件夹设为授权目录: " + broad.string()))
        << broad;
  }
  // A folder inside the data folder: its work folder, the plugins, a session's folder.
  const fs::path data = core::data_dir();
  for (const fs::path& inside : {data / "work", data / "work" / "plugins", data / "work" / "workspace" / "s1"}) {
    // The folders are created first, so the refusal is about where they lie and not about a
    // missing directory.
    fs::create_directories(inside);
    EXPECT_EQ(invoke(table, "add_default_allowed_root_cmd", Json::object({{"path", inside.string()}})),
              err("添加默认授权目录失败: 不能把程序数据目录中的文件夹设为授权目录: " + inside.string()))
        << inside;
    // A run-time grant is refused for the same folders, so the rule cannot be passed by approving
    // a call.
    EXPECT_FALSE(file_manager::grant_runtime_allowed_root(inside)) << inside;
  }
  EXPECT_EQ(paths(*policy("get_file_access_policy").find("default_allowed_roots")), std::vector<std::string>{allowed.string()});
  // A folder inside the home is an ordinary root.
  fs::create_directories(home / "projects");
  EXPECT_EQ(paths(*policy("add_default_allowed_root_cmd", Json::object({{"path", (home / "projects").string()}}))
                       .find("default_allowed_roots")),
            (std::vector<std::string>{allowed.string(), (home / "projects").string()}));
  // One stored by an older version stays, flagged as read-only for the sandbox.
  write_roots("default_allowed_roots = [" + core::json_quote(home.string()) + ", " + core::json_quote(allowed.string()) + ", " +
              core::json_quote((data / "work").string()) + "]\n");
  const Json p = policy("get_file_access_policy");
  // Loading keeps the roots that adding would refuse, and in their stored order.
  EXPECT_EQ(paths(*p.find("default_allowed_roots")), (std::vector<std::string>{home.string(), allowed.string(), (data / "work").string()}));
  // The ordinary folder between them is not flagged, so the list names just the roots that break
  // the rule.
  EXPECT_EQ(p.find("sandbox_read_only_roots")->dump(),
            "[" + core::json_quote(home.string()) + "," + core::json_quote((data / "work").string()) + "]");
}

TEST_F(PolicyCommands, Failures) {
  EXPECT_EQ(invoke(table, "add_default_allowed_root_cmd", Json::object({{"path", "   "}})), err("添加默认授权目录失败: 路径不能为空"));
  // A folder that no longer exists is reported before the list is searched, behind words that name
  // the action that failed.
  EXPECT_EQ(invoke(table, "remove_default_allowed_root_cmd", Json::object({{"path", (outside / "gone").string()}})),
            err("移除默认授权目录失败: 目录不存在: " + (outside / "gone").string()));
  write(outside / "file.txt", "x");
  EXPECT_EQ(invoke(table, "add_protected_root_cmd", Json::object({{"path", (outside / "file.txt").string()}})),
            err("添加受保护目录失败: 不是目录: " + (outside / "file.txt").string()));
  // A value of the wrong type fails while the arguments are decoded, so the reply has the
  // "rejected:" form without the action's own words.
  EXPECT_EQ(invoke(table, "remove_protected_root_cmd", Json::object({{"path", 5}})),
            "rejected: invalid args `path` for command `remove_protected_root_cmd`: invalid type: integer `5`, expected a string");
  // An array that is never closed, which cannot be parsed as TOML.
  write_roots("roots = [\n");
  EXPECT_TRUE(invoke(table, "get_file_access_policy", Json::object()).starts_with(R"({"ok":false,"data":null,"error":"读取文件权限失败: 解析目录配置失败 )"));
  // A change has to load the stored settings first, so it fails on the same parse error and stops
  // before it writes.
  EXPECT_TRUE(invoke(table, "set_allow_all_directories_cmd", Json::object({{"enabled", true}})).find("更新全盘授权失败: 解析目录配置失败 ") != std::string::npos);
  EXPECT_EQ(read(file_manager::file_roots_path()), "roots = [\n");  // a broken store is not overwritten
}

// Roots approvals grant are kept in file_roots.toml with their verbs and come back after a
// restart; what asks before it asks after it: a write of the user's configuration, whose approval
// records no root, and a read beside a key, whose folder is the user's own and so is granted for
// that run alone.
class RestartedRoots : public PolicyCommands {
 protected:
  bool asks(std::string_view tool, const Json& args) { return judge(tool, args).asks(); }
  // Runs the gate as for a real call, with the tool's own table entry. The arguments are passed as
  // text, the form in which a model's call arrives.
  agent::ToolVerdict judge(std::string_view tool, const Json& args) {
    // In the mode auto_all a harmless command runs unasked, so the questions seen in these tests
    // come from the paths. Paths below allowed are within the working folder.
    const agent::GateContext in{.approval_mode = "auto_all", .general = general, .turn = turn, .working_dir = allowed};
    return agent::judge_tool_call({tool, args.dump(), agent::find_tool(tool)}, in);
  }
  void approve_once(std::string_view tool, const Json& args) {
    // Requires that the call asks, so a case that no longer needs approval fails here instead of
    // passing unnoticed.
    const agent::ToolVerdict v = judge(tool, args);
    ASSERT_TRUE(v.asks()) << tool << " " << args.dump();
    // The entry is the one the gate prepared, so the roots and their write access are those a real
    // approval would grant, not ones chosen by the test.
    agent::register_pending_approval(turn, "call", v.approval);
    ASSERT_TRUE(agent::approve_pending_tool_call(turn.request_id, "call", true, agent::ApprovalScope::None));
    ASSERT_EQ(agent::take_approval_decision(turn, "call"), ApprovalDecision::Approved);
  }
  // Arguments for a tool that takes just a path; the next helper adds the content a write needs.
  static Json path(const fs::path& p) { return Json::object({{"path", p.string()}}); }
  static Json writing(const fs::path& p) { return Json::object({{"path", p.string()}, {"content", "x\n"}}); }

  const settings::GeneralConfig general;
  TurnKey turn{"restarted-roots", agent::next_turn_generation()};
};

TEST_F(RestartedRoots, ApprovedRootsComeBackWithTheirVerbsAndWhatAskedStillAsks) {
  // One folder is to be approved for reading and one for writing, so that the two kinds of access
  // can be told apart after the restart.
  const fs::path docs = outside / "docs", out = outside / "out";
  write(docs / "a.txt", "a\n");
  fs::create_directories(out);
  // An ordinary file in a folder where keys are kept, so reading it asks because of its
  // neighbours.
  write(home / ".ssh" / "known_hosts", "host\n");
  const fs::path desktop = home / ".config" / "autostart" / "x.desktop";
  fs::create_directories(desktop.parent_path());
  const struct {
    const char* what;
    const char* tool;
    Json args;
    // Whether the call asks after the approvals in the same run, and whether it asks after the
    // restart. The last row is the one where they differ.
    bool asks_in_the_run, asks_after;
  } calls[] = {
      {"a read of the folder read", "read_file", path(docs / "a.txt"), false, false},
      {"a write of the folder read", "write_file", writing(docs / "b.txt"), true, true},
      {"a write of the folder written", "write_file", writing(out / "c.txt"), false, false},
      {"a write of the configuration", "write_file", writing(desktop), true, true},
      {"a read beside a key", "read_file", path(home / ".ssh" / "known_hosts"), false, true},
  };
  // Row 1 is left out on purpose: nobody approves writing to docs, so it must go on asking
  // although docs may be read. Row 3 is approved and asks again, since that approval leaves no
  // root behind.
  for (const int i : {0, 2, 3, 4}) approve_once(calls[i].tool, calls[i].args);
  for (const auto& c : calls) EXPECT_EQ(asks(c.tool, c.args), c.asks_in_the_run) << c.what << ", in the run";
  const std::string stored = read(file_manager::file_roots_path());
  // Both folders are in the list of allowed roots, in the order of approval. A list of two is
  // written over several lines, the single writable root below on one.
  EXPECT_NE(stored.find("runtime_allowed_roots = [\n    " + core::json_quote(docs.string()) + ",\n    " + core::json_quote(out.string()) + ",\n]"),
            std::string::npos)
      << stored;
  EXPECT_NE(stored.find("runtime_writable_roots = [" + core::json_quote(out.string()) + "]"), std::string::npos) << stored;
  EXPECT_EQ(stored.find(home.string()), std::string::npos) << "nothing of the home's configuration or secrets: " << stored;

  // A new start of the program, and a new turn.
  file_manager::forget_runtime_roots_of_run();
  // Drops what the old turn still holds, so that a call which passes below does so because of the
  // stored roots.
  agent::cancel_request_approvals(turn);
  turn = TurnKey{"restarted-roots", agent::next_turn_generation()};
  // The read of docs and the write to out pass without a new approval, so both the folders and
  // their access were read back from the file.
  for (const auto& c : calls) EXPECT_EQ(asks(c.tool, c.args), c.asks_after) << c.what << ", after the restart";
  EXPECT_EQ(paths(*policy("get_file_access_policy").find("runtime_allowed_roots")),
            (std::vector<std::string>{docs.string(), out.string()}));

  // A kept root added as a default one leaves the run-time list; clearing empties the file's.
  Json p = policy("add_default_allowed_root_cmd", Json::object({{"path", out.string()}}));
  EXPECT_EQ(paths(*p.find("runtime_allowed_roots")), std::vector<std::string>{docs.string()});
  // The folder out was the sole writable run-time root. With it gone the key is absent from the
  // file rather than written as an empty list.
  EXPECT_EQ(read(file_manager::file_roots_path()).find("runtime_writable_roots"), std::string::npos);
  EXPECT_TRUE(policy("clear_runtime_allowed_roots_cmd").find("runtime_allowed_roots")->items().empty());
  // Forgets what the run remembers once more, so the next answer depends on the file and shows
  // that clearing reached it.
  file_manager::forget_runtime_roots_of_run();
  EXPECT_TRUE(asks(calls[0].tool, calls[0].args));
  EXPECT_EQ(read(file_manager::file_roots_path()).find(docs.string()), std::string::npos);
}

}  // namespace
