// Runs our model client once against a given base URL and prints what it assembled as one JSON
// line, so that a script can hold it against what a provider's official SDK reads from the same
// bytes, and can look at the request we sent.
//
//   zelvik_llm_probe --protocol openai|openai_response|anthropic|gemini --base URL --model ID
//                    --messages plain|system|image|tool_results|tool_results_scalar|tools|agent_tools|
//                               thinking|thinking_empty
//                    [--mode stream|blocking] [--key KEY]
//
// Stream mode prints {"content","reasoning","tool_calls":[{"id","name","arguments",
// "thought_signature"}],"finish_reason","usage":{"prompt_tokens","completion_tokens"},
// "thinking_blocks":[...],"callbacks_match","text_pieces","reasoning_pieces"}, where callbacks_match
// tells whether the pieces handed to on_text / on_reasoning add up to content / reasoning; blocking
// mode prints {"content","model","usage"}.
// A failed call prints {"error": "..."} and exits with 3; bad arguments exit with 2.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.hpp"
#include "connectors/wechat_media.hpp"
#include "core/json.hpp"
#include "llm/blocking.hpp"
#include "llm/stream.hpp"

namespace {

using core::Json;
using settings::ProviderApiKind;

// A 1x1 transparent PNG.
constexpr const char* kPng =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

llm::LlmMessage msg(std::string role, std::string content) {
  llm::LlmMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

std::optional<std::vector<llm::LlmMessage>> conversation(std::string_view set) {
  using namespace llm;
  if (set == "plain" || set == "tools" || set == "agent_tools" || set == "thinking" || set == "thinking_empty") {
    return std::vector{make_user_message("你好，世界 👋 用一句话介绍你自己。")};
  }
  if (set == "system") {
    return std::vector{msg("system", "你是一个简洁的助手。\n只用中文回答。"), make_user_message("1+1=?"),
                       msg("assistant", "2 ✅"), make_user_message("再加 3 呢？")};
  }
  if (set == "image") {
    LlmMessage m = make_user_message("这张图里有什么？🖼");
    m.images.push_back(kPng);
    return std::vector{m};
  }
  if (set == "tool_results") {
    // One assistant turn with two parallel calls (the first carrying a Gemini thought signature
    // and an Anthropic thinking block on the turn), then both results: one JSON, one plain text.
    LlmMessage calls = make_assistant_tool_calls_message(
        "我同时查两个城市。",
        {LlmToolCall{"call_bj", "get_weather", R"({"city":"北京","days":2})", "c2lnbmF0dXJlLTE="},
         LlmToolCall{"call_sh", "get_weather", R"({"city":"上海"})", std::nullopt}});
    calls.thinking_blocks.push_back(LlmThinkingBlock{false, "两个城市可以并行查。", "EqQBsig==", ""});
    return std::vector{make_user_message("北京和上海明天天气如何？"), calls,
                       make_tool_result_message("call_bj", R"({"temp_c":3,"sky":"晴"})"),
                       make_tool_result_message("call_sh", "多云 ☁️ 18°C")};
  }
  if (set == "tool_results_scalar") {
    // Tool outputs that are JSON but no object: a number and a list.
    LlmMessage calls = make_assistant_tool_calls_message(
        "", {LlmToolCall{"call_n", "run_command", R"({"command":"echo 42"})", std::nullopt},
             LlmToolCall{"call_l", "run_command", R"({"command":"echo [1,2,3]"})", std::nullopt}});
    return std::vector{make_user_message("运行两条命令"), calls, make_tool_result_message("call_n", "42"),
                       make_tool_result_message("call_l", "[1,2,3]")};
  }
  return std::nullopt;
}

// One tool in each protocol's own declaration format, as the agent tools hand them over.
std::vector<Json> tools_for(ProviderApiKind kind) {
  const char* text = nullptr;
  switch (kind) {
    case ProviderApiKind::anthropic:
      text = R"({"name":"get_weather","description":"查询城市天气","input_schema":{"type":"object",
        "properties":{"city":{"type":"string","description":"城市名"},"days":{"type":"integer"}},"required":["city"]}})";
      break;
    case ProviderApiKind::gemini:
      text = R"({"functionDeclarations":[{"name":"get_weather","description":"查询城市天气","parameters":{
        "type":"OBJECT","properties":{"city":{"type":"STRING","description":"城市名"},"days":{"type":"INTEGER"}},
        "required":["city"]}}]})";
      break;
    case ProviderApiKind::openai:
    case ProviderApiKind::openai_response:
      text = R"({"type":"function","function":{"name":"get_weather","description":"查询城市天气","parameters":{
        "type":"object","properties":{"city":{"type":"string","description":"城市名"},"days":{"type":"integer"}},
        "required":["city"]}}})";
      break;
  }
  return {*core::parse_json(text)};
}

// Every agent tool (the 33 of the registry and the rows the connectors add, the WeChat ones) in
// the protocol's shape, as a turn sends them.
std::vector<Json> agent_tools_for(ProviderApiKind kind) {
  connectors::register_wechat_tools();
  return agent::tools_in_protocol_format(agent::all_tool_schemas(), kind);
}

