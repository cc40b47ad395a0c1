/*
 * Checks the events a chat turn sends to the page and the segments kept of its reply. The Batching
 * tests put a fixed clock and an EventLog in place, drive StreamText or the emit functions, and
 * read back what was logged, so time moves only when a test advances it. The Segments tests need
 * neither: they fill a SegmentList and compare its items or its JSON text.
 */
#include "chat/events.hpp"
#include "chat/running_turns.hpp"

#include <gtest/gtest.h>

#include "chat/test_support.hpp"

namespace chat {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;

class Batching : public ::testing::Test {
 protected:
  // The clock goes in before a test body builds its StreamText, so holding times are measured
  // against a clock that starts at the epoch and stands still.
  void SetUp() override {
    clock_ = std::make_shared<core::FixedClock>(std::chrono::system_clock::time_point{});
    core::set_clock(clock_);
    log_ = EventLog::attach();
  }
  void TearDown() override {
    log_->detach();
    // The clock is shared by the whole process; left in place, frozen time would leak into the
    // tests that run next.
    core::set_clock(nullptr);
  }
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (auto& e : log_->named("chat-stream-chunk")) out.push_back(e.payload.find("chunk")->as_string());
    return out;
  }
  std::shared_ptr<core::FixedClock> clock_;
  std::shared_ptr<EventLog> log_;
};

TEST_F(Batching, HoldsSmallPiecesFor32MsAndReleasesLargeOnesAtOnce) {
  auto shown = std::make_shared<ShownText>();
  StreamText text("r1", shown);
  text.append("a");  // the first piece of a turn goes out at once
  EXPECT_EQ(chunks(), std::vector<std::string>{"a"});
  for (int i = 0; i < 6; ++i) {
    // Six steps of 5 ms make 30 ms, just short of the 32 ms window, while 12 characters pile up.
    clock_->advance(5ms);
    text.append("bc");
  }
  EXPECT_EQ(chunks().size(), 1u) << "30 ms after the last emission everything is still held";
  // 30 + 2 = 32 ms: reaching the window exactly is enough, and the append of "d" carries out all
  // 13 held characters as one chunk.
  clock_->advance(2ms);
  text.append("d");
  EXPECT_EQ(chunks().back(), "bcbcbcbcbcbcd");

  // Characters are counted, not bytes: 383 Chinese characters stay pending, 384 go at once.
  std::string han;
  for (int i = 0; i < 383; ++i) han += "字";
  // Only 1 ms has passed since the last emission, so the release below can come from the size
  // alone. In bytes, 383 characters are already 1149.
  clock_->advance(1ms);
  text.append(han);
  EXPECT_EQ(chunks().size(), 2u);
  text.append("字");
  ASSERT_EQ(chunks().size(), 3u);
  EXPECT_EQ(chunks().back(), han + "字");

  // Text left pending goes out only with a forced flush; a forced flush of nothing emits nothing.
  text.append("e");
  // The release of the 384 characters started a new window and the clock has not moved since, so a
  // single letter stays held.
  EXPECT_EQ(chunks().size(), 3u);
  text.flush(true);
  // The first flush empties the pending text, so this one adds no event: the count goes from 3 to
  // 4, not to 5.
  text.flush(true);
  ASSERT_EQ(chunks().size(), 4u);
  EXPECT_EQ(chunks().back(), "e");

  // What went out is the turn's shown text, in order; nothing held back is in it.
  std::string sent;
  for (const auto& c : chunks()) sent += c;
  std::string kept;
  shown->read(0, std::string::npos, kept);
  EXPECT_EQ(kept, sent);
  text.append("f");
  // Still the old size: the shown text grows when a chunk goes out, not when text is appended. The
  // comparison is in bytes, since sent is a plain string.
  EXPECT_EQ(shown->size(), sent.size());
}

