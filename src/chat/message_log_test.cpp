/*
 * Drives the session log through its two entry points, append_session_message_log and
 * append_user_message_line, then reads back the session's files and its store entry to check what
 * landed. The entries here set neither start nor left_syncs, so a turn's start and end run one
 * after the other on the test's thread and the end makes its syncs before returning. That is why
 * files can be read straight after a call. A split turn must append the question first and then
 * set user_logged, or the end would write the question again.
 */
#include "chat/message_log.hpp"

#include <gtest/gtest.h>

#include "chat/task_state.hpp"
#include "chat/test_support.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"

#include <filesystem>

namespace chat {
namespace {

using testing::slurp;
using testing::TempHome;
namespace fs = std::filesystem;

class MessageLog : public TempHome {
 protected:
  // The piece after the log's final newline is empty and is dropped, so the size equals the number
  // of lines written.
  std::vector<std::string> lines(const std::string& id) {
    auto all = core::split(slurp(session_path(id) / "messages.jsonl"), "\n");
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }
};

// The usage keys reach only the assistant's line, and keys come out in alphabetical order whatever
// order they were added in.
TEST_F(MessageLog, FirstExchangeCreatesTheSessionAndLaterOnesCount) {
  fix_clock("2026-01-02T03:04:05Z");
  MessageLogEntry e{"s1", std::string(60, 'u'), "答复", "/proj", std::nullopt, std::nullopt, true};
  e.extra = usage_line_keys(std::nullopt, 12, 3, std::string("m-1"));
  auto r = append_session_message_log(e);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "s1");
  auto l = lines("s1");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], R"({"content":")" + std::string(60, 'u') + R"(","role":"user","timestamp":"2026-01-02T03:04:05+00:00"})");
  EXPECT_EQ(l[1], R"({"content":"答复","model":"m-1","role":"assistant","timestamp":"2026-01-02T03:04:05+00:00",)"
                  R"("usage_completion_tokens":3,"usage_prompt_tokens":12})");
  auto s = session::find_session_entry("s1");
  ASSERT_TRUE(s);
  // A new record has count 0, so the count is taken from the log after both lines were appended.
  EXPECT_EQ(s->message_count, 2u);
  // Both times come from the single timestamp taken for the whole append.
  EXPECT_EQ(s->created_at, s->updated_at);
  // The 60-character question is cut to 48 characters before the dots are added.
  EXPECT_EQ(s->title, std::string(48, 'u') + "...");
  EXPECT_EQ(s->project_path, "/proj");
  EXPECT_EQ(s->state, session::SessionStatus::Completed);

  // A known count goes up by two without reading the log.
  s->message_count = 10;
  // Ten disagrees with the two lines in the log on purpose: a recount after the next exchange
  // would give 4, adding to the known count gives 12.
  ASSERT_TRUE(session::write_session_state(*s));
  e.user_text = "second";
  ASSERT_TRUE(append_session_message_log(e));
  s = session::find_session_entry("s1");
  EXPECT_EQ(s->message_count, 12u);
  EXPECT_EQ(s->title, std::string(48, 'u') + "...") << "a title is kept";
}

TEST_F(MessageLog, SourceKeysMarkRelayedSessionsAndKeepTheirOwnSource) {
  ChatSourceContext src{"dingtalk_remote", "  ", "dingtalk", "c1", std::nullopt, std::nullopt, std::nullopt};
  // The "source" key collides with the context's own. The extra keys are added by emplace, which
  // leaves an existing key alone, so "fake" is dropped and only "note" gets in.
  LineKeys extra{{"source", core::Json("fake")}, {"note", core::Json(1)}};
  ASSERT_TRUE(append_session_message_log({"s2", "hi", "yo", std::nullopt, src, extra, false}));
  auto l = lines("s2");
  ASSERT_EQ(l.size(), 2u);
  // The blank label leaves no key, and the extra keys stay off the user's line. The clock is not
  // fixed here, so the expected timestamp is read from the record, which shares it with the line.
  EXPECT_EQ(l[0], R"({"content":"hi","role":"user","source":"dingtalk_remote","source_chat_id":"c1",)"
                  R"("source_direction":"incoming","source_platform":"dingtalk","timestamp":")" +
                      *session::find_session_entry("s2")->updated_at + R"("})");
  EXPECT_NE(l[1].find(R"("note":1)"), std::string::npos);
  EXPECT_NE(l[1].find(R"("source":"dingtalk_remote")"), std::string::npos);
  EXPECT_NE(l[1].find(R"("source_direction":"outgoing")"), std::string::npos);
  auto s = session::find_session_entry("s2");
  EXPECT_TRUE(s->read_only);
  EXPECT_FALSE(s->source_label);
  EXPECT_EQ(s->state, session::SessionStatus::Active) << "not finished";

  // This source lacks the "_remote" ending. Appending only ever sets read_only and never clears
  // it, so the flag from the first exchange must survive.
  src.source = "heartbeat";
  ASSERT_TRUE(append_session_message_log({"s2", "again", "ok", std::nullopt, src, std::nullopt, false}));
  EXPECT_TRUE(session::find_session_entry("s2")->read_only) << "read-only stays";
  EXPECT_FALSE(append_session_message_log({"bad id", "a", "b", std::nullopt, std::nullopt, std::nullopt, true}));
}

