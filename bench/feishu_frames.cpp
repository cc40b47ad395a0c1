// The Feishu frame codec on its hot path: 100,000 event frames of 1 KiB each decoded, put through
// the reassembly store and answered with an encoded acknowledgement.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "connectors/feishu_frame.hpp"

using namespace connectors;

// Encodes all the frames up front, then times whole passes of decode, reassembly and
// acknowledgement over the same bytes, so building the input stays out of the figures. Each pass
// gives one time, and the times are sorted for the median and minimum.
int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  std::vector<std::string> wire;
  wire.reserve(static_cast<std::size_t>(frames));
  const std::string payload(1024, 'x');
  for (int i = 0; i < frames; ++i) {
    WsFrame f;
    f.seq_id = static_cast<std::uint64_t>(i);
    f.log_id = 42;
    f.service = 9;
    f.method = 1;
    f.headers = {{"type", "event"}, {"trace_id", "t-" + std::to_string(i)}};
    f.payload = payload;
    wire.push_back(encode_ws_frame(f));
  }
  std::vector<double> ms;
  std::size_t acks = 0, bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // A new store for each run, since every run replays the same seq_id values; it is built before
    // t0 is taken.
    FrameReassemblyStore store;
    const auto now = std::chrono::steady_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& w : wire) {
      auto f = decode_ws_frame(w);
      if (!f) return 1;
      auto part = store.add(*f, now);
      if (part.outcome != FrameReassemblyStore::Outcome::Complete) continue;
      // Adding up the encoded sizes puts each acknowledgement to use, and the total is printed.
      bytes += encode_ws_frame(make_ack_frame(*f, 200, 1)).size();
      ++acks;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 9 runs the median is ms[4], the fifth smallest; with 8 it is also ms[4], the upper of the
  // middle two.
  std::printf("%d frames (%zu acks per run, %zu ack bytes): median %.1f ms, min %.1f ms over %d runs\n", frames,
              acks / static_cast<std::size_t>(runs), bytes / static_cast<std::size_t>(runs), ms[ms.size() / 2], ms[0], runs);
}
