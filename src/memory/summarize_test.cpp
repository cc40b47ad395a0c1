/*
 * Runs summarize_conversation over hand-built histories while a local HTTP server plays the
 * summary model, then checks the rewritten history and the request the server got. A test builds
 * messages with the small helpers, takes a request from the fixture, makes the call and reads back
 * roles, contents and the number of calls. A count of zero shows that the cheap steps were enough
 * or that nothing ran. Many checks use fixed positions in the history, so inserting a message
 * shifts the indexes after it.
 */
#include "memory/summarize.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.hpp"
#include "llm/messages.hpp"
#include "testing/files.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"

namespace memory {
namespace {

using llm::LlmMessage;
using zv_testing::TestServer;

LlmMessage msg(std::string role, std::string content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

LlmMessage call(std::string id, std::string name, std::string args = "{}", std::string text = "") {
  LlmMessage m = msg("assistant", std::move(text));
  m.tool_calls = std::vector<llm::LlmToolCall>{{std::move(id), std::move(name), std::move(args)}};
  return m;
}

// Sets the call's id but no tool name, so what kind of tool produced the result has to be found
// through the matching call.
LlmMessage result(std::string id, std::string content) {
  LlmMessage m = msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  return m;
}

// The summary model: an OpenAI-style stream whose text is `reply`, or a held-open silent
// connection, or an error status.
class SummaryModel {
 public:
  SummaryModel()
      : server_([this](const std::string&) -> TestServer::Reply {
          if (hold_) return {{}, true};
          if (status_ != 200) return {{zv_testing::http_reply(status_, R"({"error":{"message":"boom"}})")}, false};
          // The whole reply travels as one delta together with its finish reason. Building it as
          // JSON escapes the line breaks in reply_, which would otherwise split the event's data
          // line.
          core::Json chunk = core::Json::object(
              {{"choices", core::Json(core::JsonArray{core::Json::object(
                               {{"delta", core::Json::object({{"content", reply_}})}, {"finish_reason", "stop"}})})}});
          return {{zv_testing::kSseHead + "data: " + chunk.dump() + "\n\ndata: [DONE]\n\n"}, false};
        }) {}

  llm::LlmEndpoint endpoint() const {
    llm::LlmEndpoint ep;
    ep.base_url = server_.url("/v1");
    ep.api_key = "sk-test";
    ep.model = "summary-model";
    ep.protocol = settings::ProviderApiKind::openai;
    return ep;
  }
  // The request messages of the n-th call.
  core::Json sent(std::size_t n) {
    auto body = core::parse_json(zv_testing::body_of(server_.requests().at(n)));
    EXPECT_TRUE(body);
    return body ? *body->find("messages") : core::Json();
  }
  std::size_t calls() { return server_.requests().size(); }
  bool wait_calls(std::size_t n) { return server_.wait_requests(n); }

  std::string reply_ = "<analysis>梳理</analysis>\n<summary>\n  摘要正文  \n</summary>";
  int status_ = 200;
  std::atomic<bool> hold_{false};

 private:
  // Declared last so that it starts after the fields the handler reads and is destroyed before
  // them.
  TestServer server_;
};

// GoogleTest builds a new fixture for each test, so call counts start at zero and a cancel in one
// test can't reach the next.
class Summarize : public ::testing::Test, public zv_testing::TempHome {
 protected:
  // Settings are the struct's defaults (40 messages, keep 10), not those of config.toml. Without
  // tokens the estimate decides. The tokens of all requests come from the same cancel_, so one
  // cancel also affects later requests of that test.
  SummarizeRequest request(std::optional<std::uint64_t> tokens = std::nullopt) {
    SummarizeRequest r;
    r.prompt_tokens = tokens;
    r.endpoint = model_.endpoint();
    r.cancel = cancel_.token();
    return r;
  }
  SummaryModel model_;
  core::CancelSource cancel_;
};

// A conversation of `pairs` user/assistant exchanges after one system message.
std::vector<LlmMessage> chat(std::size_t pairs) {
  std::vector<LlmMessage> h = {msg("system", "sys")};
  for (std::size_t i = 0; i < pairs; ++i) {
    h.push_back(msg("user", "问题" + std::to_string(i)));
    h.push_back(msg("assistant", "回答" + std::to_string(i)));
  }
  return h;
}

// Takes role and text alone, so two equal results say nothing about tool calls or their ids.
std::vector<std::pair<std::string, std::string>> contents(const std::vector<LlmMessage>& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : h) out.emplace_back(m.role, m.content);
  return out;
}

std::vector<std::string> roles(const std::vector<LlmMessage>& h) {
  std::vector<std::string> out;
  for (const auto& m : h) out.push_back(m.role);
  return out;
}

TEST_F(Summarize, NothingHappensUnderTheLimitsOrWhenOff) {
  // Exactly 40 messages are still allowed, because shrinking starts above max_messages, whereas
  // the token limit is reached at 98000 itself; hence the 97999 below.
  const auto forty = chat(20);  // 40 non-system messages
  struct Case {
    const char* what;
    std::vector<LlmMessage> history;
    std::optional<std::uint64_t> tokens;
    bool enabled;
  } cases[] = {
      {"at the count limit, tokens below", forty, 97999, true},
      {"estimate below", forty, std::nullopt, true},
      {"off, far over both", chat(200), 500000, false},
  };
  for (auto& c : cases) {
    auto h = c.history;
    auto r = request(c.tokens);
    r.settings.enabled = c.enabled;
    auto out = summarize_conversation(h, r);
    ASSERT_TRUE(out) << c.what;
    EXPECT_FALSE(out->compressed()) << c.what;
    EXPECT_EQ(h.size(), c.history.size()) << c.what;
  }
  EXPECT_EQ(model_.calls(), 0u);
}

TEST_F(Summarize, ClearingOldToolResultsCanBeEnough) {
  std::vector<LlmMessage> h = {msg("system", "sys"), msg("user", "go")};
  // The expected 8 compactable results include mcp_read_file_v2, so a tool's name needn't equal a
  // known one exactly. write_file is the one name here that must not count.
  const char* names[] = {"read_file", "mcp_read_file_v2", "run_command", "search_files", "list_directory",
                         "web_search", "web_fetch", "write_file", "load_skill"};
  for (int i = 0; i < 9; ++i) {
    const std::string id = "c" + std::to_string(i);
    h.push_back(call(id, names[i]));
    h.push_back(result(id, "output " + std::to_string(i)));
  }
  h.push_back(call("done", "read_file"));
  h.push_back(result("done", kClearedToolResult));  // already cleared: does not count again
  h.push_back(result("lost", "no call anywhere"));  // unknown call: never compactable

  // The provider's count reached the limit; clearing frees room by the fresh estimate.
  auto out = summarize_conversation(h, request(98000));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->cleared_tool_results, 2u);  // 8 compactable (write_file is not): the 2 oldest go
  EXPECT_FALSE(out->summarized);
  // Results 0 and 1 are cleared, and result 2 is the oldest of the six that stay. The result that
  // was already cleared took none of those six places, or h[7] would be cleared as well.
  EXPECT_EQ(h[3].content, kClearedToolResult);
  EXPECT_EQ(h[5].content, kClearedToolResult);
  EXPECT_EQ(h[7].content, "output 2");
  EXPECT_EQ(h[17].content, "output 7");  // write_file
  EXPECT_EQ(h[22].content, "no call anywhere");
  EXPECT_EQ(model_.calls(), 0u);
}

TEST_F(Summarize, LargeOldToolResultsAreCutToAPreview) {
  std::vector<LlmMessage> h = {msg("system", "sys"), msg("user", "go")};
  h.push_back(call("big", "execute_code"));
  h.push_back(result("big", std::string(60000, 'x')));
  h.push_back(call("mid", "execute_code"));
  h.push_back(result("mid", std::string(20000, 'y')));  // over 10,000 bytes, not over 50,000 characters
  // These twelve messages and the last call and result push big and mid out of the 12 newest,
  // which are h[8] to h[19].
  for (int i = 0; i < 6; ++i) {
    h.push_back(msg("user", "u"));
    h.push_back(msg("assistant", "a"));
  }
  h.push_back(call("new", "execute_code"));
  h.push_back(result("new", std::string(60000, 'z')));  // among the 12 newest: untouched

  auto out = summarize_conversation(h, request(98000));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->cleared_tool_results, 0u);
  // mid is old enough for this step but too short to be cut, and the count covers just the results
  // that were shortened.
  EXPECT_EQ(out->truncated_tool_results, 1u);
  EXPECT_FALSE(out->summarized);
  EXPECT_EQ(h[3].content, llm::truncate_oversized_text(std::string(60000, 'x')));
  EXPECT_EQ(h[5].content.size(), 20000u);
  EXPECT_EQ(h.back().content.size(), 60000u);
  EXPECT_EQ(model_.calls(), 0u);
}