TEST_F(MessageLog, PlanStepsOfTheReplyReachTheTaskRecord) {
  ASSERT_TRUE(start_agent_task_state("s3", "整理  下载\n文件夹", std::string("/proj")));
  auto task = session::load_task_runtime("s3");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "整理 下载 文件夹");
  EXPECT_EQ(task->status, session::TaskStatus::Running);
  // The entry carries no task change, so the record updated with the plan is the one
  // start_agent_task_state stored; without one, a plan in the reply would create none.
  ASSERT_TRUE(append_session_message_log({"s3", "u", "- [x] 看目录\n- [ ] 移动文件", std::nullopt, std::nullopt,
                                          std::nullopt, true}));
  EXPECT_EQ(session::find_session_entry("s3")->steps, 2u);
  task = session::load_task_runtime("s3");
  ASSERT_EQ(task->steps.size(), 2u);
  EXPECT_EQ(task->steps[0].label, "看目录");
  EXPECT_TRUE(task->steps[0].done);

  ASSERT_TRUE(mark_task_paused("s3"));
  task = session::load_task_runtime("s3");
  EXPECT_EQ(task->status, session::TaskStatus::Paused);
  EXPECT_EQ(task->steps.back().label, "任务已停止：用户手动停止执行");
  EXPECT_EQ(session::find_session_entry("s3")->state, session::SessionStatus::Paused);
  ASSERT_TRUE(mark_task_failed("s3", "达到工具调用上限"));
  EXPECT_EQ(session::load_task_runtime("s3")->steps.back().label, "执行失败：达到工具调用上限");
  EXPECT_EQ(session::find_session_entry("s3")->state, session::SessionStatus::Crashed);
}

