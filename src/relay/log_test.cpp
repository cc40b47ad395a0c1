/*
 * Drives the relay log through its public calls and checks the three places an event lands in: the
 * registry entry's ring, the log file and the database table. The fixture starts registry entries
 * and reads rings and lines back, while the tests plant file contents of their own to reach size
 * limits, old dates and broken lines. Starting an entry logs an event itself, so expected totals
 * are one above the appends a test makes for it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "relay/test_support.hpp"
#include "relay/text.hpp"
#include "usage_db/usage_db.hpp"

namespace relay::testing {
namespace {

class RelayLog : public RelayTest {
 protected:
  void start_entry(const std::string& key, Platform platform) {
    RelayModeDecision d{"chat", "chat", std::nullopt};
    ASSERT_TRUE(try_mark_relay_started(key, d, "auto_read", platform, make_cancel_signal()));
  }
  // Copies the ring out inside the registry callback, so the assertions work on a snapshot. An
  // unknown key gives an empty vector, the same as an empty ring.
  std::vector<RelayLogItem> ring(const std::string& key) {
    std::vector<RelayLogItem> out;
    with_registry([&](std::map<std::string, RelayEntry>& m) {
      if (auto it = m.find(key); it != m.end()) out.assign(it->second.recent_logs.begin(), it->second.recent_logs.end());
    });
    return out;
  }
  // Counts newline characters, so a last line without one would not be counted.
  std::size_t lines() {
    const std::string t = slurp(relay_log_file_path());
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }
};

TEST_F(RelayLog, AnEventLandsInItsRingTheFileAndTheTable) {
  start_entry("r1", Platform::Feishu);
  // Covers the clean-up of the inputs: a blank chat id becomes absent, " m1 " is trimmed, and a
  // preview of 181 characters is cut to 180 plus "...".
  append_relay_log("r1", "incoming", std::string("  "), std::string(" m1 "), {}, std::string(181, 'x'), "received",
                   std::string("u-9"));
  append_relay_log("r1", "system", {}, {}, {}, "   ", "nothing");  // blank preview: recorded nowhere
  const auto items = *read_relay_log_file();
  ASSERT_EQ(items.size(), 2u);  // the start event and this one
  // The file runs oldest first, so the newest event is at the back; the page below runs newest
  // first and has it at the front.
  const auto& it = items.back();
  EXPECT_EQ(it.platform, "feishu");
  EXPECT_FALSE(it.chat_id);
  EXPECT_EQ(it.message_id, "m1");
  EXPECT_EQ(it.preview, std::string(180, 'x') + "...");
  EXPECT_EQ(it.sender_id, "u-9");
  EXPECT_EQ(ring("r1").size(), 2u);
  const auto page = list_remote_chat_logs(40, 0, std::nullopt);
  ASSERT_EQ(page.total, 2u);
  EXPECT_EQ(page.items.front().status, "received");
  EXPECT_EQ(page.items.front().sender_id, "u-9");
  EXPECT_EQ(page.items.front().relay_key, "r1");
}

TEST_F(RelayLog, CompactionStartsAboveTheLimitAndKeepsConcurrentAppends) {
  // With the clock fixed, the probe's timestamp equals the one append_relay_log writes, so both
  // lines match byte for byte.
  fix_clock("2026-01-02T03:04:05Z");
  // The line an event with no entry writes, at the fixed time.
  RelayLogItem probe{now_rfc3339(), "system", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "p", "s", std::nullopt, std::nullopt};
  probe.relay_key = "k";
  const std::size_t event_line = serialize_relay_log_item(probe).size() + 1;
  const std::string filler = std::string(99, 'f') + "\n";
  for (std::uintmax_t target : {kRelayLogCompactBytes, kRelayLogCompactBytes + 1}) {
    std::string text;
    // What the file must hold before the append, so that the event's own line brings it to exactly
    // the target: 6291456 bytes stay as they are, 6291457 are compacted.
    const std::size_t room = target - event_line;
    while (text.size() + filler.size() <= room) text += filler;
    text += std::string(room - text.size() - 1, 'g') + "\n";
    spit(relay_log_file_path(), text);
    append_relay_log("k", "system", {}, {}, {}, "p", "s");
    if (target == kRelayLogCompactBytes) {
      EXPECT_EQ(fs::file_size(relay_log_file_path()), target);
    } else {
      EXPECT_EQ(lines(), kRelayLogKeepLines);
      // Compaction keeps the tail: the event that triggered it is still the last line.
      EXPECT_TRUE(slurp(relay_log_file_path()).ends_with(serialize_relay_log_item(probe) + "\n"));
    }
  }
  // Appends from several threads while the file crosses the limit again: none is lost.
  std::string big;
  while (big.size() < kRelayLogCompactBytes) big += filler;
  // Whole 100-byte lines up to 6291500 bytes, already above the limit, so compaction falls among
  // the concurrent appends. The filler is not JSON and read_relay_log_file skips it.
  spit(relay_log_file_path(), big);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) append_relay_log("k", "system", {}, {}, {}, fmt::format("t{}-{}", t, i), "s");
    });
  for (auto& t : threads) t.join();
  const auto items = *read_relay_log_file();
  std::set<std::string> previews;
  for (const auto& i : items) previews.insert(i.preview);
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(previews.contains(fmt::format("t{}-{}", t, i)));
  EXPECT_LE(fs::file_size(relay_log_file_path()), kRelayLogCompactBytes);  // compacted on the way
}

TEST_F(RelayLog, CleanUpKeepsLinesAfterABrokenOneAndGivesEachRingItsPlatform) {
  auto clock = fix_clock("2026-01-10T00:00:00Z");
  start_entry("r1", Platform::Feishu);
  start_entry("r2", Platform::Wechat);
  std::string text;
  auto line = [&](const char* ts, const char* platform, const char* preview) {
    RelayLogItem i{ts, "incoming", std::string(platform), std::nullopt, std::nullopt, std::nullopt, preview, "received", std::nullopt, std::nullopt};
    text += serialize_relay_log_item(i) + "\n";
  };
  line("2025-12-01T00:00:00+00:00", "feishu", "old");
  line("2026-01-09T00:00:00+00:00", "feishu", "f-new");
  text += "{not json\n";
  text += "\xff\xfe broken utf-8\n";
  line("2026-01-09T01:00:00+00:00", "wechat", "w-new");
  // Replaces the file, start events included. The rings still hold those events, so finding one
  // planted line in each afterwards shows that clean-up refilled them from the file.
  spit(relay_log_file_path(), text);

  auto r = cleanup_remote_logs_cmd(CleanupRemoteLogsRequest{5});
  ASSERT_TRUE(r) << r.error().message;
  // Five days back from January 10 is January 5: the December line goes and two stay. The two
  // unreadable lines count as neither removed nor remaining.
  EXPECT_EQ(r->remaining, 2u);
  EXPECT_EQ(r->removed, 1u);
  EXPECT_EQ(r->keep_days, 5u);
  ASSERT_EQ(ring("r1").size(), 1u);
  EXPECT_EQ(ring("r1")[0].preview, "f-new");
  ASSERT_EQ(ring("r2").size(), 1u);
  EXPECT_EQ(ring("r2")[0].preview, "w-new");

  // Without keep_days everything goes: the file is deleted and the table emptied.
  auto all = cleanup_remote_logs_cmd(CleanupRemoteLogsRequest{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->remaining, 0u);
  EXPECT_FALSE(all->keep_days);
  EXPECT_FALSE(fs::exists(relay_log_file_path()));
  EXPECT_EQ(list_remote_chat_logs(40, 0, std::nullopt).total, 0u);
}

TEST_F(RelayLog, PagesByCursorAndFallsBackToTheFileWhenTheDatabaseIsDown) {
  start_entry("r1", Platform::Wechat);
  for (int i = 0; i < 44; ++i) append_relay_log("r1", "incoming", {}, std::to_string(i), {}, "m" + std::to_string(i), "received");
  struct Case {
    std::optional<std::uint32_t> limit;
    std::optional<std::uint64_t> cursor;
    std::size_t items;
    std::optional<std::uint64_t> next;
    std::uint32_t used;
  };
  // The cursor is an offset from the newest event: 40 of 45 leaves 5 and no next page. A limit of
  // 0 is raised to 1, 500 is lowered to 200, and an unset one means 40.
  for (const Case& c : {Case{20, {}, 20, 20, 20}, Case{20, 40, 5, {}, 20}, Case{20, 60, 0, {}, 20}, Case{{}, {}, 40, 40, 40},
                        Case{0, {}, 1, 1, 1}, Case{500, {}, 45, {}, 200}}) {
    const auto page = list_remote_logs_cmd(ListRemoteLogsRequest{c.limit, c.cursor, std::string(" WeChat ")});
    EXPECT_EQ(page.items.size(), c.items);
    EXPECT_EQ(page.next_cursor, c.next);
    EXPECT_EQ(page.total, 45u);
    EXPECT_EQ(page.limit, c.used);
  }
  EXPECT_EQ(list_remote_logs_cmd(ListRemoteLogsRequest{{}, {}, std::string("feishu")}).total, 0u);

  // The database file replaced by a folder: the page comes from the file, newest first.
  {
    // The open connection is dropped first, so that the next query has to open the path again and
    // meets the folder.
    auto& slot = usage_db::usage_db_connection();
    std::lock_guard lock(slot.mutex);
    slot.db.reset();
  }
  fs::remove_all(usage_db::stat_dir());
  fs::create_directories(usage_db::usage_db_path());
  const auto page = list_remote_logs_cmd(ListRemoteLogsRequest{3, {}, std::nullopt});
  EXPECT_EQ(page.total, 45u);
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items[0].preview, "m43");
  EXPECT_EQ(page.next_cursor, 3u);
}

}  // namespace
}  // namespace relay::testing