TEST_F(Summarize, OlderPartIsReplacedByTheModelsSummary) {
  // The text is 2,500 characters of three bytes each, so a cut measured in bytes would keep far
  // fewer than the 2,000 characters expected below.
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "长";
  std::vector<LlmMessage> h = {msg("system", "sys"), msg("user", long_text)};
  h.push_back(call("c1", "read_file", std::string(300, 'p'), "我先读文件"));
  h.push_back(result("c1", "内容A"));
  h.push_back(msg("assistant", "答"));
  for (int i = 0; i < 15; ++i) {
    h.push_back(msg("user", "问题" + std::to_string(i)));
    h.push_back(msg("assistant", "回答" + std::to_string(i)));
  }
  // A system message amid the older part must survive next to the first one and stay out of the
  // transcript and the message count.
  h.push_back(msg("system", "late system note"));
  h.push_back(msg("user", "查一下"));
  h.push_back(call("c2", "search_files"));
  h.push_back(result("c2", "r1"));
  h.push_back(call("c3", "read_file"));
  h.push_back(result("c3", "r2"));
  for (int i = 0; i < 3; ++i) {
    h.push_back(msg("user", "再问" + std::to_string(i)));
    h.push_back(msg("assistant", "再答" + std::to_string(i)));
  }
  ASSERT_EQ(llm::clone_non_system_messages(h).size(), 45u);

  // Keeping 8 puts the plain split between c2's call and its result: it moves before the call,
  // so both calls stay with their results.
  auto r = request();
  r.settings.keep_recent = 8;
  auto out = summarize_conversation(h, r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->summarized);
  EXPECT_EQ(out->cleared_tool_results, 0u);

  // What went to the model: the fixed instruction and the transcript of the older part, each
  // message cut to 2,000 characters and each call's arguments to 200.
  ASSERT_EQ(model_.calls(), 1u);
  const core::Json sent = model_.sent(0);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.items()[0].find("role")->as_string(), "system");
  EXPECT_EQ(sent.items()[0].find("content")->as_string(), summary_system_prompt());
  std::string cut_user;
  for (int i = 0; i < 2000; ++i) cut_user += "长";
  const std::string transcript = sent.items()[1].find("content")->as_string();
  EXPECT_TRUE(transcript.starts_with("请摘要以下对话历史：\n\n[用户]: " + cut_user + "\n[助手]: 我先读文件\n[助手调用工具]: read_file(" +
                                     std::string(200, 'p') + ")\n[工具结果]: 内容A\n[助手]: 答\n[用户]: 问题0\n"))
      << transcript.substr(0, 300);
  EXPECT_TRUE(transcript.ends_with("[助手]: 回答14\n[用户]: 查一下\n")) << transcript.substr(transcript.size() - 100);

  // The history: system messages, the summary, then the kept part from c2's call on.
  std::vector<std::string> want_roles = {"system", "system", "user", "assistant", "tool", "assistant", "tool"};
  // With these three exchanges ten messages are kept although keep_recent is 8, so the setting is
  // not an upper bound.
  for (int i = 0; i < 3; ++i) want_roles.insert(want_roles.end(), {"user", "assistant"});
  EXPECT_EQ(roles(h), want_roles);
  EXPECT_EQ(h[1].content, "late system note");
  EXPECT_EQ(h[2].content, std::string(kSummaryLead) + "\n\n摘要正文\n\n[摘要结束 — 后续消息是最近的对话记录]");
  EXPECT_EQ(h[3].tool_calls->at(0).id, "c2");
  EXPECT_EQ(*h[4].tool_call_id, "c2");
}

