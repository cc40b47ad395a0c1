/*
 * Decides whether a free-route request may go, by counting earlier ones in three rolling windows,
 * and keeps that count in a JSON file. A check loads the record on first use, lets the pure
 * function judge and change it, and writes it back before answering, all under one lock. Building
 * the route is separate and spends no quota, so a caller that wants the limits applied runs the
 * check itself.
 */
#include "free_quota/free_quota.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "llm/http_common.hpp"

namespace free_quota {

ZV_RECORD(FreeQuotaRecord, opt("request_timestamps", &Self::request_timestamps),
          opt("extra_requests", &Self::extra_requests))

std::optional<std::string> check_free_quota_at(FreeQuotaRecord& rec, std::int64_t now) {
  auto& ts = rec.request_timestamps;
  // From here on the record holds no stamp older than the week window. A stamp later than now,
  // after the clock was set back, stays and counts in all three windows.
  std::erase_if(ts, [&](std::int64_t t) { return t <= now - kWeekSecs; });
  auto newer = [&](std::int64_t window) {
    return static_cast<std::size_t>(std::count_if(ts.begin(), ts.end(), [&](std::int64_t t) { return t > now - window; }));
  };
  const std::size_t hour = newer(kHourSecs), day = newer(kDaySecs), week = newer(kWeekSecs);
  std::optional<std::string> refusal;
  // The shortest full window names the refusal: with 15 in the hour and 60 in the day, the text
  // speaks of the hour.
  if (hour >= kHourLimit) {
    refusal = fmt::format("已达到小时免费额度上限（{}/{}次）。你可以稍后重试，或在猫咪桌宠中使用积分兑换额外请求次数。", hour,
                          kHourLimit);
  } else if (day >= kDayLimit) {
    refusal = fmt::format("已达到每日免费额度上限（{}/{}次）。你可以明天继续使用，或在猫咪桌宠中使用积分兑换额外请求次数。", day,
                          kDayLimit);
  } else if (week >= kWeekLimit) {
    refusal = fmt::format("已达到每周免费额度上限（{}/{}次）。你可以下周继续使用，或在猫咪桌宠中使用积分兑换额外请求次数。", week,
                          kWeekLimit);
  }
  if (refusal) {
    // Tested before the decrement, since the unsigned counter would wrap below zero. One extra
    // request gets past every full window at once.
    if (rec.extra_requests == 0) return refusal;
    --rec.extra_requests;
  }
  // A request paid for with an extra is stamped too, so the hour can hold 16 and still counts as
  // full.
  ts.push_back(now);
  return std::nullopt;
}

void FreeQuotaStore::load_locked() {
  if (loaded_) return;
  // Set before the read, so a load that fails is not tried again and the store goes on with the
  // default record.
  loaded_ = true;
  auto text = core::read_store_file(path_);
  if (!text) {
    core::log::warn("zelvik_work_lib::free_quota", "读取免费额度记录失败", {{"error", text.error().message}});
    return;
  }
  if (!*text) return;
  auto rec = core::from_json_text<FreeQuotaRecord>(**text);
  if (!rec) {
    // Keep the unreadable file for inspection; counting starts afresh.
    (void)core::move_aside_broken(path_);
    return;
  }
  record_ = std::move(*rec);
}

void FreeQuotaStore::store_locked() {
  // A failed write does not change the answer of the check.
  auto st = core::write_file_atomically(path_, core::to_json(record_).dump());
  if (!st) core::log::warn("zelvik_work_lib::free_quota", "保存免费额度记录失败", {{"error", st.error().message}});
}

core::Status FreeQuotaStore::check(std::int64_t now) {
  std::lock_guard lock(mu_);
  load_locked();
  auto refusal = check_free_quota_at(record_, now);
  // Stored after a refusal as well, because the check may have dropped stamps past the week.
  store_locked();
  if (refusal) return core::fail(std::move(*refusal), core::ErrorKind::free_quota_exceeded);
  return core::ok();
}

// fn runs with mu_ held, so it must not call check or update on the same store: the mutex is not
// recursive.
void FreeQuotaStore::update(const std::function<void(FreeQuotaRecord&)>& fn) {
  std::lock_guard lock(mu_);
  load_locked();
  fn(record_);
  store_locked();
}

FreeQuotaStore& free_quota_store() {
  static FreeQuotaStore store(core::data_dir() / "free_quota.json");
  return store;
}

core::Status check_free_quota() { return free_quota_store().check(llm::unix_time_now_secs()); }

core::Result<settings::ResolvedModelRoute> free_model_route(std::string_view tier) {
  const llm::FreeService service = llm::free_service();
  if (!service.configured()) return std::unexpected(core::Error("免费模型服务未配置", core::ErrorKind::free_route_not_configured));
  settings::ResolvedModelRoute r;
  r.requested_role = std::string(tier);
  r.effective_role = std::string(tier);
  r.provider_name = "zelvik-free";
  r.base_url = service.base_url;
  r.protocol = settings::ProviderApiKind::openai;
  return r;
}

}  // namespace free_quota
