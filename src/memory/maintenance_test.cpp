#include "memory/maintenance.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <deque>
#include <vector>

#include "character/memory_files.hpp"
#include "core/json.hpp"
#include "memory/test_support.hpp"
#include "session/session.hpp"
#include "settings/credentials.hpp"
#include "settings/providers.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/scoped_install.hpp"
#include "testing/wait.hpp"
#include "memory/commands.hpp"

namespace memory {
namespace {

using std::chrono::seconds;
using zv_testing::read_file;
using zv_testing::write_file;
namespace fs = std::filesystem;

class Maintenance : public testing::MemoryHome {
 protected:
  void SetUp() override {
    MemoryHome::SetUp();
    use_scheduler([this](MaintenanceJob job) { jobs_.push_back(std::move(job)); });
  }
  // What was installed before the test comes back when the fixture ends, whatever the test changed.
  zv_testing::ScopedInstall<MaintenanceEnv> env_scope_{maintenance_env, install_maintenance_env, [](MaintenanceEnv&) {}};
  // The installed environment with `change` made to it, until the fixture ends.
  static void change_env(const std::function<void(MaintenanceEnv&)>& change) {
    MaintenanceEnv env = *maintenance_env();
    change(env);
    install_maintenance_env(std::move(env));
  }
  static void use_scheduler(std::function<void(MaintenanceJob)> schedule) {
    change_env([&](MaintenanceEnv& env) { env.schedule = std::move(schedule); });
  }
  fs::path make_session(const std::string& id) {
    const auto dir = session::session_dir(id);
    fs::create_directories(dir);
    return dir;
  }
  void advance(seconds s) { clock().advance(s); }

  std::vector<MaintenanceJob> jobs_;
};

MaintenanceRequest turn(std::string session_id, std::string user, std::string reply) {
  return MaintenanceRequest{"chat", std::move(session_id), std::move(user), std::move(reply), std::nullopt, std::nullopt};
}

// A queue whose passes are recorded and answered from a script; started jobs run when the test
// says so (held) or at once (inline).
struct ScriptedQueue {
  explicit ScriptedQueue(bool hold, std::size_t kept = 32) {
    MaintenanceQueueOptions o;
    o.kept = kept;
    o.wake = [this] { ++wakes; };
    if (hold) o.run = [this](std::function<void()> f) { held.push_back(std::move(f)); };
    o.pass = [this](const MaintenancePassInput& in) -> core::Status {
      seen.push_back(in);
      if (answers.empty()) return {};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    queue = std::make_unique<MaintenanceQueue>(std::move(o));
  }
  void finish_one() {
    auto f = std::move(held.front());
    held.pop_front();
    f();
  }
  std::unique_ptr<MaintenanceQueue> queue;
  std::deque<std::function<void()>> held;
  std::vector<MaintenancePassInput> seen;
  std::deque<core::Status> answers;
  int wakes = 0;
};

TEST_F(Maintenance, MarkerHoldsTheTurnAndTheJobItsStamp) {
  fix_clock("2026-01-02T03:04:05.123456789Z");
  const auto dir = make_session("s1");
  std::string long_user;
  for (int i = 0; i < 1500; ++i) long_user += "问";
  schedule_memory_maintenance(turn("s1", long_user, "好的 \"已记住\"\n"));
  std::string cut;
  for (int i = 0; i < 1200; ++i) cut += "问";
  EXPECT_EQ(read_file(dir / ".pending_maintenance"),
            "{\"assistant_reply\":\"好的 \\\"已记住\\\"\\n\",\"character_id\":\"\",\"mode\":\"chat\",\"session_id\":\"s1\","
            "\"user_content\":\"" + cut + "\",\"workspace_id\":\"\",\"written_at\":\"2026-01-02T03:04:05.123456789+00:00\"}");
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].user_content, long_user);  // the job keeps the whole text
  EXPECT_EQ(jobs_[0].marker_written_at, "2026-01-02T03:04:05.123456789+00:00");
  EXPECT_EQ(jobs_[0].scheduled_at, clock().steady());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary file left

