/*
 * Checks the message converters by comparing whole JSON dumps, so both the shape and the byte
 * order of keys are pinned: a new or renamed member breaks the expected string. Each test builds
 * its own list, by hand through msg or with the make_ helpers, and mixes ordinary turns with edge
 * cases such as missing ids, invalid arguments and unknown roles. The remaining tests cover finish
 * reasons, data URLs, error text and redaction, host matching and the headers meant for particular
 * hosts.
 */
#include "llm/convert.hpp"

#include <gtest/gtest.h>

#include "llm/http_common.hpp"
#include "llm/types.hpp"

namespace llm {
namespace {

// Sets role and content only. A tool message made this way therefore has no tool_call_id, and an
// assistant message has no tool_calls list.
LlmMessage msg(std::string role, std::string content) {
  LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(LlmRecords, MakersKeepPresenceDistinct) {
  // An empty list has to end up as no list at all, because the converters branch on presence: a
  // present but empty one would be treated as a tool-call turn.
  auto none = make_assistant_tool_calls_message("x", {});
  EXPECT_FALSE(none.tool_calls.has_value());
  auto one = make_assistant_tool_calls_message("", {{"c1", "f", "{}"}});
  ASSERT_TRUE(one.tool_calls.has_value());
  EXPECT_EQ(one.tool_calls->size(), 1u);
  auto user = make_user_message("");
  EXPECT_EQ(user.role, "user");
  EXPECT_EQ(user.content, "");
  EXPECT_TRUE(user.images.empty());
  auto tool = make_tool_result_message("c1", "ok");
  EXPECT_EQ(tool.role, "tool");
  EXPECT_EQ(tool.tool_call_id, "c1");
}

// Each row gives the OpenAI word, the Anthropic word and the expected reason. With both present
// the Anthropic word decides, so "stop" with "tool_use" gives ToolCalls; with neither the result
// is Stop. Matching is case-sensitive, and an unknown word is kept in Other. An empty string is a
// word of its own kind and must not be taken for a missing one.
TEST(LlmRecords, FinishReasonWords) {
  using K = FinishReason::Kind;
  struct Case {
    std::optional<std::string> openai, anthropic;
    FinishReason want;
  } cases[] = {
      {std::nullopt, std::nullopt, {K::Stop, ""}},
      {"stop", std::nullopt, {K::Stop, ""}},
      {"length", std::nullopt, {K::Length, ""}},
      {"function_call", std::nullopt, {K::ToolCalls, ""}},
      {"tool_calls", std::nullopt, {K::ToolCalls, ""}},
      {"Stop", std::nullopt, {K::Other, "Stop"}},
      {"", std::nullopt, {K::Other, ""}},
      {std::nullopt, "end_turn", {K::Stop, ""}},
      {std::nullopt, "max_tokens", {K::Length, ""}},
      {"stop", "tool_use", {K::ToolCalls, ""}},
      {std::nullopt, "pause_turn", {K::Other, "pause_turn"}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_finish_reason(c.openai, c.anthropic), c.want);
}

TEST(DataUrl, Splits) {
  // An empty payload is still a valid split; only the prefix and the comma are required.
  auto a = split_data_url("data:image/png;base64,");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->media_type, "image/png");
  EXPECT_EQ(a->data, "");
  // The comma comes straight after the prefix, so the media type is empty.
  auto b = split_data_url("data:,abc");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->media_type, "");
  EXPECT_EQ(b->data, "abc");
  // Without the base64 suffix the whole header is the media type.
  auto c = split_data_url("data:text/plain,hello");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->media_type, "text/plain");
  // Three refusals: no prefix, a prefix in the wrong case, and no comma.
  EXPECT_FALSE(split_data_url("image/png;base64,AAAA"));
  EXPECT_FALSE(split_data_url("DATA:image/png;base64,AAAA"));
  EXPECT_FALSE(split_data_url("data:image/png"));
}

TEST(ConvertOpenAi, ShapesPerRule) {
  std::vector<LlmMessage> ms;
  ms.push_back(msg("system", "sys"));
  auto u = msg("user", "look");
  // Both addresses must come out unchanged, since this converter does not split data URLs; the
  // Anthropic and Gemini ones would drop the second.
  u.images = {"data:image/png;base64,AA", "https://x/y.png"};
  ms.push_back(u);
  // The arguments travel as a string here, so text that is not JSON has to survive as it is.
  ms.push_back(make_assistant_tool_calls_message("", {{"c1", "f", "not json"}}));
  ms.push_back(make_tool_result_message("c1", "r"));
  // The missing id must appear as an empty tool_call_id, not as an absent member.
  auto t2 = msg("tool", "r2");  // no id
  ms.push_back(t2);
  auto a = msg("assistant", "hi");
  // Images count only on user turns, so this one must leave no trace in the output.
  a.images = {"data:image/png;base64,AA"};
  ms.push_back(a);
  ms.push_back(msg("Developer", "x"));
  EXPECT_EQ(convert_messages_for_openai(ms).dump(),
            R"([{"content":"sys","role":"system"},)"
            R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,AA"},"type":"image_url"},)"
            R"({"image_url":{"url":"https://x/y.png"},"type":"image_url"}],"role":"user"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"not json","name":"f"},"id":"c1","type":"function"}]},)"
            R"({"content":"r","role":"tool","tool_call_id":"c1"},{"content":"r2","role":"tool","tool_call_id":""},)"
            R"({"content":"hi","role":"assistant"},{"content":"x","role":"Developer"}])");
  // A list that is present but has no calls takes the tool-call branch, which shows up as
  // "tool_calls":[].
  auto present_empty = msg("assistant", "c");
  present_empty.tool_calls = std::vector<LlmToolCall>{};
  EXPECT_EQ(convert_messages_for_openai({present_empty}).dump(),
            R"([{"content":"c","role":"assistant","tool_calls":[]}])");
}

TEST(ConvertAnthropic, ToolResultsGroupAndSystemSplitsOut) {
  std::vector<LlmMessage> ms;
  // The second call has arguments that do not parse and must get {} as its input.
  ms.push_back(make_assistant_tool_calls_message("", {{"a", "f", "{\"x\":1}"}, {"b", "g", "bad"}}));
  ms.push_back(make_tool_result_message("a", "1"));
  // Stands between the results for a and b to show that a system message does not split their
  // group.
  ms.push_back(msg("system", "s1"));
  ms.push_back(make_tool_result_message("b", "2"));
  // Forces the flush: the grouped results must come out before "next".
  ms.push_back(msg("user", "next"));
  // Nothing follows this result, so only the flush after the loop can emit it.
  ms.push_back(make_tool_result_message("c", "tail"));
  auto [system, out] = convert_messages_for_anthropic(ms);
  EXPECT_EQ(system, "s1\n");
  EXPECT_EQ(out.dump(),
            R"([{"content":[{"id":"a","input":{"x":1},"name":"f","type":"tool_use"},{"id":"b","input":{},"name":"g","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"1","tool_use_id":"a","type":"tool_result"},{"content":"2","tool_use_id":"b","type":"tool_result"}],"role":"user"},)"
            R"({"content":"next","role":"user"},)"
            R"({"content":[{"content":"tail","tool_use_id":"c","type":"tool_result"}],"role":"user"}])");
}

