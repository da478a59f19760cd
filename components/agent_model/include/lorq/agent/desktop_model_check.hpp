#pragma once
// The desktop's own check of a model configuration document, before it is sent, exported
// or accepted, and the import and export of documents as canonical text. Every failure is
// MODEL_CONFIG_INVALID "Agent model configuration is invalid" with {path, rule}; the rule
// words and paths are the desktop's own, not the manager's. A `catalog_model` refusal of
// model text carries the model in its params (`model`).

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/model_config.hpp>
#include <lorq/contract/command_error.hpp>
#include <lorq/contract/json.hpp>

namespace lorq::agent::desktop {

using CheckResult = std::expected<void, contract::CommandError>;

// Every rule these checks, the import's reading and the window's read of an imported file
// give; the page has a sentence for each.
inline constexpr std::array<std::string_view, 24> kModelConfigDocumentRules = {
    "json",
    "encoding",
    "max_size",
    "agent_scope",
    "const",
    "base_model",
    "catalog_model",
    "non_empty_name",
    "one_of",
    "positive_integer",
    "integer_relationship",
    "context_conflict",
    "allowlist",
    "selected_default",
    "unique_enum",
    "enum",
    "key",
    "field_conflict",
    "token",
    "max_depth",
    "protected_path",
    "non_null",
    "max_length",
    "max_items",
};

// Only whether "claude", "opencode" and "codex" occur in `agents` matters. An empty
// catalog makes every model reference fail.
CheckResult validate_model_config_document(const ModelConfig& document, const std::vector<std::string>& agents,
                                           const std::vector<std::string>& catalog);

// 1 to 16384 bytes, no control character.
bool is_valid_display_name(std::string_view text);
// Deletes "-", "." and "_" and lowers the case, for the protected-word test.
std::string normalize_protection_key(std::string_view key);
bool is_valid_effort_token(std::string_view text);
bool is_valid_reasoning_summary(std::string_view text);
bool is_valid_verbosity(std::string_view text);

CheckResult check_free_form_object(const contract::Json& object, int depth, const std::string& path);
CheckResult check_free_form_value(const contract::Json& value, int depth, const std::string& path);

// ("/", "encoding")
contract::CommandError model_config_encoding_error();

// The canonical text of a JSON value; integers keep all their digits.
std::expected<std::string, contract::CommandError> encode_model_config_json(const contract::Json& value);

// Checks the document for the flow's Agents and catalog, then writes its canonical text.
std::expected<std::string, contract::CommandError> export_model_config(const ModelConfig& document,
                                                                       const std::vector<std::string>& agents,
                                                                       const std::vector<std::string>& catalog);

// Reads a document from 1 to 2,097,152 bytes of text (any reader failure is ("/", "json"),
// with the `line` and `column` where reading stopped in its params) and checks it for the
// flow's Agents and catalog.
std::expected<ModelConfig, contract::CommandError> import_model_config(std::string_view content,
                                                                       const std::vector<std::string>& agents,
                                                                       const std::vector<std::string>& catalog);

// The preset check of the models answer: the preset document read and checked for the
// Agents whose sections it holds. Suits `check_model_presets`.
bool preset_document_passes(const contract::Json& document, const std::vector<std::string>& agents,
                            const std::vector<std::string>& models);

}  // namespace lorq::agent::desktop