  // Blank texts schedule nothing and leave the marker; ids that are no session write none.
  for (const auto& t : {turn("s1", "问", "  \n"), turn("s1", "\u3000", "答")}) schedule_memory_maintenance(t);
  schedule_memory_maintenance(turn("../../escape", "问题", "回答"));
  EXPECT_FALSE(fs::exists(data() / "work" / "escape"));
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[1].marker_written_at, "");
}

TEST_F(Maintenance, LatestTurnRunsAfterTheQuietTime) {
  ScriptedQueue q(false);
  use_scheduler([&](MaintenanceJob job) { q.queue->schedule(std::move(job)); });
  make_session("s1");
  for (int i = 0; i < 3; ++i) {
    schedule_memory_maintenance(turn("s1", "第" + std::to_string(i) + "轮问题", "回答"));
    q.queue->poll();
    advance(seconds(100));
  }
  // The last turn came at 200 s: nothing before 500 s.
  advance(seconds(199));
  q.queue->poll();
  EXPECT_TRUE(q.seen.empty());
  advance(seconds(1));
  q.queue->poll();
  ASSERT_EQ(q.seen.size(), 1u);
  EXPECT_EQ(q.seen[0].user_text, "第2轮问题");
  EXPECT_FALSE(fs::exists(pending_maintenance_marker_path("s1")));  // removed after success
  q.queue->poll();
  EXPECT_EQ(q.seen.size(), 1u);
  EXPECT_EQ(q.queue->waiting(), 0u);
}

TEST_F(Maintenance, BusySessionsAndSlotsKeepJobsQueued) {
  ScriptedQueue q(true);
  for (int i = 0; i < 6; ++i) {
    MaintenanceJob j;
    j.session_id = "s" + std::to_string(i);
    j.user_content = "问";
    j.assistant_reply = "答";
    j.scheduled_at = clock().steady();
    j.resumed = true;
    q.queue->schedule(j);
  }
  q.queue->poll();
  EXPECT_EQ(q.queue->running(), 4u);
  EXPECT_EQ(q.queue->waiting(), 2u);
  // A new turn of a running session waits for that pass to end, however long.
  MaintenanceJob again;
  again.session_id = "s0";
  again.user_content = "新问题";
  again.assistant_reply = "答";
  again.scheduled_at = clock().steady();
  q.queue->schedule(again);
  advance(seconds(301));
  q.queue->poll();
  EXPECT_EQ(q.queue->running(), 4u);
  EXPECT_EQ(q.queue->waiting(), 3u);
  q.finish_one();  // s0's pass ends: one slot free, and the queue asks for a poll at once
  EXPECT_EQ(q.wakes, 1);
  q.queue->poll();
  EXPECT_EQ(q.queue->running(), 4u);
  while (!q.held.empty()) {
    q.finish_one();
    q.queue->poll();
  }
  EXPECT_EQ(q.seen.size(), 7u);  // every job ran: none was dropped
  EXPECT_EQ(std::count_if(q.seen.begin(), q.seen.end(), [](const auto& s) { return s.user_text == "新问题"; }), 1);
}

