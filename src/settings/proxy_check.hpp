#pragma once
// The proxy self-test of the settings page: one request through the configured proxy to the
// address a kind of traffic would use, or to one given.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/record.hpp"

namespace settings {

struct CheckProxyConnectivityRequest {
  std::optional<std::string> scope;
  std::optional<std::string> target_url;
  std::optional<std::uint64_t> timeout_secs;
  static const core::RecordDesc& record();
};

struct ProxyCheckResult {
  bool success = false;
  std::string scope;
  std::string target_url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> latency_ms;
  bool used_fallback_target = false;
  std::string message;
  std::optional<std::string> error_detail;
  static const core::RecordDesc& record();
};

// The self-test's target address: http(s) kept, ws(s) mapped to http(s), query and fragment gone.
core::Result<std::string> to_http_check_url(std::string_view target);

// A proxy that is off or not ticked for the scope, or that fails, is a result with its message;
// only a request the test cannot make sense of is an error. The time-out is kept within 3..30 s.
core::Result<ProxyCheckResult> check_proxy_connectivity_cmd(std::optional<CheckProxyConnectivityRequest> req);

}  // namespace settings
