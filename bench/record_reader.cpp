// Decoding a large command request: parse the JSON text and read it into its record.
#include <benchmark/benchmark.h>

#include <string>

#include "core/record.hpp"

namespace {

// Measures how fast a JSON command request of about 1 MiB becomes a typed record. The text is
// built once; each timed pass then parses it into a value tree and reads the tree's "req" member
// into the request record, using the field tables that tie JSON keys to struct members.
struct Attachment {
  std::string path;
  std::optional<std::string> note;
  static const core::RecordDesc& record();
};
ZV_RECORD(Attachment, req("path", &Self::path), opt("note", &Self::note))

struct HistoryItem {
  std::string role;
  std::string content;
  static const core::RecordDesc& record();
};
ZV_RECORD(HistoryItem, req("role", &Self::role), req("content", &Self::content))

struct BigRequest {
  std::string content;
  std::string mode;
  std::vector<HistoryItem> history;
  std::vector<Attachment> attachments;
  std::optional<std::string> session_id;
  static const core::RecordDesc& record();
};
ZV_RECORD(BigRequest, req("content", &Self::content), req("mode", &Self::mode), opt("history", &Self::history),
          opt("attachments", &Self::attachments), opt("session_id", &Self::session_id))

// About 1 MiB: a long history of mixed Chinese and ASCII turns with escapes.
std::string make_request() {
  core::Json history = core::Json::array();
  std::size_t size = 0;
  // The 40 stands in for each turn's keys, role, quotes and escapes; with about 266 bytes of text
  // per turn, the loop ends after some 3,400 turns.
  for (int i = 0; size < 1024 * 1024; ++i) {
    std::string text = "第 " + std::to_string(i) + " 轮：请帮我整理 \"项目周报\"\n- 进度\t完成 80%\n";
    text += std::string(200, 'x');
    size += text.size() + 40;
    history.push(core::Json::object({{"role", i % 2 ? "assistant" : "user"}, {"content", text}}));
  }
  // The attachments array is empty, so the history carries nearly all the decoding work.
  core::Json req = core::Json::object({{"content", "你好"}, {"mode", "agent"}, {"history", history},
                                       {"attachments", core::Json::array()}, {"session_id", "abc"}});
  return core::Json::object({{"req", req}}).dump();
}

void BM_DecodeOneMiBRequest(benchmark::State& state) {
  const std::string text = make_request();
  // Both results die inside the loop body, so freeing the tree and the record is timed too.
  for (auto _ : state) {
    auto args = core::parse_json(text);
    auto rec = core::from_json<BigRequest>(*args->find("req"));
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeOneMiBRequest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