TEST_F(Maintenance, TransientFailuresAreRetriedWithBackOff) {
  zv_testing::LogCapture logs;
  ScriptedQueue q(false);
  use_scheduler([&](MaintenanceJob job) { q.queue->schedule(std::move(job)); });
  make_session("s1");
  q.answers = {core::fail("HTTP 429: slow down"), core::fail("HTTP 429: slow down"), core::fail("HTTP 429: slow down")};
  schedule_memory_maintenance(turn("s1", "问题", "回答"));
  for (int i = 0; i < 10; ++i) {
    advance(seconds(300));
    q.queue->poll();
  }
  EXPECT_EQ(q.seen.size(), 4u);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.message == "后台记忆维护可重试错误") warnings.push_back(r.fields);
  ASSERT_EQ(warnings.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(warnings[i].find("\"attempt\":" + std::to_string(i + 1)), std::string::npos) << warnings[i];
    // The whole seconds of the back-off: its base, plus less than a quarter of it.
    const auto fields = core::parse_json(warnings[i]);
    ASSERT_TRUE(fields);
    const auto secs = fields->find("delay_secs")->as_int();
    EXPECT_GE(secs, 5 << i) << warnings[i];
    EXPECT_LT(secs * 4, (5 << i) * 5) << warnings[i];
  }
  EXPECT_FALSE(fs::exists(pending_maintenance_marker_path("s1")));

  // Five time-outs: four warnings, one error, the marker kept. A failure that is not transient
  // is not retried.
  q.seen.clear();
  for (int i = 0; i < 6; ++i) q.answers.push_back(core::fail("request timeout"));
  schedule_memory_maintenance(turn("s1", "问题", "回答"));
  for (int i = 0; i < 10; ++i) {
    advance(seconds(300));
    q.queue->poll();
  }
  EXPECT_EQ(q.seen.size(), 5u);
  EXPECT_EQ(logs.count(core::log::Level::Warn, "后台记忆维护可重试错误"), 7u);
  EXPECT_EQ(logs.count(core::log::Level::Error, "后台记忆维护失败"), 1u);
  EXPECT_TRUE(fs::exists(pending_maintenance_marker_path("s1")));

  q.seen.clear();
  q.answers = {core::fail("后台记忆维护返回内容无法解析为 JSON")};
  schedule_memory_maintenance(turn("s1", "问题", "回答"));
  for (int i = 0; i < 3; ++i) {
    advance(seconds(300));
    q.queue->poll();
  }
  EXPECT_EQ(q.seen.size(), 1u);
}

TEST_F(Maintenance, AnOlderPassLeavesANewerTurnsMarker) {
  ScriptedQueue q(true);
  use_scheduler([&](MaintenanceJob job) { q.queue->schedule(std::move(job)); });
  const auto marker = make_session("s1") / ".pending_maintenance";
  schedule_memory_maintenance(turn("s1", "旧问题", "旧回答"));
  advance(seconds(300));
  q.queue->poll();
  ASSERT_EQ(q.held.size(), 1u);
  advance(seconds(1));
  schedule_memory_maintenance(turn("s1", "新问题", "新回答"));
  const std::string newer = read_file(marker);
  q.finish_one();  // the older pass succeeds
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_file(marker), newer);
  advance(seconds(300));
  q.queue->poll();
  q.finish_one();
  EXPECT_FALSE(fs::exists(marker));
}

