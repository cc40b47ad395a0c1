// Parse throughput of a streamed model reply: about 10 MB of event stream in the recorded wire
// shape of each protocol (mixed Chinese and ASCII text deltas, a few tool-call deltas, usage,
// the end marker), held in memory and fed in chunks of 1-16 KiB, as the transport hands them
// over, through SseLineReader and the protocol's read state, up to the assembled reply.
//
//   bench_llm_stream_parse [benchmark flags]
//   bench_llm_stream_parse --write DIR    writes DIR/openai.sse, DIR/openai.chunks and
//                                         DIR/openai.expect.json for bench/sdk_stream_parse.mjs
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/openai_chat.hpp"
#include "net/sse.hpp"

namespace {

constexpr std::size_t kTarget = 10 * 1000 * 1000;

// The pieces one text delta carries in real streams: a token or two, Chinese, ASCII, emoji,
// Markdown and characters that need escapes.
const char* const kPieces[] = {
    "你好",     "，这是",     "泽维克",   "工作台",     "的流式",     "回复。",   "\n\n",      "我们",
    "先看",     "一下",       " `src/llm`", " 的",       "结构",       "：",       "\n- ",      "**读取器**",
    "把字节流", "切成",       "行",       "；",         " 🙂",        " and",     " the",      " stream",
    " state",   " \"引号\"",  "和\\",     "反斜杠",     "\t缩进",     "1.",       " 2024",     "年",
    "12",       "月",         "的",       "数据",       "表明",       "，",       "性能",      "提升了",
    " 37%",     "。",         "\n```cpp\n", "int x = 1;", "\n```\n", "最后",     "总结",      "一下。"};
constexpr std::size_t kPieceCount = sizeof kPieces / sizeof kPieces[0];

std::string json_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// xorshift32: a fixed sequence from its seed, so every run builds the same bytes.
struct XorShift {
  std::uint32_t x;
  std::uint32_t next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

std::string obfuscation(XorShift& rng) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(1 + rng.next() % 12, 'x');
  for (auto& c : s) c = kAlpha[rng.next() % 62];
  return s;
}

// The arguments of a write_file call, as a model streams them: a JSON text cut into pieces of a
// few characters, each piece a JSON string inside the chunk.
std::vector<std::string> argument_pieces(std::size_t approx_bytes, XorShift& rng) {
  std::string body;
  for (std::size_t i = 0; body.size() < approx_bytes; ++i) body += kPieces[(i * 7) % kPieceCount];
  std::string args = "{\"path\":\"notes/周报.md\",\"content\":\"" + json_escape(body) + "\"}";
  std::vector<std::string> out;
  for (std::size_t at = 0; at < args.size();) {
    std::size_t n = 2 + rng.next() % 6;
    // Keep each piece whole UTF-8: move the cut past continuation bytes.
    while (at + n < args.size() && (static_cast<unsigned char>(args[at + n]) & 0xC0) == 0x80) ++n;
    out.push_back(args.substr(at, n));
    at += n;
  }
  return out;
}

struct Stream {
  std::string bytes;
  std::size_t content_bytes = 0;  // the assembled reply's text
  std::vector<std::string> tool_names;
  std::vector<std::size_t> argument_bytes;
};

// An OpenAI chat-completions stream with usage at the end: role chunk, text deltas, two tool
// calls (the second one's arguments some 6 KB in 2-7 byte pieces), the finish chunk, usage, [DONE].
Stream openai_stream() {
  Stream s;
  XorShift rng{0x9E3779B9u};
  const std::string head =
      R"(data: {"id":"chatcmpl-CmZt7bQx2Vn4Lr8Kd1Ya","object":"chat.completion.chunk","created":1765843200,)"
      R"("model":"gpt-4.1-2025-04-14","service_tier":"default","system_fingerprint":"fp_b3f1157249","choices":[)";
  auto chunk = [&](const std::string& choices_and_rest) {
    s.bytes += head;
    s.bytes += choices_and_rest;
    s.bytes += R"(,"obfuscation":")" + obfuscation(rng) + "\"}\n\n";
  };
  chunk(R"({"index":0,"delta":{"role":"assistant","content":"","refusal":null},"logprobs":null,"finish_reason":null}])");
  // The tool calls and the end are built first, aside, so that the text fills the rest.
  std::string tail;
  std::swap(s.bytes, tail);
  const struct {
    const char* id;
    const char* name;
    std::size_t approx;
  } calls[] = {{"call_q1VtY7n3oUe5Wb2Hk9Ls", "read_file", 20}, {"call_Xc4Rm8Jd0Tf6Zp1Ag7Nw", "write_file", 6000}};
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string idx = std::to_string(k);
    chunk(R"({"index":0,"delta":{"tool_calls":[{"index":)" + idx + R"(,"id":")" + calls[k].id +
          R"(","type":"function","function":{"name":")" + calls[k].name +
          R"(","arguments":""}}]},"logprobs":null,"finish_reason":null}])");
    std::size_t total = 0;
    for (const auto& p : argument_pieces(calls[k].approx, rng)) {
      total += p.size();
      chunk(R"({"index":0,"delta":{"tool_calls":[{"index":)" + idx + R"(,"function":{"arguments":")" + json_escape(p) +
            R"("}}]},"logprobs":null,"finish_reason":null}])");
    }
    s.tool_names.push_back(calls[k].name);
    s.argument_bytes.push_back(total);
  }
  chunk(R"({"index":0,"delta":{},"logprobs":null,"finish_reason":"tool_calls"}])");
  chunk(R"(],"usage":{"prompt_tokens":2712,"completion_tokens":61480,"total_tokens":64192,)"
        R"("prompt_tokens_details":{"cached_tokens":0,"audio_tokens":0},"completion_tokens_details":)"
        R"({"reasoning_tokens":0,"audio_tokens":0,"accepted_prediction_tokens":0,"rejected_prediction_tokens":0}})");
  s.bytes += "data: [DONE]\n\n";
  std::swap(s.bytes, tail);
  while (s.bytes.size() + tail.size() < kTarget) {
    const char* piece = kPieces[rng.next() % kPieceCount];
    s.content_bytes += std::strlen(piece);
    chunk(R"({"index":0,"delta":{"content":")" + json_escape(piece) + R"("},"logprobs":null,"finish_reason":null}])");
  }
  s.bytes += tail;
  return s;
}