// A task change written with the lines leaves state.json and task.json as the change written on
// its own and then the lines would: one write of each instead of two.
TEST_F(MessageLog, ATaskChangeWithTheLinesLeavesWhatTheSeparateWritesLeave) {
  // Both sessions of a pair are written at different moments, so their timestamps match only under
  // a fixed clock.
  fix_clock();
  const std::string reply = "- [x] 看目录\n- [ ] 移动文件";
  const TaskChange changes[] = {{TaskChange::Kind::Start, "整理  下载\n文件夹", std::string("/proj")},
                                {TaskChange::Kind::Complete, reply, std::nullopt},
                                {TaskChange::Kind::Complete, "没有计划的回答", std::nullopt},
                                {TaskChange::Kind::Fail, "达到工具调用上限", std::nullopt},
                                {TaskChange::Kind::Pause, {}, std::nullopt}};
  int n = 0;
  for (const auto& change : changes) {
    SCOPED_TRACE(n);
    // The increment falls between the two names, so the first pass compares apart0 with together1.
    const std::string apart = "apart" + std::to_string(n), together = "together" + std::to_string(++n);
    for (const auto& id : {apart, together}) {
      session::SessionInfo s;
      s.id = id;
      s.title = "分叉: 旧标题";
      s.parent_session_id = "parent";
      // A count above zero is added to rather than recounted: 4 becomes 5 for a start and 6 for a
      // full exchange.
      s.message_count = 4;
      ASSERT_TRUE(session::write_session_state(s));
      if (change.kind != TaskChange::Kind::Start) {
        ASSERT_TRUE(start_agent_task_state(id, "旧任务", std::string("/old")));
      }
    }
    const bool start = change.kind == TaskChange::Kind::Start;
    MessageLogEntry e{apart, "整理文件", start ? "" : reply, "/proj", std::nullopt, std::nullopt,
                      change.kind == TaskChange::Kind::Complete};
    // The change goes first, since the combined write also applies it to the record before
    // counting the lines in.
    ASSERT_TRUE(write_task_change(apart, change));
    ASSERT_TRUE(start ? append_user_message_line(e) : append_session_message_log(e));

    // Begins as a failure so that the success checked below can only have been stored by the
    // append.
    core::Status task_written = core::fail("not set");
    e.session_id = together;
    e.task = change;
    e.task_written = &task_written;
    ASSERT_TRUE(start ? append_user_message_line(e) : append_session_message_log(e));
    EXPECT_TRUE(task_written);

    std::string state_apart = slurp(session_path(apart) / "state.json");
    // The search resumes after the inserted name, so replaced text is not scanned again. Only the
    // id may differ between the two states.
    for (auto at = state_apart.find(apart); at != std::string::npos; at = state_apart.find(apart, at + together.size())) {
      state_apart.replace(at, apart.size(), together);
    }
    EXPECT_EQ(slurp(session_path(together) / "state.json"), state_apart);
    EXPECT_EQ(slurp(session_path(together) / "task.json"), slurp(session_path(apart) / "task.json"));
    EXPECT_EQ(lines(together), lines(apart));
  }
}

// The task's failure is the caller's to log; the lines and the state are written all the same.
TEST_F(MessageLog, ATaskThatCannotBeSavedLeavesTheLogWritten) {
  // Creates the session's folder, without which an end that has user_logged set is refused.
  ASSERT_TRUE(append_user_message_line({"s4", "u", "", std::nullopt, std::nullopt, std::nullopt, false}));
  fs::create_directories(session_path("s4") / "task.json");  // a folder where the file goes
  core::Status task_written;
  MessageLogEntry e{"s4", "u", "答", std::nullopt, std::nullopt, std::nullopt, true};
  e.user_logged = true;
  e.task = TaskChange{TaskChange::Kind::Complete, "答", std::nullopt};
  e.task_written = &task_written;
  // The append's result follows the state's write alone; the task's failure goes to task_written,
  // which started out as success.
  ASSERT_TRUE(append_session_message_log(e));
  EXPECT_FALSE(task_written);
  EXPECT_EQ(lines("s4").size(), 2u);
  EXPECT_EQ(session::find_session_entry("s4")->state, session::SessionStatus::Completed);
}

// A session whose log grows long through its turns has the count of its messages kept beside
// the log, up to the log's end, whichever way the turn writes its lines (both at its end, or the
// question at its start and the answer at its end).
TEST_F(MessageLog, TheTurnsOfALongSessionKeepTheCountBesideItsLog) {
  // Five questions of 300000 bytes make about 1.5 MB, past the 1048576 bytes checked below.
  const std::string question(300000, 'q');
  for (int turn = 0; turn < 5; ++turn) {
    MessageLogEntry e{"s5", question, "答", std::nullopt, std::nullopt, std::nullopt, true};
    // Turns 1 and 3 write the question at the start; turns 0, 2 and 4 write both lines at the end.
    if (turn % 2) {
      ASSERT_TRUE(append_user_message_line(e));
      e.user_logged = true;
    }
    ASSERT_TRUE(append_session_message_log(e));
  }
  const fs::path log = session_path("s5") / "messages.jsonl";
  ASSERT_GT(fs::file_size(log), 1u << 20);
  auto count = core::parse_json(core::trim(slurp(session_path("s5") / ".messages.jsonl.count")));
  ASSERT_TRUE(count && count->is_object());
  // The stored end is a byte offset equal to the log's size, so the count covers the last line
  // too: five turns of two lines make 10.
  EXPECT_EQ(count->find("end")->as_uint(), fs::file_size(log));
  EXPECT_EQ(count->find("messages")->as_uint(), 10u);
}

}  // namespace
}  // namespace chat