// A marker that cannot be used (torn, not UTF-8, or naming another session) is skipped and left
// as it is, and said once in the run's log however often the markers are looked at.
TEST_F(Maintenance, MarkersAtStartUpAreResumedOrSkippedAndKept) {
  zv_testing::LogCapture logs;
  const auto good = make_session("good");
  write_file(good / ".pending_maintenance",
             R"({"assistant_reply":"答","character_id":"","mode":"agent","session_id":"good","user_content":"问",)"
             R"("workspace_id":"/w","written_at":"2026-03-10T00:00:00+00:00"})");
  const auto bare = make_session("bare");
  write_file(bare / ".pending_maintenance", "42");
  ASSERT_TRUE(session::append_message_line(bare / "messages.jsonl", "user", "日志里的问题", "t1"));
  ASSERT_TRUE(session::append_message_line(bare / "messages.jsonl", "assistant", "日志里的回答", "t2"));
  const struct {
    std::string id, bytes;
  } unusable[] = {
      {"torn", R"({"assistant_reply":"答","charac)"},
      {"latin1", "{\"user_content\":\"\xe9t\xe9\",\"assistant_reply\":\"a\"}"},
      {"other", R"({"session_id":"good","user_content":"问","assistant_reply":"答"})"},
  };
  for (const auto& u : unusable) write_file(make_session(u.id) / ".pending_maintenance", u.bytes);
  fs::create_directories(session::sessions_dir() / "not a session");
  write_file(session::sessions_dir() / "not a session" / ".pending_maintenance", "{}");

  ScriptedQueue q(false);
  EXPECT_EQ(resume_pending_maintenance(*q.queue), 2u);
  EXPECT_EQ(logs.count(core::log::Level::Info, "发现未完成的记忆维护任务，开始补偿执行"), 1u);
  EXPECT_EQ(logs.count(core::log::Level::Warn, "记忆维护标记无法使用，已跳过"), std::size(unusable));
  for (const auto& u : unusable) {
    const auto dir = session::session_dir(u.id);
    EXPECT_EQ(read_file(dir / ".pending_maintenance"), u.bytes) << u.id;
    std::size_t entries = 0;
    for (const auto& f : fs::directory_iterator(dir)) entries += f.path().filename() != ".pending_maintenance";
    EXPECT_EQ(entries, 0u) << u.id << ": nothing put beside it";
  }
  q.queue->poll();  // resumed jobs need no quiet time
  ASSERT_EQ(q.seen.size(), 2u);
  std::map<std::string, MaintenancePassInput> by;
  for (const auto& s : q.seen) by[s.session_id] = s;
  EXPECT_EQ(by["good"].mode, "agent");
  EXPECT_EQ(by["good"].user_text, "问");
  EXPECT_EQ(by["good"].character_id, std::nullopt);
  EXPECT_EQ(by["bare"].mode, "chat");
  EXPECT_EQ(by["bare"].user_text, "日志里的问题");  // blank marker texts come from the log
  EXPECT_EQ(by["bare"].assistant_text, "日志里的回答");
  EXPECT_FALSE(fs::exists(good / ".pending_maintenance"));
  EXPECT_FALSE(fs::exists(bare / ".pending_maintenance"));
  // Looked at again: the kept ones are skipped once more, and not said again.
  EXPECT_EQ(resume_pending_maintenance(*q.queue), 0u);
  EXPECT_EQ(read_pending_markers().size(), 0u);
  EXPECT_EQ(logs.count(core::log::Level::Warn, "记忆维护标记无法使用，已跳过"), std::size(unusable));
  for (const auto& u : unusable) EXPECT_TRUE(fs::exists(session::session_dir(u.id) / ".pending_maintenance")) << u.id;
}

// Past the jobs kept in memory, a new session's turn waits in its marker alone: once the quiet
// time of the last such turn passed, the markers are looked at and their jobs run on what the
// markers hold then (a marker gone leaves nothing to run).
TEST_F(Maintenance, TurnsPastTheKeptJobsWaitInTheirMarkers) {
  ScriptedQueue q(true, 2);
  use_scheduler([&](MaintenanceJob job) { q.queue->schedule(std::move(job)); });
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s" + std::to_string(i);
    make_session(id);
    MaintenanceRequest r = turn(id, "问题" + std::to_string(i), "回答" + std::to_string(i));
    r.character_id = "role-" + std::to_string(i);
    r.mode = "agent";
    schedule_memory_maintenance(r);
  }
  EXPECT_EQ(q.queue->waiting(), 2u);
  // s2's marker says otherwise now: its job is what the marker holds. s4's marker is gone.
  const auto m2 = pending_maintenance_marker_path("s2");
  std::string text = read_file(m2);
  text.replace(text.find("问题2"), std::string("问题2").size(), "标记里的问题");
  write_file(m2, text);
  fs::remove(pending_maintenance_marker_path("s4"));

  advance(seconds(299));
  q.queue->poll();
  EXPECT_TRUE(q.seen.empty());
  advance(seconds(1));
  q.queue->poll();  // the kept jobs start, and the markers of the others are looked at
  EXPECT_EQ(q.held.size(), 2u);
  EXPECT_EQ(q.queue->waiting(), 2u);
  for (int round = 0; round < 3; ++round) {
    while (!q.held.empty()) q.finish_one();
    q.queue->poll();
  }
  std::map<std::string, MaintenancePassInput> by;
  for (const auto& s : q.seen) by[s.session_id] = s;
  ASSERT_EQ(by.size(), 4u);
  ASSERT_EQ(q.seen.size(), 4u);  // none twice
  for (const char* id : {"s0", "s1", "s2", "s3"}) {
    ASSERT_TRUE(by.count(id)) << id;
    EXPECT_EQ(by[id].mode, "agent") << id;
    EXPECT_EQ(by[id].character_id, "role-" + std::string(id).substr(1)) << id;
    EXPECT_EQ(by[id].assistant_text, "回答" + std::string(id).substr(1)) << id;
    EXPECT_FALSE(fs::exists(pending_maintenance_marker_path(id))) << id;
  }
  EXPECT_EQ(by["s3"].user_text, "问题3");
  EXPECT_EQ(by["s2"].user_text, "标记里的问题");
  EXPECT_EQ(q.queue->waiting(), 0u);
  q.queue->poll();
  EXPECT_EQ(q.seen.size(), 4u);
}

