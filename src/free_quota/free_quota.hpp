#pragma once
// The request limits of the built-in free model route: rolling windows of an hour, a day and a
// week over the whole installation, plus extra requests bought in the cat game.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "settings/providers.hpp"

namespace free_quota {

struct FreeQuotaRecord {
  std::vector<std::int64_t> request_timestamps;  // accepted requests of the last seven days, in order
  std::uint32_t extra_requests = 0;
  static const core::RecordDesc& record();
};

inline constexpr std::int64_t kHourSecs = 3600, kDaySecs = 86400, kWeekSecs = 604800;
inline constexpr std::size_t kHourLimit = 15, kDayLimit = 60, kWeekLimit = 300;

// One check on the record at the time now: nothing when the request may go (it is stamped),
// else the refusal text. Pure, for the store below and the tests.
std::optional<std::string> check_free_quota_at(FreeQuotaRecord& record, std::int64_t now);

// The record kept in one file, behind one lock held through every check and change.
class FreeQuotaStore {
 public:
  explicit FreeQuotaStore(std::filesystem::path path) : path_(std::move(path)) {}
  // Error: the refusal text, code "free_quota_exceeded".
  core::Status check(std::int64_t now);
  // The cat game's reads and changes, under the same lock; the record is stored afterwards.
  void update(const std::function<void(FreeQuotaRecord&)>& fn);

 private:
  void load_locked();
  void store_locked();
  std::filesystem::path path_;
  std::mutex mu_;
  bool loaded_ = false;
  FreeQuotaRecord record_;
};

// The installation's store, in the data folder.
FreeQuotaStore& free_quota_store();
core::Status check_free_quota();

// The route of the free model service for a tier: chat completions, empty model and key.
// Error "免费模型服务未配置" (code "free_route_not_configured") when the service has no address
// or signing key: nothing is then sent anywhere.
core::Result<settings::ResolvedModelRoute> free_model_route(std::string_view tier);

}  // namespace free_quota
