/*
 * Pairs plain aggregates with the tables that describe them to the contract layer's record code.
 * Each struct holds only data, and its `Record` specialization further down lists a JSON member
 * name and a pointer to the C++ member for every field. The two halves are tied by hand: a member
 * added to a struct but not to its `kFields` still compiles, yet the table does not mention it.
 * Nothing here has state or behaviour of its own.
 */
#pragma once
// The records that carry a window command's structured `request` argument. They check
// JSON types only; each body checks the values it uses.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <lorq/agent/model_config.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::desktop {

struct AgentModelsRequest {
  std::vector<std::string> agents;
};
struct AgentConfigRequest {
  std::vector<std::string> agents;
  std::string flow_id;
  std::string catalog_token;
  agent::desktop::ModelConfig model_config;
  // Optional around the map keeps two cases apart: no value at all, and a map that is present but
  // empty.
  std::optional<std::map<std::string, std::string>> modes;
};
// Repeats the first four fields of AgentConfigRequest but has no `modes`; the revision token and
// the approvals exist only on the write side.
struct AgentWriteRequest {
  std::vector<std::string> agents;
  std::string flow_id;
  std::string catalog_token;
  agent::desktop::ModelConfig model_config;
  std::string revision_token;
  // Both flags start false, so a record built without setting them carries no approval.
  bool approve_managed_overwrite = false;
  bool approve_codex_auth_change = false;
  // A list rather than a flag: approval is given entry by entry, and the empty default names none.
  std::vector<std::string> approve_rebuild;
};
struct AgentCleanupPreviewRequest {
  std::string agent;
};
// Adds to the preview's `agent` a revision token and an approval that starts false.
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

// The specializations stand outside lorq::desktop because C++ allows them only in a namespace that
// encloses the primary template. Each must be declared before anything instantiates `Record` for
// its type, which is why they share the header with the structs.
template <>
struct lorq::contract::Record<lorq::desktop::AgentModelsRequest> {
  static constexpr std::string_view kName = "AgentModelsRequest";
  static constexpr auto kFields = std::make_tuple(field("agents", &lorq::desktop::AgentModelsRequest::agents));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentConfigRequest> {
  using T = lorq::desktop::AgentConfigRequest;
  static constexpr std::string_view kName = "AgentConfigRequest";
  // The quoted names are the JSON spelling, independent of the C++ identifiers: renaming a member
  // leaves the request format alone, changing the text does not. `modes` is the one field in these
  // tables marked kOptional, matching its std::optional type.
  static constexpr auto kFields = std::make_tuple(
      field("agents", &T::agents), field("flow_id", &T::flow_id), field("catalog_token", &T::catalog_token),
      field("model_config", &T::model_config), field("modes", &T::modes, FieldMode::kOptional));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentWriteRequest> {
  using T = lorq::desktop::AgentWriteRequest;
  static constexpr std::string_view kName = "AgentWriteRequest";
  static constexpr auto kFields = std::make_tuple(
      field("agents", &T::agents), field("flow_id", &T::flow_id), field("catalog_token", &T::catalog_token),
      field("model_config", &T::model_config), field("revision_token", &T::revision_token),
      field("approve_managed_overwrite", &T::approve_managed_overwrite),
      field("approve_codex_auth_change", &T::approve_codex_auth_change), field("approve_rebuild", &T::approve_rebuild));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentCleanupPreviewRequest> {
  static constexpr std::string_view kName = "AgentCleanupPreviewRequest";
  static constexpr auto kFields = std::make_tuple(field("agent", &lorq::desktop::AgentCleanupPreviewRequest::agent));
};
template <>
struct lorq::contract::Record<lorq::desktop::AgentCleanupWriteRequest> {
  static constexpr std::string_view kName = "AgentCleanupWriteRequest";
  static constexpr auto kFields = std::make_tuple(
      field("agent", &lorq::desktop::AgentCleanupWriteRequest::agent),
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
