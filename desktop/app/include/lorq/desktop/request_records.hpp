#pragma once
// The records that carry a window command's structured `request` argument. They check
// JSON types only; each body checks the values it uses.

#include <string>
#include <vector>

#include <lorq/contract/record.hpp>

namespace lorq::desktop {

struct AgentModelsRequest {
  std::vector<std::string> agents;
};
struct AgentCleanupPreviewRequest {
  std::string agent;
};
struct AgentCleanupWriteRequest {
  std::string agent;
  std::string revision_token;
  bool approve_managed_overwrite = false;
};
struct APIKeyUsageRequest {
  std::string period;
};
struct ForceTerminateOccupantRequest {
  std::string confirmation_token;
};

}  // namespace lorq::desktop

template <>
struct lorq::contract::Record<lorq::desktop::AgentModelsRequest> {
  static constexpr std::string_view kName = "AgentModelsRequest";
  static constexpr auto kFields = std::make_tuple(field("agents", &lorq::desktop::AgentModelsRequest::agents));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentCleanupPreviewRequest> {
  static constexpr std::string_view kName = "AgentCleanupPreviewRequest";
  static constexpr auto kFields = std::make_tuple(field("agent", &lorq::desktop::AgentCleanupPreviewRequest::agent));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentCleanupWriteRequest> {
  static constexpr std::string_view kName = "AgentCleanupWriteRequest";
  static constexpr auto kFields =
      std::make_tuple(field("agent", &lorq::desktop::AgentCleanupWriteRequest::agent),
                      field("revision_token", &lorq::desktop::AgentCleanupWriteRequest::revision_token),
                      field("approve_managed_overwrite", &lorq::desktop::AgentCleanupWriteRequest::approve_managed_overwrite));
};
template <>
struct lorq::contract::Record<lorq::desktop::APIKeyUsageRequest> {
  static constexpr std::string_view kName = "APIKeyUsageRequest";
  static constexpr auto kFields = std::make_tuple(field("period", &lorq::desktop::APIKeyUsageRequest::period));
};
template <>
struct lorq::contract::Record<lorq::desktop::ForceTerminateOccupantRequest> {
  static constexpr std::string_view kName = "ForceTerminateOccupantRequest";
  static constexpr auto kFields =
      std::make_tuple(field("confirmation_token", &lorq::desktop::ForceTerminateOccupantRequest::confirmation_token));
};