std::optional<ProviderApiKind> protocol_of(std::string_view word) {
  if (word == "openai") return ProviderApiKind::openai;
  if (word == "openai_response") return ProviderApiKind::openai_response;
  if (word == "anthropic") return ProviderApiKind::anthropic;
  if (word == "gemini") return ProviderApiKind::gemini;
  return std::nullopt;
}

Json count(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(); }

std::string finish_word(const llm::FinishReason& f) {
  using K = llm::FinishReason::Kind;
  switch (f.kind) {
    case K::Stop:
      return "stop";
    case K::Length:
      return "length";
    case K::ToolCalls:
      return "tool_calls";
    case K::Other:
      break;
  }
  return "other:" + f.word;
}

int print(const Json& j, int code) {
  std::string line = j.dump();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return code;
}

int usage(const char* why) {
  std::fprintf(stderr, "zelvik_llm_probe: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--mode", "stream"}, {"--key", "sk-probe-dummy"}, {"--model", "m-1"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if ((argc - 1) % 2 != 0) return usage("options come in pairs");
  const auto kind = protocol_of(opt["--protocol"]);
  if (!kind) return usage("--protocol must be openai, openai_response, anthropic or gemini");
  if (opt["--base"].empty()) return usage("--base is required");
  const std::string set = opt["--messages"];
  const auto messages = conversation(set);
  if (!messages) return usage("unknown --messages set");
  const std::string mode = opt["--mode"];
  if (mode != "stream" && mode != "blocking") return usage("--mode must be stream or blocking");

  llm::LlmEndpoint ep;
  ep.base_url = opt["--base"];
  ep.api_key = opt["--key"];
  ep.model = opt["--model"];
  ep.protocol = *kind;

  if (mode == "blocking") {
    auto r = llm::call_llm(ep, *messages);
    if (!r) return print(Json::object({{"error", r.error().message}}), 3);
    return print(Json::object({{"content", r->content},
                               {"model", r->model},
                               {"usage", Json::object({{"prompt_tokens", count(r->prompt_tokens)},
                                                       {"completion_tokens", count(r->completion_tokens)}})}}),
                 0);
  }

  std::vector<Json> tools;
  if (set == "tools") tools = tools_for(*kind);
  if (set == "agent_tools") tools = agent_tools_for(*kind);
  std::optional<settings::ThinkingConfig> thinking;
  if (set == "thinking") {
    settings::ThinkingConfig t;
    t.enabled = true;
    t.openai_effort = "high";
    t.anthropic_mode = "adaptive";
    t.anthropic_effort = "medium";
    t.gemini_level = "high";
    thinking = t;
  }
  if (set == "thinking_empty") {
    // A hand-edited config.toml with empty effort and level words.
    settings::ThinkingConfig t;
    t.enabled = true;
    t.openai_effort = "";
    t.anthropic_mode = "adaptive";
    t.anthropic_effort = "";
    t.gemini_level = "";
    thinking = t;
  }
  // The callbacks' pieces must add up to the assembled texts.
  std::string streamed_text, streamed_reasoning;
  std::uint64_t text_pieces = 0, reasoning_pieces = 0;
  llm::LlmStreamRequest request{.endpoint = ep, .messages = *messages, .tools = tools, .thinking = thinking};
  request.on_text = [&](std::string_view s) {
    streamed_text += s;
    ++text_pieces;
  };
  request.on_reasoning = [&](std::string_view s) {
    streamed_reasoning += s;
    ++reasoning_pieces;
  };
  auto r = llm::stream_llm_turn(request);
  if (!r) return print(Json::object({{"error", r.error().message}}), 3);

  Json calls = Json::array();
  for (const auto& c : r->tool_calls) {
    calls.push(Json::object({{"id", c.id},
                             {"name", c.name},
                             {"arguments", c.arguments},
                             {"thought_signature", c.thought_signature ? Json(*c.thought_signature) : Json()}}));
  }
  Json blocks = Json::array();
  for (const auto& b : r->thinking_blocks) {
    blocks.push(Json::object(
        {{"redacted", b.redacted}, {"thinking", b.thinking}, {"signature", b.signature}, {"data", b.data}}));
  }
  const std::string reasoning = r->reasoning.value_or("");
  return print(Json::object({{"content", r->content},
                             {"reasoning", reasoning},
                             {"tool_calls", std::move(calls)},
                             {"finish_reason", finish_word(r->finish_reason)},
                             {"usage", Json::object({{"prompt_tokens", count(r->prompt_tokens)},
                                                     {"completion_tokens", count(r->completion_tokens)}})},
                             {"thinking_blocks", std::move(blocks)},
                             {"callbacks_match", streamed_text == r->content && streamed_reasoning == reasoning},
                             {"text_pieces", text_pieces},
                             {"reasoning_pieces", reasoning_pieces}}),
               0);
}
