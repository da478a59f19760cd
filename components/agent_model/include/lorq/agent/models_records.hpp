#pragma once
// The answers that start an agent configuration: `agent.models` (the catalog, its signed
// token, the router addresses, the existing settings and the preset) and `agent.render`
// (the canonical model configuration and the managed fragments).

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/change_records.hpp>
#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent {

enum class ModelUnavailableCode : std::uint8_t { kModelNotAvailable };

inline constexpr std::size_t kMaxCatalogModels = 1000;
inline constexpr std::size_t kMaxCatalogTokenBytes = 524288;

// What the agent service answers for `agent.models`; model configurations as canonical text.
struct AgentModelsServiceResult {
  std::string catalog_token;
  std::string preset_model_config = "{}";
  // Agent name to the preset's model ids missing from the catalog.
  std::map<std::string, std::vector<std::string>> preset_unavailable;
  std::string existing_model_config = "{}";
  std::map<std::string, std::vector<std::string>> existing_unavailable;
  std::vector<Agent> drifted_agents;
};

// The `agent.models` answer. A model configuration text that does not parse becomes {}.
contract::Json models_result_value(const std::vector<std::string>& models, std::string_view router_base_url,
                                   std::string_view api_base_url, const AgentModelsServiceResult& service);
// The `agent.render` answer.
contract::Json render_result_value(std::string_view canonical_model_config,
                                   const std::vector<AgentFragment>& fragments);

// The JSON value of a model configuration text; {} when it does not parse.
contract::Json model_config_json(std::string_view text);

namespace desktop {

struct AgentPresetUnavailable {
  ModelUnavailableCode code = ModelUnavailableCode::kModelNotAvailable;
  std::vector<std::string> models;
};

struct AgentModelsExisting {
  contract::Json model_config;
  std::map<std::string, std::vector<std::string>> unavailable_models;
  std::vector<std::string> drifted_agents;
};

struct AgentModelsPreset {
  contract::Json model_config;
  std::map<std::string, AgentPresetUnavailable> unavailable_agents;
};

struct ManagerModelsResult {
  std::vector<std::string> models;
  std::string catalog_token;
  std::string router_base_url;
  std::string api_base_url;
  AgentModelsExisting existing;
  AgentModelsPreset preset;
};

struct AgentRenderResult {
  contract::Json model_config;
  std::vector<AgentFragment> fragments;
};

contract::Decoded<ManagerModelsResult> deserialize_manager_models_result_value(const contract::Json& value);
contract::Decoded<AgentRenderResult> deserialize_agent_render_result_value(const contract::Json& value);

// The window's form of the models answer: `flow_id` first, then the answer's keys.
contract::Json models_window_json(std::string_view flow_id, const ManagerModelsResult& result);

// Checks a decoded models answer for the requested Agents, first broken invariant first:
// INVALID_RESPONSE "manager returned an invalid model catalog" (the catalog and its token)
// or "manager returned invalid model preset metadata" (the preset). `check_preset_document`
// judges the preset's document for the preset Agents against the catalog; the desktop's
// is `preset_document_passes` (desktop_model_check.hpp).
using PresetDocumentCheck = bool (*)(const contract::Json& document, const std::vector<std::string>& agents,
                                     const std::vector<std::string>& models);
std::expected<void, contract::CommandError> check_model_presets(const ManagerModelsResult& result,
                                                                const std::vector<std::string>& requested_agents,
                                                                PresetDocumentCheck check_preset_document);

contract::CommandError invalid_model_catalog_error();
contract::CommandError invalid_model_preset_error();

}  // namespace desktop
}  // namespace lorq::agent

template <>
struct lorq::contract::EnumNames<lorq::agent::ModelUnavailableCode> {
  static constexpr std::string_view kName = "ModelUnavailableCode";
  static constexpr std::array kValues = {
      std::pair{lorq::agent::ModelUnavailableCode::kModelNotAvailable, std::string_view{"MODEL_NOT_AVAILABLE"}},
  };
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentPresetUnavailable> {
  using T = lorq::agent::desktop::AgentPresetUnavailable;
  static constexpr std::string_view kName = "AgentPresetUnavailable";
  static constexpr auto kFields = std::make_tuple(field("code", &T::code), field("models", &T::models));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentModelsExisting> {
  using T = lorq::agent::desktop::AgentModelsExisting;
  static constexpr std::string_view kName = "AgentModelsExisting";
  static constexpr auto kFields =
      std::make_tuple(field("model_config", &T::model_config), field("unavailable_models", &T::unavailable_models),
                      field("drifted_agents", &T::drifted_agents));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentModelsPreset> {
  using T = lorq::agent::desktop::AgentModelsPreset;
  static constexpr std::string_view kName = "AgentModelsPreset";
  static constexpr auto kFields =
      std::make_tuple(field("model_config", &T::model_config), field("unavailable_agents", &T::unavailable_agents));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::ManagerModelsResult> {
  using T = lorq::agent::desktop::ManagerModelsResult;
  static constexpr std::string_view kName = "ManagerModelsResult";
  static constexpr auto kFields =
      std::make_tuple(field("models", &T::models), field("catalog_token", &T::catalog_token),
                      field("router_base_url", &T::router_base_url), field("api_base_url", &T::api_base_url),
                      field("existing", &T::existing), field("preset", &T::preset));
};

template <>
struct lorq::contract::Record<lorq::agent::desktop::AgentRenderResult> {
  using T = lorq::agent::desktop::AgentRenderResult;
  static constexpr std::string_view kName = "AgentRenderResult";
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("model_config", &T::model_config), field("fragments", &T::fragments));
};