TEST_F(Batching, PayloadKeysKeepTheirOrder) {
  // In order: round 2, 10 prompt tokens, no completion count, 30 prompt tokens in total, no
  // completion total, an estimate of 7.
  emit_token_usage("r", {2, 10, std::nullopt, 30, std::nullopt, 7});
  emit_tool_rejected("r", "c1", "timeout", 60);
  emit_clarification("r", "c2", "q", "suggestion", std::nullopt, std::nullopt);
  emit_tool_call("r", "c3", "write_file", "{}", true, {"/h/.config/autostart/ok.desktop"});
  emit_tool_call("r", "c4", "read_file", "{}", false);
  emit_stream_error("r", "保存会话失败: 磁盘已满", core::ErrorKind::disk_full);
  emit_stream_error("r", "坏了");
  auto all = log_->all();
  ASSERT_EQ(all.size(), 7u);
  // Whole dumps are compared, so a moved key fails the test. Here the keys are alphabetical and a
  // missing count is written as null, not left out.
  EXPECT_EQ(all[0].payload.dump(),
            R"({"completion_tokens":null,"estimated_context_tokens":7,"prompt_tokens":10,"request_id":"r","round":2,)"
            R"("total_completion_tokens":null,"total_prompt_tokens":30})");
  EXPECT_EQ(all[1].payload.dump(), R"({"request_id":"r","call_id":"c1","reason":"timeout","timeout_secs":60})");
  // Absent context and options stay in the payload as null, unlike real_paths and error_kind
  // below, which vanish when there is nothing to say.
  EXPECT_EQ(all[2].payload.dump(),
            R"({"request_id":"r","call_id":"c2","question":"q","clarification_type":"suggestion","context":null,)"
            R"("options":null})");
  // Where a call's paths really lead follows the call's own keys, and only where there is one.
  EXPECT_EQ(all[3].payload.dump(), R"({"request_id":"r","call_id":"c3","name":"write_file","arguments":"{}","requires_approval":true,)"
                                   R"("real_paths":["/h/.config/autostart/ok.desktop"]})");
  EXPECT_EQ(all[4].payload.dump(), R"({"request_id":"r","call_id":"c4","name":"read_file","arguments":"{}","requires_approval":false})");
  // An error's kind follows its text, and only where it has one.
  EXPECT_EQ(all[5].payload.dump(), R"({"request_id":"r","error":"保存会话失败: 磁盘已满","error_kind":"disk_full"})");
  EXPECT_EQ(all[6].payload.dump(), R"({"request_id":"r","error":"坏了"})");
}

TEST(Segments, NumberTextAndToolSegmentsInReplyOrder) {
  SegmentList s;
  s.append_text("先看看");
  s.upsert_tool("r", "c1", "read_file", std::string(R"({"path":"a"})"), false);
  // Empty text after a tool call opens no segment; the two pieces that follow share one.
  s.append_text("");
  s.append_text("然后");
  s.append_text("写");
  ASSERT_EQ(s.items().size(), 3u);
  EXPECT_EQ(s.items()[0].segment_id, "text-1");
  EXPECT_EQ(s.items()[1].segment_id, "tool-call-r-c1");
  // The number is the segment's place in the whole list, tools included, so the second text
  // segment is text-3 and not text-2.
  EXPECT_EQ(s.items()[2].segment_id, "text-3");
  EXPECT_EQ(s.items()[2].content, "然后写");

  SegmentList text_only;
  text_only.append_text("只有文字");
  // Without a tool call there is no JSON at all.
  EXPECT_FALSE(text_only.to_json());
}

TEST(Segments, CompleteAndRejectFollowTheStatusRules) {
  SegmentList s;
  // Completing a call never announced creates it with the call_id object as its arguments.
  s.complete_tool("r", "c1", " write_file ", false, "", std::string("拒绝"));
  // The late announcement changes nothing: c1 keeps its name (trimmed to write_file), its
  // arguments and its result.
  s.upsert_tool("r", "c1", "other", std::string("{\"x\":1}"), true);  // done stays done
  s.reject_tool("r", "c2", "timeout", 60);
  // An unknown reason is stored as user_rejected and its 9 seconds are dropped; only the timeout
  // of c2 keeps its seconds.
  s.reject_tool("r", "c3", "whatever", 9);
  s.upsert_tool("r", "c4", "", std::nullopt, true);
  // The second announcement fills in the name and turns approval off, but the arguments stay the
  // call_id object that the first one, having none, put there.
  s.upsert_tool("r", "c4", "run_command", std::string("{\"command\":\"ls\"}"), false);
  auto j = s.to_json();
  ASSERT_TRUE(j);
  EXPECT_EQ(
      j->dump(),
      R"({"segments":[)"
      R"({"segmentId":"tool-call-r-c1","toolCall":{"arguments":"{\"call_id\":\"c1\"}","callId":"c1","collapsed":true,)"
      R"("name":"write_file","requestId":"r","requiresApproval":true,"result":{"error":"拒绝","output":"","success":false},)"
      R"("status":"done"},"type":"tool_call"},)"
      R"({"segmentId":"tool-call-r-c2","toolCall":{"arguments":"{\"call_id\":\"c2\"}","callId":"c2","collapsed":false,)"
      R"("name":"tool_call","rejectedReason":"timeout","rejectedTimeoutSecs":60,"requestId":"r","requiresApproval":true,)"
      R"("status":"rejected"},"type":"tool_call"},)"
      R"({"segmentId":"tool-call-r-c3","toolCall":{"arguments":"{\"call_id\":\"c3\"}","callId":"c3","collapsed":false,)"
      R"("name":"tool_call","rejectedReason":"user_rejected","requestId":"r","requiresApproval":true,"status":"rejected"},)"
      R"("type":"tool_call"},)"
      R"({"segmentId":"tool-call-r-c4","toolCall":{"arguments":"{\"call_id\":\"c4\"}","callId":"c4","collapsed":false,)"
      R"("name":"run_command","requestId":"r","requiresApproval":false,"status":"executing"},"type":"tool_call"}]})");
}

}  // namespace
}  // namespace chat