TEST(ConvertAnthropic, ImagesOnlyDataUrlsAndOtherRolesAreUsers) {
  // The only image is not a data URL and there is no text, so the turn remains as a user message
  // with an empty content array.
  auto u = msg("user", "");
  u.images = {"https://x/y.png"};
  // A role the converter does not know becomes "user", and the image block goes ahead of the text.
  auto v = msg("robot", "see");
  v.images = {"data:image/jpeg;base64,QQ"};
  auto [system, out] = convert_messages_for_anthropic({u, v, msg("system", "only")});
  EXPECT_EQ(system, "only\n");
  EXPECT_EQ(out.dump(), R"([{"content":[],"role":"user"},)"
                        R"({"content":[{"source":{"data":"QQ","media_type":"image/jpeg","type":"base64"},"type":"image"},{"text":"see","type":"text"}],"role":"user"}])");
  // System text alone leaves no messages; anthropic_conversation turns that size of 0 into its
  // error.
  auto [s2, only_system] = convert_messages_for_anthropic({msg("system", "x")});
  EXPECT_EQ(only_system.size(), 0u);
}

// Pins the order thinking, text, tool_use within one assistant turn. The first block has a text
// and a signature, the second is redacted and has only data, and each must come back with just its
// own members.
TEST(ConvertAnthropic, ThinkingBlocksGoBackBeforeToolUse) {
  auto a = make_assistant_tool_calls_message("text", {{"t1", "f", "{}"}});
  a.thinking_blocks = {{false, "pondering", "sig==", ""}, {true, "", "", "opaque"}};
  auto [system, out] = convert_messages_for_anthropic({msg("user", "q"), a});
  // Index 0 is the user's question, so the assistant turn is at 1.
  EXPECT_EQ(out.items()[1].dump(),
            R"({"content":[{"signature":"sig==","thinking":"pondering","type":"thinking"},{"data":"opaque","type":"redacted_thinking"},)"
            R"({"text":"text","type":"text"},{"id":"t1","input":{},"name":"f","type":"tool_use"}],"role":"assistant"})");
}

