/*
 * Tests the quota rules on hand-built records at a fixed time, then the store through a real file
 * in a temporary folder, then the route under overridden environment variables. The time is passed
 * in everywhere, so window edges can be hit to the second without waiting.
 */
#include "free_quota/free_quota.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_home.hpp"

namespace free_quota {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// Gives n stamps of one age, so a test picks which windows they fall in: an age of 7200 is outside
// the hour but inside the day.
FreeQuotaRecord with_stamps(std::size_t n, std::int64_t age) {
  FreeQuotaRecord r;
  for (std::size_t i = 0; i < n; ++i) r.request_timestamps.push_back(kNow - age);
  return r;
}

TEST(FreeQuotaCheck, HourLimitAndExtraRequests) {
  // One below the limit: the first check is accepted and makes 15, which the next check finds
  // full.
  auto r = with_stamps(14, 10);
  EXPECT_FALSE(check_free_quota_at(r, kNow));
  EXPECT_EQ(r.request_timestamps.size(), 15u);
  auto refused = check_free_quota_at(r, kNow);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "已达到小时免费额度上限（15/15次）。你可以稍后重试，或在猫咪桌宠中使用积分兑换额外请求次数。");
  EXPECT_EQ(r.request_timestamps.size(), 15u);  // a refusal leaves no stamp

  r.extra_requests = 1;
  EXPECT_FALSE(check_free_quota_at(r, kNow));
  EXPECT_EQ(r.extra_requests, 0u);
  EXPECT_EQ(r.request_timestamps.size(), 16u);
  // The extra is spent and 16 stamps lie in the hour, so the refusal returns.
  EXPECT_TRUE(check_free_quota_at(r, kNow));
}

TEST(FreeQuotaCheck, WindowOrderAndEdges) {
  // 15 in the hour and 60 in the day: the hour decides.
  auto both = with_stamps(15, 10);
  // Two hours old, these 45 miss the hour and join the 15 recent ones to make 60 in the day, so
  // both limits are reached at once.
  for (int i = 0; i < 45; ++i) both.request_timestamps.push_back(kNow - 7200);
  EXPECT_NE(check_free_quota_at(both, kNow)->find("小时"), std::string::npos);

  auto day = with_stamps(60, 7200);
  EXPECT_EQ(*check_free_quota_at(day, kNow),
            "已达到每日免费额度上限（60/60次）。你可以明天继续使用，或在猫咪桌宠中使用积分兑换额外请求次数。");
  // Two days old: the hour and day counts are zero and only the week is full.
  auto week = with_stamps(300, 2 * 86400);
  EXPECT_EQ(*check_free_quota_at(week, kNow),
            "已达到每周免费额度上限（300/300次）。你可以下周继续使用，或在猫咪桌宠中使用积分兑换额外请求次数。");

  // Exactly one hour old is outside the hour; exactly seven days old is dropped.
  auto edge = with_stamps(15, kHourSecs);
  edge.request_timestamps.push_back(kNow - kWeekSecs);
  EXPECT_FALSE(check_free_quota_at(edge, kNow));
  // 15 stamps plus the week-old one, less that one dropped, plus the new one makes 16 again, so
  // the size alone would not show the drop; the count below does.
  EXPECT_EQ(edge.request_timestamps.size(), 16u);
  EXPECT_EQ(std::count(edge.request_timestamps.begin(), edge.request_timestamps.end(), kNow - kWeekSecs), 0);
}

TEST(FreeQuotaCheck, WindowsRollOnAfterRefusals) {
  auto r = with_stamps(15, 100);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(check_free_quota_at(r, kNow));
  EXPECT_EQ(r.request_timestamps.size(), 15u);
  // By then the stamps are 100 + 3500 = 3600 seconds old, just outside the hour, so the request
  // goes through.
  EXPECT_FALSE(check_free_quota_at(r, kNow + kHourSecs - 100));
}

TEST(FreeQuotaStore, KeepsTheRecordInItsFile) {
  zv_testing::TempDir dir("free-quota");
  const auto path = dir.path() / "free_quota.json";
  {
    FreeQuotaStore store(path);
    store.update([](FreeQuotaRecord& r) { r.extra_requests = 1; });
    // These 15 fill the hour without touching the extra request, which is spent only once a window
    // is full.
    for (std::size_t i = 0; i < kHourLimit; ++i) ASSERT_TRUE(store.check(kNow));
    ASSERT_TRUE(store.check(kNow));  // the extra request
    auto refused = store.check(kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, core::ErrorKind::free_quota_exceeded);
  }
  // A store reads its file once and then works from memory, so only a new object shows what was
  // really written.
  FreeQuotaStore reopened(path);
  FreeQuotaRecord seen;
  // The store has no plain getter; update with a callback that copies the record serves as the
  // read.
  reopened.update([&](FreeQuotaRecord& r) { seen = r; });
  EXPECT_EQ(seen.request_timestamps.size(), kHourLimit + 1);
  EXPECT_EQ(seen.extra_requests, 0u);

  // A broken file is moved aside, never overwritten in place unseen.
  std::ofstream(path, std::ios::trunc) << "{not json";
  FreeQuotaStore broken(path);
  // Passes at the same kNow that was refused above, because counting restarts from an empty
  // record.
  EXPECT_TRUE(broken.check(kNow));
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("free_quota.json.broken-")) ++aside;
  EXPECT_EQ(aside, 1u);
}

TEST(FreeRoute, ShapeOfTheRouteAndUnconfiguredService) {
  zv_testing::ScopedEnvOverride service{{"ZELVIK_FREE_API_SIGNING_KEY", "test-signing-key"},
                                        {"ZELVIK_FREE_API_BASE_URL", "https://free.example.test/v1/"}};
  auto r = free_model_route("fast");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->requested_role, "fast");
  EXPECT_EQ(r->effective_role, "fast");
  EXPECT_EQ(r->provider_name, "zelvik-free");
  // The address was set with a trailing slash and is expected without it.
  EXPECT_EQ(r->base_url, "https://free.example.test/v1");
  EXPECT_TRUE(r->model_id.empty());
  EXPECT_TRUE(r->api_key.empty());
  EXPECT_EQ(r->protocol, settings::ProviderApiKind::openai);

  // No key, or an address that is not https: the route is refused before anything is sent.
  for (const auto& [key, base] : std::vector<std::pair<std::string, std::string>>{
           {"", "https://free.example.test/v1"}, {"k", "http://free.example.test/v1"}, {"k", "not a url"}}) {
    // Each row spoils one of the two settings and leaves the other usable, so each refusal has a
    // single cause.
    zv_testing::ScopedEnvOverride unusable{
        {"ZELVIK_FREE_API_SIGNING_KEY", key.empty() ? std::nullopt : std::optional<std::string>(key)},
        {"ZELVIK_FREE_API_BASE_URL", base}};
    auto refused = free_model_route("general");
    ASSERT_FALSE(refused) << base;
    EXPECT_EQ(refused.error().message, "免费模型服务未配置");
    EXPECT_EQ(refused.error().code, core::ErrorKind::free_route_not_configured);
  }
}

}  // namespace
}  // namespace free_quota