TEST_F(Summarize, KeptPartNeverStartsWithToolResults) {
  // Nothing but calls and results before the split: the results at the split are summarised with
  // their call instead of being kept without it.
  std::vector<LlmMessage> h = {msg("system", "sys")};
  for (int i = 0; i < 14; ++i) {
    const std::string id = "t" + std::to_string(i);
    h.push_back(call(id, "execute_code", "{}"));
    h.push_back(result(id, "out" + std::to_string(i)));
  }
  h.push_back(msg("user", "next"));
  h.push_back(result("gone", "a result whose call was cleaned up"));
  h.push_back(msg("assistant", "fine"));
  // 31 non-system messages; keep 4 → the plain split lands on the result of t13.
  auto r = request(98000);
  // Message 28 of 31 is t13's result. It joins the older part, so three messages are kept instead
  // of four. As 31 is under the limit of 40, the given 98000 tokens are what starts the shrinking.
  r.settings.keep_recent = 4;
  auto out = summarize_conversation(h, r);
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->summarized);
  EXPECT_EQ(roles(h), (std::vector<std::string>{"system", "user", "user", "user", "assistant"}));
  EXPECT_EQ(h[2].content, "next");
  // The orphaned result is kept as a user message with a label, since OpenAI-style APIs reject a
  // tool message that answers no call.
  EXPECT_EQ(h[3].content, "[工具结果]: a result whose call was cleaned up");
  const std::string transcript = model_.sent(0).items()[1].find("content")->as_string();
  EXPECT_TRUE(transcript.ends_with("[助手调用工具]: execute_code({})\n[工具结果]: out13\n")) << transcript;
}