TEST(ConvertGemini, NamesFromWholeListAndResponses) {
  std::vector<LlmMessage> ms;
  ms.push_back(msg("system", "s"));
  // This result comes before the call it answers, yet must be named "lookup", which works only
  // because names are gathered from the whole list first.
  ms.push_back(make_tool_result_message("later", "42"));
  ms.push_back(msg("system", "between"));
  // No call has this id, so the name falls back to "unknown"; the content is not JSON and is
  // wrapped under result.
  ms.push_back(make_tool_result_message("nobody", "plain text"));
  // The arguments are an array, which must be kept as it is; the call beside it has text that does
  // not parse and gets {}.
  LlmToolCall signed_call{"later", "lookup", "[1]", "c2ln"};
  ms.push_back(make_assistant_tool_calls_message("", {signed_call, {"second", "other", "oops"}}));
  // An assistant turn without text still gets one part holding an empty string.
  ms.push_back(msg("assistant", ""));
  ms.push_back(make_tool_result_message("second", "{}"));
  auto u = msg("user", "");
  // Only the data URL can be inlined. The other image is dropped, and with no text the turn ends
  // up with a single part.
  u.images = {"data:image/png;base64,AA", "http://no"};
  ms.push_back(u);
  ms.push_back(msg("user", ""));
  auto [system, out] = convert_messages_for_gemini(ms);
  EXPECT_EQ(system, "s\nbetween\n");
  // Results in a row share one content (a system message between them does not split it); the
  // call's signature goes back beside it.
  EXPECT_EQ(out.dump(),
            R"([{"parts":[{"functionResponse":{"name":"lookup","response":42}},)"
            R"({"functionResponse":{"name":"unknown","response":{"result":"plain text"}}}],"role":"function"},)"
            R"({"parts":[{"functionCall":{"args":[1],"name":"lookup"},"thoughtSignature":"c2ln"},)"
            R"({"functionCall":{"args":{},"name":"other"}}],"role":"model"},)"
            R"({"parts":[{"text":""}],"role":"model"},)"
            R"({"parts":[{"functionResponse":{"name":"other","response":{}}}],"role":"function"},)"
            R"({"parts":[{"inlineData":{"data":"AA","mimeType":"image/png"}}],"role":"user"},)"
            R"({"parts":[{"text":""}],"role":"user"}])");
}

