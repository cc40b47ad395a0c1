#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

std::vector<std::string> payloads_of(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  SseLineReader r([&](std::string_view p) {
    out.emplace_back(p);
    return true;
  });
  for (const auto& c : chunks) r.feed(c);
  return out;
}

TEST(SseLineReader, CutsLinesAcrossChunks) {
  using V = std::vector<std::string>;
  struct Case {
    V chunks;
    V want;
  } cases[] = {
      {{"data: {\"a\"", ":1}\n\n"}, {"{\"a\":1}"}},
      {{"data: one\r\n\r\ndata: two\r", "\n"}, {"one", "two"}},
      {{": keep-alive\n", "event: x\nid: 3\nretry: 10\n", "data:{\"nospace\":1}\n", "data: ok\n"}, {"ok"}},
      // Every data line is its own payload; no blank line is needed after the last one.
      {{"data: first\ndata: second\n"}, {"first", "second"}},
      // Bytes after the last line feed are never a payload.
      {{"data: whole\n", "data: cut"}, {"whole"}},
      {{"  data: padded  \n"}, {"padded"}},
      // The line is trimmed first, so "data: " alone is too short to be a payload.
      {{"data: \n"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(payloads_of(c.chunks), c.want);
}

TEST(SseLineReader, MultiByteCharacterSplitAcrossChunksArrivesWhole) {
  const std::string zh = "数";  // three bytes
  auto got = payloads_of({"data: " + zh.substr(0, 1), zh.substr(1) + "\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], zh);
  // Broken bytes in a payload arrive as U+FFFD; the payload is still trimmed.
  EXPECT_EQ(payloads_of({"data: a\xff" "b\n", "data: \xE6\x95 \n"}),
            (std::vector<std::string>{"a\xEF\xBF\xBD" "b", "\xEF\xBF\xBD"}));
}

TEST(SseLineReader, StopDropsTheRest) {
  std::vector<std::string> seen;
  SseLineReader r([&](std::string_view p) {
    seen.emplace_back(p);
    return p != "[DONE]";
  });
  EXPECT_FALSE(r.feed("data: a\ndata: [DONE]\ndata: b\n"));
  EXPECT_FALSE(r.feed("data: c\n"));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "[DONE]"}));
}

// Each byte is looked through for a line end once, however the body is cut into chunks: a long
// line that comes in small chunks costs its length, not the square of it (the held bytes were
// searched again at every chunk).
TEST(SseLineReader, EachByteIsSearchedOnceHoweverTheChunksFall) {
  const std::string long_line = "data: " + std::string(64 * 1024, 'x') + "\n";
  const std::string body = "data: a\n: comment\n\n" + long_line + "data: b\r\n" + long_line + "data: c\n";
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{10}, std::size_t{4096}, body.size()}) {
    std::size_t payloads = 0;
    SseLineReader r([&](std::string_view) {
      ++payloads;
      return true;
    });
    for (std::size_t at = 0; at < body.size(); at += chunk) ASSERT_TRUE(r.feed(std::string_view(body).substr(at, chunk)));
    EXPECT_EQ(payloads, 5u) << "chunks of " << chunk;
    EXPECT_EQ(r.searched(), body.size()) << "chunks of " << chunk;
  }
}

}  // namespace
}  // namespace net
