// One agent turn against the fake provider that works a file through the local tools: a write
// the user approves, an exact edit, then reading, listing, finding and searching it. Each result
// reaches the page and goes back to the model.

#include <gtest/gtest.h>

#include <chrono>

#include "agent/pending_approvals.hpp"
#include "chat/turn_test_support.hpp"
#include "session/session.hpp"
#include "testing/wait.hpp"

namespace chat {
namespace {

using namespace testing;
using core::Json;
using settings::ProviderApiKind;

class LocalToolsTurn : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    use_fake_provider("local_tools", ProviderApiKind::openai);
  }
  static std::string args(std::initializer_list<core::JsonMember> members) { return Json(core::JsonObject(members)).dump(); }
};

TEST_F(LocalToolsTurn, ATurnWorksAFileThroughTheTools) {
  const Json edit = Json::object({{"old_text", "draft"}, {"new_text", "final"}});
  FakeProvider::instance().script(
      "local_tools",
      replies({tool_reply("w1", "write_file", args({{"path", "notes/plan.md"}, {"content", "plan: draft\n"}})),
               tool_reply("u1", "update_file", args({{"path", "notes/plan.md"}, {"edits", Json(core::JsonArray{edit})}})),
               tool_reply("r1c", "read_file", args({{"path", "notes/plan.md"}})),
               tool_reply("l1", "list_directory", args({{"path", "notes"}})),
               tool_reply("g1", "glob_files", args({{"pattern", "**/*.md"}})),
               tool_reply("s1c", "grep_files", args({{"pattern", "final"}, {"include_content", true}})),
               tool_reply("i1", "get_file_info", args({{"path", "notes/plan.md"}})), text_reply("计划已定稿")}));
  auto turn = start(request("整理计划", "agent"));
  // Writes ask first; the reads that follow run on their own.
  for (std::size_t n = 0; n < 2; ++n) {
    auto e = events_->wait_for("chat-stream-tool-pending", n);
    ASSERT_TRUE(e) << "no approval request #" << n;
    ASSERT_TRUE(agent::approve_tool_call("r1", e->payload.find("call_id")->as_string(), std::nullopt));
  }
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok) << *reply.error;
  EXPECT_EQ(reply.data->reply, "计划已定稿");

  const std::string file = (session::workspace_dir() / "s1" / "notes" / "plan.md").string();
  EXPECT_EQ(slurp(file), "plan: final\n");
  std::map<std::string, std::string> outputs;
  for (auto& e : events_->named("chat-stream-tool-result")) {
    EXPECT_TRUE(e.payload.find("success")->as_bool()) << e.payload.dump();
    outputs[e.payload.find("name")->as_string()] = e.payload.find("output")->as_string();
  }
  ASSERT_EQ(outputs.size(), 7u);
  EXPECT_EQ(outputs["read_file"], "1|plan: final");
  EXPECT_EQ(outputs["glob_files"], file + "\n\n共 1 个文件");
  EXPECT_EQ(outputs["grep_files"], file + ":1:plan: final\n\n共 1 条匹配");
  EXPECT_NE(outputs["list_directory"].find("  plan.md  12 B"), std::string::npos) << outputs["list_directory"];
  EXPECT_NE(outputs["get_file_info"].find("类型: 文件\n大小: 12 B"), std::string::npos) << outputs["get_file_info"];
  // The model was sent every result as a tool message.
  const auto sent = FakeProvider::instance().requests("local_tools");
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_NE(sent.back().dump().find("1|plan: final"), std::string::npos);
}

// The rest of the local tools in one turn: each one the model calls runs through the same entry
// (none is unknown or missing), the working ones succeed, and the platform-only ones refuse.
TEST_F(LocalToolsTurn, EveryOtherLocalToolAnswersInsideATurn) {
  const std::string dir = (session::workspace_dir() / "s1").string();
  struct Call {
    std::string name, arguments;
    bool works;
  };
  const std::vector<Call> calls = {
      {"write_file", args({{"path", "a.txt"}, {"content", "one\ntwo\n"}}), true},
      {"update_file_by_range", args({{"path", "a.txt"}, {"start_line", 2}, {"end_line", 2}, {"new_text", "2\n"}}), true},
      {"create_directory", args({{"path", dir}, {"name", "sub"}}), true},
      {"copy_entry", args({{"source", "a.txt"}, {"destination", "sub/b.txt"}}), true},
      {"move_entry", args({{"source", "sub/b.txt"}, {"destination", "c.txt"}}), true},
      {"delete_entry", args({{"path", "c.txt"}}), true},
      {"list_skills", args({}), true},
      {"recall_chat_history", args({{"query", "计划"}}), true},
      {"get_system_info", args({}), true},
      {"load_skill", args({{"skill", "no-such-skill"}}), false},
      {"read_clipboard", args({}), false},  // no desktop clipboard in this process
      {"take_screenshot", args({}), false},
      {"mac_open_app", args({{"app_name", "Finder"}}), false},
  };
  core::JsonArray scripted;
  for (std::size_t i = 0; i < calls.size(); ++i)
    scripted.push_back(tool_reply("c" + std::to_string(i), calls[i].name, calls[i].arguments));
  scripted.push_back(text_reply("好了"));
  FakeProvider::instance().script("local_tools", Json(core::JsonArray(std::move(scripted))));
  auto turn = start(request("收拾文件", "agent"));
  // One call per round: each either asks first (approved here) or runs on its own.
  auto with_id = [&](std::string_view event, const std::string& id) {
    for (auto& e : events_->named(event))
      if (e.payload.find("call_id")->as_string() == id) return true;
    return false;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    bool approved = false, approval_taken = true;
    const bool answered = zv_testing::until([&] {
      if (!approved && with_id("chat-stream-tool-pending", id)) {
        approval_taken = agent::approve_tool_call("r1", id, std::nullopt).has_value();
        approved = true;
      }
      return with_id("chat-stream-tool-result", id);
    });
    ASSERT_TRUE(approval_taken) << calls[i].name << ": its approval was refused";
    ASSERT_TRUE(answered) << calls[i].name << " never answered";
  }
  ChatReply& reply = turn->join();
  ASSERT_TRUE(reply.ok) << *reply.error;
  std::map<std::string, Json> results;
  for (auto& e : events_->named("chat-stream-tool-result")) results[e.payload.find("name")->as_string()] = e.payload;
  ASSERT_EQ(results.size(), calls.size());
  for (const auto& c : calls) {
    const Json& r = results[c.name];
    EXPECT_EQ(r.find("success")->as_bool(), c.works) << c.name << ": " << r.dump();
    const std::string text = r.dump();
    EXPECT_EQ(text.find("未知工具"), std::string::npos) << c.name;
    EXPECT_EQ(text.find("尚未提供"), std::string::npos) << c.name;
  }
  EXPECT_EQ(slurp(dir + "/a.txt"), "one\n2\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/sub"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/c.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/sub/b.txt"));
}

}  // namespace
}  // namespace chat
