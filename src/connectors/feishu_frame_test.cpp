// The Feishu frame codec against hand-written protobuf bytes, and the reassembly of split payloads.
#include "connectors/feishu_frame.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace connectors {
namespace {

using namespace std::chrono_literals;

// Reads bytes as unsigned char so values above 0x7F print as two hex digits instead of negative
// numbers.
std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Takes ints so that 0xFF needs no cast in a braced list; push_back keeps zero bytes that a C
// string would end at.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s.push_back(static_cast<char>(c));
  return s;
}

// 18 is field 3 as a varint, and 2A 0C opens a 12-byte header: 0A 04 plus "type" is 6 bytes, 12 04
// plus "ping" another 6. With service 0 the 18 key disappears.
TEST(FeishuFrame, PingFramesAreTheGoldenBytes) {
  EXPECT_EQ(hex(encode_ws_frame(make_ping_frame(1))), "18 01 2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
  EXPECT_EQ(hex(encode_ws_frame(make_ping_frame(0))), "2A 0C 0A 04 74 79 70 65 12 04 70 69 6E 67");
  // A negative int32 is sign-extended to a ten-byte varint.
  EXPECT_EQ(hex(encode_ws_frame(make_ping_frame(-1))).substr(0, 32), "18 FF FF FF FF FF FF FF FF FF 01");
}

TEST(FeishuFrame, AckCopiesTheFrameAndAppendsBizRt) {
  WsFrame in;
  in.seq_id = 7;
  in.log_id = 9;
  in.service = 3;
  in.method = 1;
  // The incoming biz_rt shows that the acknowledgement adds a second one and leaves the first
  // unchanged.
  in.headers = {{"type", "event"}, {"biz_rt", "1"}};
  in.payload_encoding = "json";
  in.payload_type = "t";
  in.payload = "{...}";
  in.log_id_new = "n";
  // Going through encode and decode checks the acknowledgement as it would look on the wire, not
  // just the struct.
  auto back = decode_ws_frame(encode_ws_frame(make_ack_frame(in, 500, 12)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->seq_id, 7u);
  EXPECT_EQ(back->log_id, 9u);
  EXPECT_EQ(back->service, 3);
  EXPECT_EQ(back->method, 1);
  EXPECT_EQ(back->payload_encoding, "json");
  EXPECT_EQ(back->payload_type, "t");
  EXPECT_EQ(back->log_id_new, "n");
  EXPECT_EQ(back->payload, R"({"code":500,"data":null,"headers":null})");
  ASSERT_EQ(back->headers.size(), 3u);
  EXPECT_EQ(back->headers[1], (std::pair<std::string, std::string>{"biz_rt", "1"}));
  EXPECT_EQ(back->headers[2], (std::pair<std::string, std::string>{"biz_rt", "12"}));
}

TEST(FeishuFrame, DecoderReadsUnknownFieldsLastWinsAndNegativeInt32) {
  // method 1 then method 0 (last wins), unknown varint tag 20, unknown fixed64 tag 21, unknown
  // group tag 22 holding a varint, service -2 as a ten-byte varint, a header with an unknown field.
  std::string b = bytes({0x20, 0x01, 0x20, 0x00, 0xA0, 0x01, 0x05, 0xA9, 0x01, 1, 2, 3, 4, 5, 6, 7, 8,
                         0xB3, 0x01, 0x08, 0x01, 0xB4, 0x01,
                         0x18, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                         0x2A, 0x08, 0x0A, 0x01, 'k', 0x12, 0x01, 'v', 0x18, 0x05,
                         0x42, 0x02, 'h', 'i', 0x42, 0x02, 'o', 'k'});
  // The two-byte keys carry the unknown tags: A0 01 is 160, tag 20 with wire type 0, and B3 01 is
  // 179, tag 22 with wire type 3, closed by B4 01.
  auto f = decode_ws_frame(b);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->method, 0);
  EXPECT_EQ(f->service, -2);
  // The payload appears twice, "hi" then "ok", and the later one replaces the earlier.
  EXPECT_EQ(f->payload, "ok");
  ASSERT_EQ(f->headers.size(), 1u);
  EXPECT_EQ(f->headers[0].first, "k");
  EXPECT_EQ(f->headers[0].second, "v");
  // int32 fields keep the low 32 bits of a wider varint.
  auto wide = decode_ws_frame(bytes({0x18, 0x81, 0x80, 0x80, 0x80, 0x10}));
  ASSERT_TRUE(wide);
  // The varint is 1 + (0x10 << 28), or 2^32 + 1, whose low 32 bits are 1.
  EXPECT_EQ(wide->service, 1);
  auto empty = decode_ws_frame("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, 0);
  EXPECT_TRUE(empty->headers.empty());
}

TEST(FeishuFrame, DecoderRefusesMalformedInputWithoutCrashing) {
  // Each group is properly closed, so depth is the only fault: the 101st group is reached at depth
  // 100.
  std::string deep;
  for (int i = 0; i < 101; ++i) deep += bytes({0xB3, 0x01});  // 101 nested groups of tag 22
  for (int i = 0; i < 101; ++i) deep += bytes({0xB4, 0x01});
  // says is a fragment of the expected message, so a case passes only if the intended check
  // refused the input, not merely some check. For example, AD 01 is 173, tag 21 with wire type 5,
  // which needs four bytes but has one.
  const struct {
    const char* name;
    std::string in;
    const char* says;
  } cases[] = {
      {"tag 0", bytes({0x00, 0x01}), "字段编号为 0"},
      {"wire type 6", bytes({0x0E, 0x01}), "线路类型 6"},
      {"wire type 7", bytes({0x0F}), "线路类型 7"},
      {"known tag, other wire type", bytes({0x0A, 0x01, 0x00}), "线路类型应为 0"},
      {"header as varint", bytes({0x28, 0x01}), "线路类型应为 2"},
      {"truncated varint", bytes({0x08, 0x80}), "截断"},
      {"length past the end", bytes({0x42, 0x05, 'a'}), "超出缓冲区末尾"},
      {"truncated fixed32", bytes({0xAD, 0x01, 0x01}), "定长字段被截断"},
      {"key above 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "超过 32 位"},
      {"stray end of group", bytes({0xB4, 0x01}), "孤立的分组结束"},
      {"unterminated group", bytes({0xB3, 0x01, 0x08, 0x01}), "分组未结束"},
      {"nesting past 100", deep, "嵌套层数"},
      {"bad header", bytes({0x2A, 0x02, 0x0A, 0x05}), "超出缓冲区末尾"},
      {"string not UTF-8", bytes({0x32, 0x01, 0xFF}), "UTF-8"},
  };
  for (const auto& c : cases) {
    auto f = decode_ws_frame(c.in);
    // Must stop the test on an unexpected success, because error() is read on the next line.
    ASSERT_FALSE(f) << c.name;
    EXPECT_NE(f.error().message.find(c.says), std::string::npos) << c.name << ": " << f.error().message;
  }
}

TEST(FeishuFrame, HeaderLookupAndIntegers) {
  // "TYPE" comes before "type" so that a lookup ignoring case would return "x" and fail.
  const FrameHeaders h = {{"TYPE", "x"}, {"type", " Event "}, {"sum", "+2"}, {"seq", " 1"}, {"a", "-"},
                          {"big", "9223372036854775808"}, {"min", "-9223372036854775808"}};
  EXPECT_EQ(find_frame_header(h, "type"), " Event ");
  EXPECT_FALSE(find_frame_header(h, "Type"));
  WsFrame f;
  f.headers = h;
  EXPECT_EQ(frame_type(f), "event");
  EXPECT_EQ(read_frame_header_int(h, "sum", 1), 2);
  EXPECT_EQ(read_frame_header_int(h, "seq", 0), 0);  // a leading blank is malformed
  EXPECT_EQ(read_frame_header_int(h, "a", 5), 5);
  // One above the largest int64, so it falls back to def, while the same digits with a minus sign
  // fit.
  EXPECT_EQ(read_frame_header_int(h, "big", 5), 5);
  EXPECT_EQ(read_frame_header_int(h, "min", 5), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_frame_header_int(h, "absent", 3), 3);
}

// An empty id, sum or seq leaves that header out altogether, which lets the tests reach the
// defaults in add.
WsFrame part(std::string id, std::string sum, std::string seq, std::string payload) {
  WsFrame f;
  f.method = 1;
  if (!id.empty()) f.headers.emplace_back("message_id", id);
  if (!sum.empty()) f.headers.emplace_back("sum", sum);
  if (!seq.empty()) f.headers.emplace_back("seq", seq);
  f.payload = std::move(payload);
  return f;
}

TEST(FeishuFrame, ReassemblyJoinsDropsAndRestarts) {
  using O = FrameReassemblyStore::Outcome;
  // Instants are passed in by hand, so the age checks do not depend on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  FrameReassemblyStore s;
  // Each of these reads as a sum below 2: "abc" and " 2" are malformed and become the default 1,
  // as does the absent header.
  for (const char* sum : {"", "1", "0", "-3", "abc", " 2"}) {
    auto r = s.add(part("", sum, "", "whole"), t0);
    EXPECT_EQ(r.outcome, O::Complete) << sum;
    EXPECT_EQ(r.payload, "whole");
  }
  // The second part comes first, so "AB" below proves the join follows seq and not arrival.
  EXPECT_EQ(s.add(part("m", "2", "1", "B"), t0).outcome, O::Waiting);
  auto r = s.add(part("m", "2", "0", "A"), t0);
  EXPECT_EQ(r.outcome, O::Complete);
  EXPECT_EQ(r.payload, "AB");
  EXPECT_EQ(s.entries(), 0u);
  EXPECT_EQ(s.buffered_bytes(), 0u);

  EXPECT_EQ(s.add(part("", "2", "0", "x"), t0).outcome, O::Dropped);   // no message_id
  EXPECT_EQ(s.add(part("m", "2", "2", "x"), t0).outcome, O::Dropped);  // seq not below sum
  // "+2" parses to 2, so the next frame, with sum "2", belongs to the same entry and does not
  // restart it.
  EXPECT_EQ(s.add(part("m", "+2", "-1", "A"), t0).outcome, O::Waiting);  // seq -1 fills slot 0
  EXPECT_EQ(s.add(part("m", "2", "0", "a"), t0).outcome, O::Waiting);    // same seq replaces
  EXPECT_EQ(s.add(part("m", "3", "2", "C"), t0).outcome, O::Waiting);    // another sum restarts
  EXPECT_EQ(s.add(part("m", "3", "1", "B"), t0).outcome, O::Waiting);
  // The restart discarded the "a" held in slot 0, so this part is needed before the payload
  // completes.
  r = s.add(part("m", "3", "0", "A"), t0);
  EXPECT_EQ(r.payload, "ABC");
  // The part count is checked before message_id, so a frame without an id still reports
  // TooManyParts.
  EXPECT_EQ(s.add(part("", "101", "0", "x"), t0).outcome, O::TooManyParts);
}

TEST(FeishuFrame, ReassemblyPurgesAtThirtySecondsAndIsBounded) {
  using O = FrameReassemblyStore::Outcome;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  FrameReassemblyStore s;
  // Exactly 30 s old at the purge below, which is already enough to be removed.
  s.add(part("old", "2", "0", "A"), t0);
  s.add(part("young", "2", "0", "A"), t0 + 100ms);
  s.add(part("", "", "", ""), t0 + 30s);  // any frame purges first
  EXPECT_EQ(s.entries(), 1u);             // "young" is 29.9 s old
  EXPECT_EQ(s.add(part("young", "2", "1", "B"), t0 + 30s).payload, "AB");

  // Completing "young" left the store empty, so these 64 ids fill it exactly to
  // kMaxPartialPayloads.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(s.add(part(std::to_string(i), "2", "0", "x"), t0).outcome, O::Waiting);
  EXPECT_EQ(s.add(part("65th", "2", "0", "x"), t0).outcome, O::Dropped);
  FrameReassemblyStore big;
  const std::string mib(1024 * 1024, 'x');
  // Sixteen parts of 1 MiB total 16777216 bytes, exactly kMaxBufferedBytes, and are accepted
  // because only a larger total is refused. The sum of 100 keeps the payload incomplete
  // throughout.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(big.add(part("m", "100", std::to_string(i), mib), t0).outcome, O::Waiting);
  EXPECT_EQ(big.add(part("m", "100", "16", mib), t0).outcome, O::Dropped);
  EXPECT_EQ(big.buffered_bytes(), 0u);  // the payload that could not complete is let go whole
}

}  // namespace
}  // namespace connectors
