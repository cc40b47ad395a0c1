#pragma once
// The two model connection tests of the settings page: one provider model, or one tier.

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/record.hpp"

namespace llm {

struct TestProviderRequest {
  std::string provider_id;
  std::string protocol;
  std::string model_id;
  static const core::RecordDesc& record();
};

struct TestRoleRequest {
  std::string role;
  static const core::RecordDesc& record();
};

struct ConnectionTestResult {
  bool success = false;
  std::string message;
  std::optional<std::string> response_text;
  std::optional<std::string> error_detail;
  static const core::RecordDesc& record();
};

// "General", "Fast", "Pro"; any other text unchanged.
std::string role_tier_label(std::string_view tier);

core::Result<ConnectionTestResult> test_provider(const TestProviderRequest& req);
core::Result<ConnectionTestResult> test_role(const TestRoleRequest& req);

}  // namespace llm
