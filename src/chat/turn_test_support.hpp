/*
 * A fixture that runs turns in a temporary home and reads back what they left: usage rows, log
 * lines and stream events. A test writes its settings with config(), runs a turn directly or
 * through start(), and joins that thread before it checks results. The free functions at the end
 * build the scripted answers of the fake provider.
 */
#pragma once
// A streaming or blocking turn against the fake provider, on a temporary home, with the events
// and the usage rows at hand.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sandbox/env.hpp"
#include "chat/request.hpp"
#include "chat/stream_turn.hpp"
#include "chat/provider_test_support.hpp"
#include "chat/test_support.hpp"
#include "chat/env_test_support.hpp"
#include "chat/waits.hpp"
#include "core/sqlite.hpp"
#include "core/strings.hpp"
#include "usage_db/usage_db.hpp"
#include "testing/scoped_install.hpp"

namespace chat::testing {

// A token count of -1 stands for NULL in the database, so a recorded 0 stays distinct from no
// count.
struct UsageRow {
  std::string source, status, request_id, session_id, error;
  std::int64_t prompt_tokens = -1, completion_tokens = -1;
};

class TurnTest : public TempHome {
 protected:
  // The base makes the home before the event log is attached; TearDown goes in reverse.
  void SetUp() override {
    TempHome::SetUp();
    events_ = EventLog::attach();
  }
  void TearDown() override {
    events_->detach();
    TempHome::TearDown();
  }

  // The config.toml of the test (general section keys as TOML lines).
  void config(const std::string& general_lines) { spit(data() / "config.toml", "[general]\n" + general_lines + "\n"); }

  // The default ids "r1" and "s1" are also the defaults of chunks_text() and log_lines(), so a
  // test with one turn need not name them.
  static ChatAssistantRequest request(std::string content, std::string mode = "chat", std::string rid = "r1",
                                      std::string session = "s1") {
    ChatAssistantRequest r;
    r.content = std::move(content);
    r.mode = std::move(mode);
    r.request_id = std::move(rid);
    r.session_id = std::move(session);
    return r;
  }

  std::vector<UsageRow> usage_rows() {
    auto rows = usage_db::with_usage_db([](core::Db& db) -> core::Result<std::vector<UsageRow>> {
      ZV_TRY(st, db.prepare(
          "SELECT source, status, request_id, session_id, error_message, prompt_tokens, completion_tokens FROM usage_events ORDER BY id"));
      std::vector<UsageRow> out;
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        UsageRow r{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3), st->column_text(4)};
        // column_int64 on a NULL would read as 0, hence the check first.
        r.prompt_tokens = st->column_is_null(5) ? -1 : st->column_int64(5);
        r.completion_tokens = st->column_is_null(6) ? -1 : st->column_int64(6);
        out.push_back(std::move(r));
      }
      return out;
    });
    // EXPECT does not end the test, so a failed query also has to return something: an empty list.
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<UsageRow>{};
  }

  std::vector<std::string> log_lines(const std::string& session = "s1") {
    auto all = core::split(slurp(session_path(session) / "messages.jsonl"), "\n");
    // Splitting "a\nb\n" gives "a", "b" and an empty string; the last is only the end of the final
    // line, so it is dropped.
    if (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }

  std::string chunks_text(const std::string& rid = "r1") {
    std::string out;
    // Chunks of other requests are skipped, so turns running side by side can be read apart.
    // Chunks are joined in the order the event log gives them.
    for (auto& e : events_->named("chat-stream-chunk"))
      if (e.payload.find("request_id")->as_string() == rid) out += e.payload.find("chunk")->as_string();
    return out;
  }

  // The turn on a thread of its own (the page's call stays open while it runs).
  struct Running {
    std::thread thread;
    ChatReply reply;
    // Destroying a std::thread that is still joinable ends the process, so a test that returns
    // early waits for its turn here.
    ~Running() {
      if (thread.joinable()) thread.join();
    }
    // To be called once, as joining a thread twice throws. The reference lives as long as the
    // Running object.
    ChatReply& join() {
      thread.join();
      return reply;
    }
  };
  std::unique_ptr<Running> start(ChatAssistantRequest req, StreamTurnOptions options = {}) {
    auto r = std::make_unique<Running>();
    // The thread writes through a raw pointer, which stays valid when the unique_ptr is moved,
    // because the object itself does not move. `reply` may be read only after join(), which orders
    // the write before the read.
    r->thread = std::thread([raw = r.get(), req = std::move(req), options] { raw->reply = chat_assistant_stream(req, options); });
    return r;
  }

  std::shared_ptr<EventLog> events_;
  // Lines run unasked start the sandbox's first process from the build, not beside this test.
  zv_testing::ScopedInstall<sandbox::SandboxEnv> sandbox_init_{sandbox::sandbox_env, sandbox::install_sandbox_env,
                                                             sandbox::SandboxEnv{.init = ZELVIK_SANDBOX_INIT_PATH}};
};

// Reports 10 prompt and 5 completion tokens unless told otherwise.
inline core::Json text_reply(const std::string& text, std::uint64_t prompt = 10, std::uint64_t completion = 5) {
  return core::Json::object({{"text", text},
                             {"pieces", 3},
                             {"usage", core::Json::object({{"prompt", prompt}, {"completion", completion}})}});
}

// `arguments` is passed on as a string, not as parsed JSON, so a test can also send malformed
// arguments. The usage is fixed at 20 and 4, which tells this answer's counts from text_reply's
// defaults.
inline core::Json tool_reply(const std::string& id, const std::string& name, const std::string& arguments,
                             const std::string& text = "") {
  core::Json call = core::Json::object({{"id", id}, {"name", name}, {"arguments", arguments}});
  core::JsonArray calls{call};
  return core::Json::object({{"text", text},
                             {"tool_calls", core::Json(std::move(calls))},
                             {"usage", core::Json::object({{"prompt", 20}, {"completion", 4}})}});
}

// Keeps the answers in the order listed.
inline core::Json replies(std::initializer_list<core::Json> list) { return core::Json(core::JsonArray(list)); }

}  // namespace chat::testing