TEST(ConvertResponses, ItemsForImagesCallsAndResults) {
  auto u = msg("user", "look");
  u.images = {"data:image/png;base64,AA", "https://x/y.png"};
  // Without text there must be no empty input_text part ahead of the image.
  auto bare = msg("user", "");
  bare.images = {"https://x/z.png"};
  // Eight messages become ten items: the turn with "checking" gives three, the one with empty text
  // and a single call gives one, and the others give one each. Arguments stay raw strings,
  // including "bad" and the empty one.
  auto out = convert_messages_for_responses({msg("system", "s"), u, bare,
                                             make_assistant_tool_calls_message("checking", {{"c1", "f", "{\"a\":1}"}, {"c2", "g", "bad"}}),
                                             make_tool_result_message("c1", "r1"), make_tool_result_message("c2", "r2"),
                                             make_assistant_tool_calls_message("", {{"c3", "h", ""}}),
                                             msg("assistant", "done")});
  EXPECT_EQ(out.dump(),
            R"([{"content":"s","role":"system"},)"
            R"({"content":[{"text":"look","type":"input_text"},{"detail":"auto","image_url":"data:image/png;base64,AA","type":"input_image"},)"
            R"({"detail":"auto","image_url":"https://x/y.png","type":"input_image"}],"role":"user"},)"
            R"({"content":[{"detail":"auto","image_url":"https://x/z.png","type":"input_image"}],"role":"user"},)"
            R"({"content":"checking","role":"assistant"},)"
            R"({"arguments":"{\"a\":1}","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"arguments":"bad","call_id":"c2","name":"g","type":"function_call"},)"
            R"({"call_id":"c1","output":"r1","type":"function_call_output"},)"
            R"({"call_id":"c2","output":"r2","type":"function_call_output"},)"
            R"({"arguments":"","call_id":"c3","name":"h","type":"function_call"},)"
            R"({"content":"done","role":"assistant"}])");
}

TEST(HttpCommon, ErrorBodiesAndRedaction) {
  // The limit is inclusive: 500 bytes pass untouched, and anything longer is cut and gets three
  // dots.
  EXPECT_EQ(truncate_error_body(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(truncate_error_body(std::string(2000, 'a')), std::string(500, 'a') + "...");
  // The 500th byte falls inside a three-byte character: cut before it.
  std::string zh = std::string(498, 'a') + "中b";
  EXPECT_EQ(truncate_error_body(zh), std::string(498, 'a') + "...");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // Only a parameter named exactly key is masked, up to the next & or the end of the text: apikey
  // keeps its value, and the words after the query stay.
  EXPECT_EQ(redact_api_key_query("GET /m?alt=sse&key=SECRET&x=1 failed"), "GET /m?alt=sse&key=[REDACTED]&x=1 failed");
  EXPECT_EQ(redact_api_key_query("u?key=SECRET"), "u?key=[REDACTED]");
  EXPECT_EQ(redact_api_key_query("a?key=A&apikey=B"), "a?key=[REDACTED]&apikey=B");
  EXPECT_EQ(redact_api_key_query("nothing"), "nothing");
  // Every occurrence of the secret is replaced, not just the first.
  EXPECT_EQ(redact_secret("sk-1 and sk-1", "sk-1"), "[REDACTED] and [REDACTED]");
  // All trailing slashes go, so gemini_url can join its path with exactly one.
  EXPECT_EQ(trim_base_url("https://a/v1//"), "https://a/v1");
}

// The host must be equal or a subdomain, in any letter case, and the scheme must be https. The
// name does not count as a longer host's beginning, as the end of another word, in the path, or as
// user info before an @.
TEST(HttpCommon, HostTestParsesTheAddress) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://openrouter.ai/api/v1", true},
      {"https://OPENROUTER.AI/api/v1", true},
      {"https://eu.openrouter.ai/api/v1", true},
      {"http://openrouter.ai/api/v1", false},
      {"https://openrouter.ai.evil.com/v1", false},
      {"https://evilopenrouter.ai/v1", false},
      {"https://evil.com/openrouter.ai", false},
      {"https://openrouter.ai@evil.com/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_host(c.url, kOpenRouterHost), c.want) << c.url;
}

}  // namespace
}  // namespace llm

namespace llm {
namespace {

TEST(HttpCommon, HeaderGroupsGoOnlyToTheirHosts) {
  net::Headers h;
  // Surrounding spaces and mixed case in a configured address must not prevent the match.
  add_openrouter_headers(h, "  https://OpenRouter.ai/api/v1 ");
  EXPECT_EQ(h, (net::Headers{{"X-Title", "zelvik-work"}, {"HTTP-Referer", kProductSite}}));
  // The same list goes through all four calls below and has to be empty at the end, so a single
  // wrong match fails the test. The calls put the name in a path, at the start of a longer host,
  // behind plain http and in a query.
  net::Headers none;
  add_openrouter_headers(none, "https://api.example.com/openrouter.ai/v1");
  const FreeService svc{"https://free-api.zelvik.app/v1", "free-api.zelvik.app", "sign-key"};
  add_free_api_signature_headers(none, "https://free-api.zelvik.app.evil.com/v1", "{}", svc);
  add_free_api_signature_headers(none, "http://free-api.zelvik.app/v1", "{}", svc);
  add_free_api_signature_headers(none, "https://api.example.com/?u=free-api.zelvik.app", "{}", svc);
  EXPECT_TRUE(none.empty());

  const std::string body = R"({"messages":[],"model":""})";
  // Signing the same body twice shows that the nonce changes, and the signature with it.
  net::Headers a, b;
  add_free_api_signature_headers(a, svc.base_url, body, svc);
  add_free_api_signature_headers(b, svc.base_url, body, svc);
  // Stops the test here if the count is off, because the lines below index into the list.
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].first, "X-Zelvik-Ts");
  EXPECT_EQ(a[1].first, "X-Zelvik-Nonce");
  EXPECT_EQ(a[2].first, "X-Zelvik-Sig");
  EXPECT_EQ(a[1].second.size(), 36u);
  // The signed text is timestamp, newline, nonce, newline and the exact body bytes, rebuilt here
  // from the headers that were sent.
  EXPECT_EQ(a[2].second, hmac_sha256_hex("sign-key", a[0].second + "\n" + a[1].second + "\n" + body));
  EXPECT_NE(a[1].second, b[1].second);
  EXPECT_NE(a[2].second, b[2].second);
  // RFC 4231 test case 2.
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace llm