// A model that always fails costs each marker one pass in a run: five tries where the failure is
// transient, one where it is not, and a marker whose pass gave up stays for the next start
// without being picked up again, whether its job came from a turn, a marker left past the kept
// jobs or the markers found at start.
TEST_F(Maintenance, AMarkerWhosePassGaveUpWaitsForTheNextStart) {
  struct Case {
    const char* error;
    std::size_t tries;
  };
  for (const Case& c : {Case{"后台记忆维护返回内容无法解析为 JSON", 1}, Case{"后台记忆维护模型调用失败: API 返回错误 (401)", 1},
                        Case{"后台记忆维护模型调用失败: API 返回错误 (500)", 5}}) {
    SCOPED_TRACE(c.error);
    std::map<std::string, std::size_t> calls;
    auto make_queue = [&] {
      MaintenanceQueueOptions o;
      o.kept = 2;
      o.pass = [&](const MaintenancePassInput& in) -> core::Status {
        ++calls[in.session_id];
        return core::fail(c.error);
      };
      return std::make_unique<MaintenanceQueue>(std::move(o));
    };
    // Runs the queue until nothing is left to run, past every back-off.
    auto drain = [&](MaintenanceQueue& q) {
      for (int i = 0; i < 40; ++i) {
        advance(seconds(300));
        q.poll();
      }
      EXPECT_EQ(q.waiting(), 0u);
    };
    auto queue = make_queue();
    use_scheduler([&](MaintenanceJob job) { queue->schedule(std::move(job)); });
    // A marker found at start, then turns on six sessions: two kept in memory, four left to their markers.
    make_session("found");
    schedule_memory_maintenance(turn("found", "早先的问题", "早先的回答"));
    queue = make_queue();
    EXPECT_EQ(resume_pending_maintenance(*queue), 1u);
    for (int i = 0; i < 6; ++i) {
      make_session("s" + std::to_string(i));
      schedule_memory_maintenance(turn("s" + std::to_string(i), "问题", "回答"));
    }
    drain(*queue);
    ASSERT_EQ(calls.size(), 7u);
    for (const auto& [id, n] : calls) {
      EXPECT_EQ(n, c.tries) << id;
      EXPECT_TRUE(fs::exists(pending_maintenance_marker_path(id))) << id;
    }
    // A newer turn's marker is taken up again in the same run.
    schedule_memory_maintenance(turn("s5", "新问题", "新回答"));
    drain(*queue);
    EXPECT_EQ(calls["s5"], 2 * c.tries);
    // A start resumes four kept markers, the least recently tried first (here as the markers'
    // times say, a minute apart): the next start the other three, and then the one of those four
    // that gave up first (their passes ran in the order of their sessions). Every marker stays.
    const std::vector<std::string> ids = {"s3", "found", "s0", "s5", "s1", "s4", "s2"};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600 + static_cast<time_t>(60 * i), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, pending_maintenance_marker_path(ids[i]).c_str(), times, 0), 0);
    }
    auto before = calls;
    auto tried_at_start = [&](std::size_t resumed) {
      queue = make_queue();
      EXPECT_EQ(resume_pending_maintenance(*queue), resumed);
      drain(*queue);
      std::vector<std::string> tried;
      for (const auto& id : ids) {
        if (calls[id] == before[id]) continue;
        EXPECT_EQ(calls[id], before[id] + c.tries) << id;
        tried.push_back(id);
      }
      before = calls;
      return tried;
    };
    EXPECT_EQ(tried_at_start(4), (std::vector<std::string>{"s3", "found", "s0", "s5"}));
    EXPECT_EQ(tried_at_start(4), (std::vector<std::string>{"found", "s1", "s4", "s2"}));
    for (const auto& id : ids) EXPECT_TRUE(fs::exists(pending_maintenance_marker_path(id))) << id;
    fs::remove_all(session::sessions_dir());
  }
}