// An Anthropic messages stream: message_start, a thinking block with its signature, a text
// block, a tool_use block streamed as input_json_delta, message_delta, message_stop.
Stream anthropic_stream() {
  Stream s;
  XorShift rng{0x85EBCA6Bu};
  auto event = [&](const char* name, const std::string& data) {
    s.bytes += "event: ";
    s.bytes += name;
    s.bytes += "\ndata: ";
    s.bytes += data;
    s.bytes += "\n\n";
  };
  event("message_start",
        R"({"type":"message_start","message":{"model":"claude-sonnet-4-5-20250929","id":"msg_01XFDUDYJgAACzvnptvVoYEL",)"
        R"("type":"message","role":"assistant","content":[],"stop_reason":null,"stop_sequence":null,"usage":)"
        R"({"input_tokens":2712,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"cache_creation":)"
        R"({"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0},"output_tokens":3,"service_tier":"standard"}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
  event("ping", R"({"type": "ping"})");
  for (int i = 0; i < 200; ++i)
    event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":")" +
                                     json_escape(kPieces[rng.next() % kPieceCount]) + "\"}}");
  event("content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds"}})");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  // The tool block and the end are built first, aside, so that the text fills the rest.
  std::string tail;
  std::swap(s.bytes, tail);
  event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  event("content_block_start",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"write_file","input":{}}})");
  std::size_t total = 0;
  for (const auto& p : argument_pieces(6000, rng)) {
    total += p.size();
    event("content_block_delta",
          R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":")" + json_escape(p) + "\"}}");
  }
  event("content_block_stop", R"({"type":"content_block_stop","index":2})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":61480}})");
  event("message_stop", R"({"type":"message_stop"})");
  std::swap(s.bytes, tail);
  while (s.bytes.size() + tail.size() < kTarget) {
    const char* piece = kPieces[rng.next() % kPieceCount];
    s.content_bytes += std::strlen(piece);
    event("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":")" + json_escape(piece) + "\"}}");
  }
  s.bytes += tail;
  s.tool_names.push_back("write_file");
  s.argument_bytes.push_back(total);
  return s;
}

