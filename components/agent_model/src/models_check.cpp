// The desktop's checks of a decoded models answer.
#include <algorithm>
#include <unordered_set>

#include <lorq/agent/models_records.hpp>
#include <lorq/agent/text_rules.hpp>
#include <lorq/contract/command_error_code.hpp>

namespace lorq::agent {

namespace desktop {
namespace {

// Besides "version", a preset document may carry no top-level key outside this list. valid_preset
// also walks the array to collect the sections present, so preset_agents follows this order and
// not the document's.
constexpr std::array<std::string_view, 3> kSectionAgents = {"claude", "opencode", "codex"};

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool valid_catalog(const ManagerModelsResult& result) {
  if (result.models.empty() || result.models.size() > kMaxCatalogModels) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& model : result.models) {
    // insert(...).second is false when the text is already in the set, so ["a", "b", "a"] fails at
    // the third model. The set holds views into result.models, which outlives it.
    if (!validate_model_text(model) || !seen.insert(model).second) return false;
  }
  return !result.catalog_token.empty() && result.catalog_token.size() <= kMaxCatalogTokenBytes;
}

bool valid_preset(const ManagerModelsResult& result, const std::vector<std::string>& requested,
                  PresetDocumentCheck check_preset_document) {
  const contract::Json& document = result.preset.model_config;
  if (!document.is_object()) return false;
  for (const auto& [key, member] : document.items()) {
    if (key != "version" && std::find(kSectionAgents.begin(), kSectionAgents.end(), key) == kSectionAgents.end()) {
      return false;
    }
  }
  std::vector<std::string> preset_agents;
  for (auto agent : kSectionAgents) {
    if (document.contains(agent)) preset_agents.emplace_back(agent);
  }
  // Without an agent section only the empty object passes: {"version": 1} is refused here. With
  // sections, each one must have been requested and the callback judges their content; a null
  // callback then refuses the preset.
  if (preset_agents.empty()) {
    if (!document.empty()) return false;
  } else {
    for (const auto& agent : preset_agents) {
      if (!contains(requested, agent)) return false;
    }
    if (check_preset_document == nullptr || !check_preset_document(document, preset_agents, result.models)) {
      return false;
    }
  }
  const std::unordered_set<std::string_view> catalog(result.models.begin(), result.models.end());
  for (const auto& [agent, entry] : result.preset.unavailable_agents) {
    // An agent is either set up by the preset or reported unavailable, not both, and in either
    // case it must have been requested.
    if (!contains(requested, agent) || contains(preset_agents, agent)) return false;
    if (entry.models.empty() || entry.models.size() > kMaxCatalogModels) return false;
    for (std::size_t i = 0; i < entry.models.size(); ++i) {
      const std::string& model = entry.models[i];
      if (!validate_model_text(model) || catalog.contains(model)) return false;
      // Strictly ascending order also rules out repeats: in ["a", "c", "c"] the test at i = 2
      // fails because "c" < "c" is false.
      if (i > 0 && !(entry.models[i - 1] < model)) return false;
    }
  }
  return true;
}

}  // namespace

contract::CommandError invalid_model_catalog_error() {
  return contract::new_command_error(contract::CommandErrorCode::kInvalidResponse,
                                     "manager returned an invalid model catalog");
}

contract::CommandError invalid_model_preset_error() {
  return contract::new_command_error(contract::CommandErrorCode::kInvalidResponse,
                                     "manager returned invalid model preset metadata");
}

// The catalog goes first because valid_preset takes result.models as the reference for its
// callback and its unavailable lists. An answer bad in both parts therefore gets the catalog
// error.
std::expected<void, contract::CommandError> check_model_presets(const ManagerModelsResult& result,
                                                                const std::vector<std::string>& requested_agents,
                                                                PresetDocumentCheck check_preset_document) {
  if (!valid_catalog(result)) return std::unexpected(invalid_model_catalog_error());
  if (!valid_preset(result, requested_agents, check_preset_document)) {
    return std::unexpected(invalid_model_preset_error());
  }
  return {};
}

}  // namespace desktop
}  // namespace lorq::agent