TEST_F(Maintenance, ClearedMemoryLeavesNoPendingPass) {
  ScriptedQueue q(false);
  const auto a = make_session("a");
  const auto b = make_session("b");
  use_scheduler([&](MaintenanceJob job) { q.queue->schedule(std::move(job)); });
  schedule_memory_maintenance(turn("a", "问题", "回答"));
  schedule_memory_maintenance(turn("b", "问题", "回答"));
  ASSERT_EQ(q.queue->waiting(), 2u);
  q.queue->clear();
  forget_pending_maintenance();
  EXPECT_FALSE(fs::exists(a / ".pending_maintenance"));
  EXPECT_FALSE(fs::exists(b / ".pending_maintenance"));
  advance(seconds(400));
  q.queue->poll();
  EXPECT_TRUE(q.seen.empty());
}

TEST(MaintenanceDialogue, LastUserAndAssistantText) {
  using E = RecentDialogueEntry;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(last_user_and_assistant_text({E{"user", "a"}, E{"assistant", "b"}, E{"user", "c"}}), (P{"a", "b"}));
  EXPECT_EQ(last_user_and_assistant_text({E{"user", "a"}, E{"assistant", "d"}, E{"assistant", ""}}), (P{"a", "d"}));
  EXPECT_EQ(last_user_and_assistant_text({E{"assistant", ""}}), (P{"", ""}));
  EXPECT_EQ(last_user_and_assistant_text({E{"User", "a"}, E{"assistant", "d"}}), (P{"", "d"}));
}

// ---- the pass --------------------------------------------------------------------------------

class Pass : public Maintenance {
 protected:
  // Answers every model call with `answer`, keeping the prompts.
  void answer_with(std::string answer) {
    change_env([&](MaintenanceEnv& env) {
      env.model_call = [this, answer](const std::string& system, const std::string& user) -> core::Result<std::string> {
        prompts.push_back({system, user});
        return answer;
      };
    });
  }
  core::Status run(std::optional<std::string> role = std::nullopt, std::vector<RecentDialogueEntry> recent = {}) {
    return run_memory_maintenance({"chat", "s1", std::move(recent), "以后叫我小王", "好的，小王", std::move(role)});
  }
  fs::path global_index() { return data() / "work" / "memory" / "index.md"; }
  fs::path global_soul() { return data() / "work" / "soul.md"; }
  std::vector<std::pair<std::string, std::string>> prompts;
};

TEST_F(Pass, AnswersAreReadFromProseAndFences) {
  const std::string obj = R"({"memory_updated":false,"soul_updated":true,"soul_content":"S"})";
  for (const std::string& a : {obj, "```json\n" + obj + "\n```", "好的，结果如下：\n" + obj + "\n以上。", obj + "\n说明文字"}) {
    auto r = parse_maintenance_answer(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->soul_content, "S");
  }
  for (const char* bad : {"没有 JSON", R"({"memory_updated":true,"memory_details":[{"slug":"a"}]})", "} {"}) {
    auto r = parse_maintenance_answer(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "后台记忆维护返回内容无法解析为 JSON");
  }
  EXPECT_EQ(truncate_for_maintenance(std::string(1200, 'a')), std::string(1200, 'a'));
  EXPECT_EQ(truncate_for_maintenance(std::string(1201, 'a')), std::string(1200, 'a') + "\n...[内容已截断]");
}

