#include "memory/maintenance.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "session/session.hpp"
#include "testing/files.hpp"
#include "testing/temp_home.hpp"

namespace memory {
namespace {

using zv_testing::read_file;
using zv_testing::write_file;

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.fix_clock("2026-01-02T03:04:05.123456789Z");
    set_maintenance_scheduler([this](MaintenanceJob job) { jobs_.push_back(std::move(job)); });
  }
  void TearDown() override { set_maintenance_scheduler(nullptr); }

  std::filesystem::path make_session(const std::string& id) {
    const auto dir = session::session_dir(id);
    std::filesystem::create_directories(dir);
    return dir;
  }

  zv_testing::TempHome home_{{session::drop_all_session_caches}};
  std::vector<MaintenanceJob> jobs_;
};

MaintenanceRequest turn(std::string session_id, std::string user, std::string reply) {
  return MaintenanceRequest{"chat", std::move(session_id), std::move(user), std::move(reply), std::nullopt, std::nullopt};
}

TEST_F(Maintenance, MarkerHoldsTheTurnAndTheJobGoesToTheScheduler) {
  const auto dir = make_session("s1");
  std::string long_user;
  for (int i = 0; i < 1500; ++i) long_user += "问";
  schedule_memory_maintenance(turn("s1", long_user, "好的 \"已记住\"\n"));

  std::string cut;
  for (int i = 0; i < 1200; ++i) cut += "问";
  EXPECT_EQ(read_file(dir / ".pending_maintenance"),
            "{\"assistant_reply\":\"好的 \\\"已记住\\\"\\n\",\"character_id\":\"\",\"mode\":\"chat\",\"session_id\":\"s1\","
            "\"user_content\":\"" + cut + "\",\"workspace_id\":\"\",\"written_at\":\"2026-01-02T03:04:05.123456789+00:00\"}");
  EXPECT_EQ(pending_maintenance_marker_path("s1"), dir / ".pending_maintenance");
  ASSERT_EQ(jobs_.size(), 1u);
  EXPECT_EQ(jobs_[0].user_content, long_user);  // the job keeps the whole text
  EXPECT_EQ(jobs_[0].session_id, "s1");
  EXPECT_EQ(jobs_[0].scheduled_at, home_.clock().steady());

  // A later turn of the session replaces the marker, with its role and working directory.
  auto next = turn("s1", "以后用中文", "好");
  next.mode = "agent";
  next.workspace_id = "/home/u/project";
  next.character_id = "zelvik";
  schedule_memory_maintenance(next);
  const std::string marker = read_file(dir / ".pending_maintenance");
  EXPECT_TRUE(marker.starts_with("{\"assistant_reply\":\"好\",\"character_id\":\"zelvik\",\"mode\":\"agent\",\"session_id\":\"s1\","
                                 "\"user_content\":\"以后用中文\",\"workspace_id\":\"/home/u/project\","))
      << marker;
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[1].character_id, "zelvik");
  // Only the marker is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST_F(Maintenance, BlankTurnsScheduleNothing) {
  const auto dir = make_session("s2");
  write_file(dir / ".pending_maintenance", "earlier marker");
  for (const auto& t : {turn("s2", "问", "  \n"), turn("s2", "\u3000", "答"), turn("s2", "", "")}) {
    schedule_memory_maintenance(t);
  }
  EXPECT_EQ(read_file(dir / ".pending_maintenance"), "earlier marker");
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(Maintenance, NoMarkerOutsideAnExistingSessionFolder) {
  // An id that is not a session id writes nothing, and neither does a session without a folder;
  // the job is handed over all the same, and no folder is created.
  schedule_memory_maintenance(turn("../../escape", "问题", "回答"));
  schedule_memory_maintenance(turn(" missing ", "问题", "回答"));
  EXPECT_FALSE(std::filesystem::exists(session::sessions_dir()));
  EXPECT_FALSE(std::filesystem::exists(home_.dir() / ".zelvik" / "escape"));
  ASSERT_EQ(jobs_.size(), 2u);
  EXPECT_EQ(jobs_[1].session_id, "missing");

  // Without a scheduler the marker is all there is; nothing fails.
  set_maintenance_scheduler(nullptr);
  const auto dir = make_session("s3");
  schedule_memory_maintenance(turn("s3", "问题", "回答"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".pending_maintenance"));
  EXPECT_EQ(jobs_.size(), 2u);
}

}  // namespace
}  // namespace memory