TEST_F(Summarize, SummaryTextIsTheTaggedPartWhenThereIsOne) {
  // In turn: text after the closing tag, a missing closing tag, no summary tag, and a blank
  // summary. The last two fall back to the whole reply, analysis included, so what the model wrote
  // isn't lost.
  const struct {
    const char* reply;
    const char* summary;
  } cases[] = {
      {"<analysis>a</analysis><summary> S </summary> tail", "S"},
      {"<summary>open to the end  ", "open to the end"},
      {"<analysis>a</analysis>no tags at all", "<analysis>a</analysis>no tags at all"},
      {"<analysis>a</analysis><summary>  </summary>", "<analysis>a</analysis><summary>  </summary>"},
  };
  for (const auto& c : cases) {
    model_.reply_ = c.reply;
    auto h = chat(25);
    auto out = summarize_conversation(h, request());
    ASSERT_TRUE(out && out->summarized) << c.reply;
    EXPECT_EQ(h[1].content, std::string(kSummaryLead) + "\n\n" + c.summary + "\n\n[摘要结束 — 后续消息是最近的对话记录]")
        << c.reply;
    EXPECT_EQ(h.size(), 12u);
  }
}

std::size_t chars_of(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes in UTF-8 have the form 10xxxxxx; counting the other bytes counts
  // characters, so 长 (E9 95 BF) gives 1.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST_F(Summarize, TranscriptIsBounded) {
  std::vector<LlmMessage> h = {msg("system", "sys")};
  // 60 messages less the 10 kept leave 50 for the transcript. Even with each cut to 2,000
  // characters that is over 100,000, so the overall bound has to act.
  for (int i = 0; i < 30; ++i) {
    h.push_back(msg("user", std::string(3000, 'u')));
    h.push_back(msg("assistant", std::string(3000, 'a')));
  }
  ASSERT_TRUE(summarize_conversation(h, request()));
  const std::string sent = model_.sent(0).items()[1].find("content")->as_string();
  const std::string_view lead = "请摘要以下对话历史：\n\n";
  ASSERT_TRUE(sent.starts_with(lead));
  EXPECT_EQ(chars_of(std::string_view(sent).substr(lead.size())), 16000u);
}