TEST_F(Pass, WritesTheGlobalFilesAndTheDefaultRolesDetails) {
  answer_with(R"({"memory_updated":true,"memory_content":"## user-name\n叫他小王","memory_details":[)"
              R"({"slug":" User Name ","content":"用户希望被称为小王"},{"slug":"index","content":"x"},{"slug":"  ","content":"x"},)"
              R"({"slug":"!!!","content":"x"},{"slug":"old-note","content":""}],"soul_updated":true,"soul_content":"温和"})");
  ASSERT_TRUE(character::write_character_memory_detail("zelvik", "old-note", "旧"));
  auto s = run(std::nullopt, {{" User ", "早先的问题"}, {"ASSISTANT", "早先的回答"}, {"tool", "工具输出"}, {"system", "系统"}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(read_file(global_index()), "## user-name\n叫他小王");
  EXPECT_EQ(read_file(global_soul()), "温和");
  auto slugs = character::list_character_memory_slugs("zelvik");
  ASSERT_TRUE(slugs);
  EXPECT_EQ(*slugs, std::vector<std::string>{"user-name"});
  EXPECT_EQ(*character::load_character_memory_detail("zelvik", "user-name"), "用户希望被称为小王");
  EXPECT_TRUE(character::text_cache_holds(global_index()));

  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_TRUE(prompts[0].first.starts_with("你是“记忆与个性维护器”"));
  EXPECT_TRUE(prompts[0].first.ends_with("6) 索引中每条格式为：## {slug}\\n一行简短摘要\n7) 严格返回 JSON。"));
  const std::string& user = prompts[0].second;
  EXPECT_TRUE(user.starts_with("当前时间: 2026-03-10 12:00:00\n当前会话模式: chat\n当前会话ID: s1\n\n[当前泽维克人格占位符]\n")) << user;
  EXPECT_NE(user.find("[当前子记忆文件]\n--- memory/old-note.md ---\n旧\n"), std::string::npos) << user;
  EXPECT_TRUE(user.ends_with("[最近对话]\n用户: 早先的问题\n\n助手: 早先的回答\n\n用户: 以后叫我小王\n\n助手: 好的，小王\n")) << user;
}

TEST_F(Pass, RefusedAnswersWriteNothing) {
  write_file(global_index(), "旧索引");
  write_file(global_soul(), "旧灵魂");
  const std::string soul_ok(20000, 's'), soul_long(20001, 's');
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {R"({"memory_updated":true,"memory_index_content":"新索引","soul_updated":true,"soul_content":")" + soul_long + "\"}",
       "soul.md 长度超过上限（20000 字符），已拒绝写入"},
      {R"({"memory_updated":true,"memory_index_content":")" + soul_long + "\"}", "memory/index.md 长度超过上限（20000 字符），已拒绝写入"},
      {R"({"memory_updated":true,"memory_details":[{"slug":"a","content":"x"}]})", "memory_updated=true 但缺少 memory_index_content"},
      {R"({"soul_updated":true})", "soul_updated=true 但缺少 soul_content"},
      {R"({"soul_updated":true,"soul_content":"  \n"})", "soul_updated=true 但 soul_content 为空"},
      {"我觉得不用更新", "后台记忆维护返回内容无法解析为 JSON"},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto s = run();
    ASSERT_FALSE(s) << c.answer.substr(0, 80);
    EXPECT_EQ(s.error().message, c.error);
    EXPECT_EQ(read_file(global_index()), "旧索引");
    EXPECT_EQ(read_file(global_soul()), "旧灵魂");
    EXPECT_FALSE(character::list_character_memory_slugs("zelvik")->size());
  }
  answer_with(R"({"soul_updated":true,"soul_content":")" + soul_ok + "\"}");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(global_soul()), soul_ok);
}

TEST_F(Pass, APurgedRoleGetsNothingWritten) {
  answer_with(R"({"memory_updated":true,"memory_index_content":"新","soul_updated":true,"soul_content":"新"})");
  ASSERT_TRUE(run(std::string("purged-role")));
  EXPECT_TRUE(prompts.empty());  // no model call either
  EXPECT_FALSE(fs::exists(characters() / "purged-role"));
  // The default role's own files are its folder's.
  ASSERT_TRUE(run(std::string("zelvik")));
  EXPECT_EQ(read_file(characters() / "zelvik" / "memory" / "index.md"), "新");
  EXPECT_EQ(read_file(characters() / "zelvik" / "soul.md"), "新");
}