// A Gemini stream (alt=sse, CRLF line ends): larger text chunks of several tokens each, usage
// on every chunk, a functionCall part and the finish reason at the end.
Stream gemini_stream() {
  Stream s;
  XorShift rng{0xC2B2AE35u};
  std::uint64_t tokens = 0;
  auto chunk = [&](const std::string& parts, const char* finish) {
    tokens += 12;
    s.bytes += R"(data: {"candidates": [{"content": {"parts": [)" + parts + R"(],"role": "model"})";
    if (finish) s.bytes += std::string(R"(,"finishReason": ")") + finish + "\"";
    s.bytes += R"(,"index": 0}],"usageMetadata": {"promptTokenCount": 2712,"candidatesTokenCount": )" + std::to_string(tokens) +
               R"(,"totalTokenCount": )" + std::to_string(tokens + 2712) +
               R"(,"promptTokensDetails": [{"modality": "TEXT","tokenCount": 2712}]},"modelVersion": "gemini-2.5-flash",)"
               R"("responseId": "3kVAaZ6dNq2Mz7IPq4yLsQ0"})" "\r\n\r\n";
  };
  while (s.bytes.size() + 600 < kTarget) {
    std::string text;
    for (int k = 0; k < 8; ++k) text += kPieces[rng.next() % kPieceCount];
    s.content_bytes += text.size();
    chunk(R"({"text": ")" + json_escape(text) + "\"}", nullptr);
  }
  chunk(R"({"functionCall": {"name": "write_file","args": {"path": "notes/周报.md","content": "本周完成了流式读取器。"}},)"
        R"("thoughtSignature": "CiIBVKhc7oDPpfrg6rS0f/1eI/PwyhD4tQwC5yNXBQIgr1SMCnIBVKhc7u"})",
        "STOP");
  s.tool_names.push_back("write_file");
  return s;
}

// Chunk sizes of 1-16 KiB; --write hands the same list to bench/sdk_stream_parse.mjs.
std::vector<std::size_t> chunk_sizes(std::size_t total) {
  XorShift rng{0x2545F491u};
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < total;) {
    std::size_t n = 1024 + rng.next() % (15 * 1024 + 1);
    n = std::min(n, total - at);
    out.push_back(n);
    at += n;
  }
  return out;
}

template <class State>
llm::LlmStreamReply parse_once(const Stream& s, const std::vector<std::size_t>& sizes, std::size_t& text_seen) {
  State state([&text_seen](std::string_view t) { text_seen += t.size(); },
              [&text_seen](std::string_view t) { text_seen += t.size(); });
  net::SseLineReader reader([&state](std::string_view payload) { return state.handle(payload); });
  std::string_view all(s.bytes);
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    if (!reader.feed(all.substr(at, n))) break;
    at += n;
  }
  auto reply = state.finish();
  if (!reply) {
    std::fprintf(stderr, "stream failed: %s\n", reply.error().message.c_str());
    std::exit(1);
  }
  return std::move(*reply);
}