TEST_F(Summarize, FailedBlankOrCancelledSummariesLeaveTheHistory) {
  // Clearing happened before the call and stays; everything else is as it was.
  auto history = [] {
    // 40 chat messages and 16 for the tools make 56. Clearing two results doesn't lower that
    // number, so the summary is still tried.
    std::vector<LlmMessage> h = chat(20);
    for (int i = 0; i < 8; ++i) {
      const std::string id = "r" + std::to_string(i);
      h.push_back(call(id, "read_file"));
      h.push_back(result(id, "file " + std::to_string(i)));
    }
    return h;
  };
  auto after_clearing = history();
  ASSERT_EQ(clear_old_tool_results(after_clearing), 2u);

  model_.status_ = 500;
  auto h = history();
  auto out = summarize_conversation(h, request());
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("生成摘要失败: ")) << out.error().message;
  EXPECT_EQ(contents(h), contents(after_clearing));
  EXPECT_EQ(h[42].content, kClearedToolResult);

  model_.status_ = 200;
  model_.reply_ = " \n ";
  h = history();
  out = summarize_conversation(h, request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "摘要生成结果为空");
  EXPECT_EQ(contents(h), contents(after_clearing));

  // A cancel while the model is silent ends the call at once.
  model_.hold_ = true;
  h = history();
  std::thread canceller([&] {
    // The error and the blank answer took one request each, so the held call is the third. Waiting
    // for it makes the cancel arrive during the call and not before it.
    EXPECT_TRUE(model_.wait_calls(3));
    cancel_.cancel();
  });
  out = summarize_conversation(h, request());
  // Joined before the first ASSERT can return, because destroying a thread that is still joinable
  // ends the program.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, core::ErrorKind::cancelled);
  EXPECT_EQ(out.error().message, llm::kStreamCancelled);
  EXPECT_EQ(contents(h), contents(after_clearing));

  // Already cancelled: no call is made at all.
  h = history();
  // cancel_ can't be reset by taking another token, so this request starts out cancelled and the
  // count stays at the three earlier calls.
  out = summarize_conversation(h, request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, core::ErrorKind::cancelled);
  EXPECT_EQ(model_.calls(), 3u);
}

TEST_F(Summarize, SummaryCallGoesThroughTheRoundsProxy) {
  SummaryModel proxy;  // answers as the provider would, so the request must have gone through it
  settings::NetworkProxyConfig cfg;
  cfg.enabled = true;
  // The proxy address is the second server's without the /v1 that endpoint() adds, which is three
  // characters.
  cfg.proxy_url = proxy.endpoint().base_url.substr(0, proxy.endpoint().base_url.size() - 3);
  auto r = request();
  r.proxy = cfg;
  auto h = chat(25);
  auto out = summarize_conversation(h, r);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(out->summarized);
  // Both servers would give the same answer, so the call counts are what tell the two routes
  // apart.
  EXPECT_EQ(model_.calls(), 0u);
  ASSERT_EQ(proxy.calls(), 1u);
  EXPECT_EQ(proxy.sent(0).items()[0].find("content")->as_string(), summary_system_prompt());
}

TEST_F(Summarize, SettingsComeFromTheConfiguration) {
  const auto defaults = load_compaction_settings();
  EXPECT_EQ(defaults.max_messages, 40u);
  EXPECT_EQ(defaults.keep_recent, 10u);
  EXPECT_TRUE(defaults.enabled);
  // The same process must see the new file: if the values of the first load were reused, the
  // checks below would fail.
  zv_testing::rewrite_file(config_path(),
                           "[general]\nsummarization_max_messages = 12\nsummarization_keep_recent = 3\nsummarization_enabled = false\n");
  const auto s = load_compaction_settings();
  EXPECT_EQ(s.max_messages, 12u);
  EXPECT_EQ(s.keep_recent, 3u);
  EXPECT_FALSE(s.enabled);
}

TEST(SummaryPrompt, FixedInstruction) {
  const std::string& p = summary_system_prompt();
  EXPECT_TRUE(p.starts_with("你是对话摘要助手。请将对话历史压缩为结构化摘要，让后续对话能够无缝继续。\n严格用纯文本回复，不要调用任何工具。\n\n"
                            "请先在 <analysis> 标签内按时间顺序梳理对话要点，然后在 <summary> 标签内输出最终摘要。\n\n"
                            "摘要必须包含以下段落（按顺序）：\n\n## 1. 用户意图与请求\n捕获所有用户的显式请求和意图，保留完整细节。\n\n## 2. "));
  EXPECT_TRUE(p.ends_with("\n\n## 9. 建议的下一步\n仅当下一步与用户最近的显式请求直接相关时才给出。"));
  // This counts characters, not bytes. It catches an edit between the fixed start and end when the
  // edit changes the length.
  EXPECT_EQ(chars_of(p), 448u);
}

}  // namespace
}  // namespace memory