TEST_F(Pass, TheFastTierIsCalledOverTheWire) {
  zv_testing::TestServer server([](const std::string& request) -> std::optional<std::string> {
    const std::string answer = R"({\"memory_updated\":true,\"memory_index_content\":\"## name\\n小王\"})";
    return zv_testing::http_reply(
        200, R"({"id":"c1","object":"chat.completion","model":"m-1","choices":[{"index":0,"message":{"role":"assistant","content":")" +
                 answer + R"("},"finish_reason":"stop"}]})",
        "Content-Type: application/json\r\n");
    (void)request;
  });
  settings::ProviderConfig p;
  p.id = "fake";
  p.name = "Fake";
  p.encrypted_key = *settings::encrypt_secret_v2("sk-fake-key-123456");
  p.endpoints.push_back({settings::ProviderApiKind::openai, server.url("/v1")});
  p.models = {{"m-1", {settings::ModelModality::text}}};
  ASSERT_TRUE(settings::save_provider_store({p}));
  settings::ModelRoleBinding b{"fake", settings::ProviderApiKind::openai, "m-1"};
  ASSERT_TRUE(settings::save_active_config({b, b, b}));
  auto s = run();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(read_file(global_index()), "## name\n小王");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("记忆与个性维护器"), std::string::npos);

  // Without a fast tier the pass fails with the resolver's text inside ours.
  ASSERT_TRUE(settings::save_active_config({}));
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with("后台记忆维护模型调用失败: ")) << none.error().message;
}

TEST_F(Pass, APassKilledMidWriteLeavesTheOldFilesWhole) {
  write_file(global_index(), "旧索引");
  write_file(global_soul(), "旧灵魂");
  // A new soul far larger than the file size the child may write: the kernel stops the child
  // (SIGXFSZ) in the middle of writing it.
  answer_with(R"({"memory_updated":true,"memory_index_content":"新索引","soul_updated":true,"soul_content":")" +
              std::string(19000, 'n') + "\"}");
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)run();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(global_index()), "新索引");  // written whole before the soul
  EXPECT_EQ(read_file(global_soul()), "旧灵魂");   // the cut write never replaced it
}

TEST_F(Pass, ForcedUpdateRunsOnceForAMessageOfTheSession) {
  answer_with(R"({"soul_updated":true,"soul_content":"强制更新后的灵魂"})");
  register_commands(table_);
  EXPECT_EQ(call("force_memory_update_cmd", R"({"sessionId":"nope","messageContent":"x","messageRole":"user"})"),
            R"({"ok":false,"data":null,"error":"会话不存在: nope"})");
  const auto dir = make_session("s1");
  ASSERT_TRUE(session::append_message_line(dir / "messages.jsonl", "user", "以后叫我老王", "t1"));
  ASSERT_TRUE(session::append_message_line(dir / "messages.jsonl", "assistant", "好的老王", "t2"));
  ASSERT_TRUE(session::find_session_entry("s1"));
  // The reply comes once the pass is done and says how many memory files it changed.
  EXPECT_EQ(call("force_memory_update_cmd", R"({"sessionId":"s1","messageContent":"好的老王","messageRole":"assistant"})"),
            R"({"ok":true,"data":{"stored":1},"error":null})");
  EXPECT_EQ(read_file(global_soul()), "强制更新后的灵魂");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].second.find("用户: 以后叫我老王\n\n助手: 好的老王\n"), std::string::npos) << prompts[0].second;

  // The same soul again changes nothing; an answer that is no JSON is a refusal, not a success.
  EXPECT_EQ(call("force_memory_update_cmd", R"({"sessionId":"s1","messageContent":"好的老王","messageRole":"assistant"})"),
            R"({"ok":true,"data":{"stored":0},"error":null})");
  answer_with("当然可以，我记住了！");
  EXPECT_EQ(call("force_memory_update_cmd", R"({"sessionId":"s1","messageContent":"好的老王","messageRole":"assistant"})"),
            R"({"ok":false,"data":null,"error":"后台记忆维护返回内容无法解析为 JSON"})");
  EXPECT_EQ(read_file(global_soul()), "强制更新后的灵魂");
}

}  // namespace
}  // namespace memory