// The reply must be the one the stream was built to carry, or the figure measures nothing.
void check(const Stream& s, const llm::LlmStreamReply& r) {
  bool ok = r.content.size() == s.content_bytes && r.tool_calls.size() == s.tool_names.size();
  for (std::size_t i = 0; ok && i < r.tool_calls.size(); ++i) {
    ok = r.tool_calls[i].name == s.tool_names[i] && core::parse_json(r.tool_calls[i].arguments).has_value();
    if (ok && i < s.argument_bytes.size()) ok = r.tool_calls[i].arguments.size() == s.argument_bytes[i];
  }
  if (!ok) {
    std::fprintf(stderr, "assembled reply differs from the stream's content\n");
    std::exit(1);
  }
}

// Decimal megabytes per second of CPU time, the figure the README quotes.
void set_rate(benchmark::State& bs, std::size_t bytes) {
  bs.counters["MB"] = benchmark::Counter(static_cast<double>(bs.iterations()) * static_cast<double>(bytes) / 1e6,
                                           benchmark::Counter::kIsRate);
}

template <class State>
void run(benchmark::State& bs, const Stream& s) {
  const auto sizes = chunk_sizes(s.bytes.size());
  std::size_t text_seen = 0;
  check(s, parse_once<State>(s, sizes, text_seen));
  for (auto _ : bs) {
    auto r = parse_once<State>(s, sizes, text_seen);
    benchmark::DoNotOptimize(r);
  }
  set_rate(bs, s.bytes.size());
  bs.counters["stream_MB"] = static_cast<double>(s.bytes.size()) / 1e6;
  bs.counters["chunks"] = static_cast<double>(sizes.size());
}

const Stream& openai() {
  static const Stream s = openai_stream();
  return s;
}

void BM_OpenAiStream(benchmark::State& bs) { run<llm::OpenAiStreamState>(bs, openai()); }
void BM_AnthropicStream(benchmark::State& bs) {
  static const Stream s = anthropic_stream();
  run<llm::AnthropicStreamState>(bs, s);
}
void BM_GeminiStream(benchmark::State& bs) {
  static const Stream s = gemini_stream();
  run<llm::GeminiStreamState>(bs, s);
}

// The line reader alone on the OpenAI stream: how much of the whole is cutting lines.
void BM_OpenAiLinesOnly(benchmark::State& bs) {
  const Stream& s = openai();
  const auto sizes = chunk_sizes(s.bytes.size());
  for (auto _ : bs) {
    std::size_t payloads = 0;
    net::SseLineReader reader([&payloads](std::string_view p) {
      payloads += p.size();
      return true;
    });
    std::string_view all(s.bytes);
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      reader.feed(all.substr(at, n));
      at += n;
    }
    benchmark::DoNotOptimize(payloads);
  }
  set_rate(bs, s.bytes.size());
}

BENCHMARK(BM_OpenAiStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeminiStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiLinesOnly)->Unit(benchmark::kMillisecond);

int write_for_sdk(const std::filesystem::path& dir) {
  const Stream& s = openai();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "openai.sse", std::ios::binary | std::ios::trunc) << s.bytes;
  std::ofstream chunks(dir / "openai.chunks", std::ios::trunc);
  for (std::size_t n : chunk_sizes(s.bytes.size())) chunks << n << '\n';
  // What the assembled reply holds, so the SDK's reading can be checked against ours.
  std::size_t text_seen = 0;
  auto r = parse_once<llm::OpenAiStreamState>(s, chunk_sizes(s.bytes.size()), text_seen);
  check(s, r);
  core::Json calls = core::Json::array();
  for (const auto& c : r.tool_calls)
    calls.push(core::Json::object({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}}));
  core::Json expect = core::Json::object({{"content", r.content},
                                          {"tool_calls", calls},
                                          {"prompt_tokens", *r.prompt_tokens},
                                          {"completion_tokens", *r.completion_tokens}});
  std::ofstream(dir / "openai.expect.json", std::ios::binary | std::ios::trunc) << expect.dump();
  std::printf("wrote %s/openai.sse (%zu bytes)\n", dir.c_str(), s.bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write") return write_for_sdk(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
