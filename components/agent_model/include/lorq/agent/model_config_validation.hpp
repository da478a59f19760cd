#pragma once
// The manager's form of the model configuration document and the rules it must pass. A
// document is decoded into a strict JSON value, judged rule by rule and turned into these
// records; the first broken rule is the one finding reported. Members of one object are
// visited in document order, so the finding for a document is reproducible.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/agent/text_rules.hpp>

namespace lorq::agent {

inline constexpr std::size_t kMaxModelConfigBytes = 2097152;
inline constexpr std::uint64_t kMaxJsonInteger = 9007199254740991ULL;
inline constexpr std::size_t kMaxOpenCodeModels = 1000;

struct ModelSelection {
  std::string model;
  std::optional<std::string> name;
  bool context_1m = false;
};

// The inherit form uses the primary selection; otherwise `selection` holds the role's own.
struct ClaudeRole {
  bool inherit_primary = false;
  ModelSelection selection;
};

struct ClaudeConfig {
  ModelSelection primary;
  ClaudeRole haiku;
  ClaudeRole sonnet;
  ClaudeRole opus;
  std::optional<ClaudeRole> fable;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::map<std::string, std::string> extra;
};

struct ModelLimit {
  std::uint64_t context = 0;
  std::optional<std::uint64_t> input;
  std::uint64_t output = 0;
};

struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

// True, or the name of the response field that carries interleaved reasoning.
struct Interleaved {
  std::optional<std::string> field;
};

struct OpenCodeModel {
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<bool> temperature;
  std::optional<ModelLimit> limit;
  std::optional<Modalities> modalities;
  std::optional<Interleaved> interleaved;
  std::optional<StrictJsonValue> options;
  std::optional<std::map<std::string, StrictJsonValue>> variants;
  std::optional<StrictJsonValue> extra;
};

struct OpenCodeConfig {
  std::string default_model;
  std::map<std::string, OpenCodeModel> models;
};

struct CodexConfig {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> verbosity;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> auto_compact_token_limit;
  StrictJsonValue extra = StrictJsonValue::object();
};

struct ModelConfig {
  std::uint8_t version = 1;
  std::optional<ClaudeConfig> claude;
  std::optional<OpenCodeConfig> opencode;
  std::optional<CodexConfig> codex;
};

using CatalogSet = std::unordered_set<std::string>;
using ModelConfigResult = std::expected<ModelConfig, JsonFinding>;

// ---- value rules --------------------------------------------------------------------

// The text of a string of at least one byte without a control character.
std::optional<std::string> check_display_name(const StrictJsonValue* value);
// A whole number written without fraction or exponent, 0 to 2^53 - 1.
std::optional<std::uint64_t> read_json_integer(const StrictJsonValue* value);
// Only "-", 0-9, "_" and a-z (the empty text too).
bool is_lowercase_token_text(std::string_view text);
// The guard of the free-form parts of the opencode section; `allowlist` only at the top
// of a model's `extra`.
std::optional<JsonFinding> guard_secret_like_keys(const StrictJsonValue& value, const std::string& path, int depth,
                                                  const std::vector<std::string_view>* allowlist);
// The catalog ids that pass the model text rule.
CatalogSet catalog_id_set(const std::vector<std::string>& catalog_models);

// ---- sections and the document --------------------------------------------------------

std::expected<ClaudeConfig, JsonFinding> validate_claude_config(const StrictJsonValue* section,
                                                                const CatalogSet& catalog, bool check_catalog);
std::expected<OpenCodeConfig, JsonFinding> validate_opencode_config(const StrictJsonValue* section,
                                                                    const CatalogSet& catalog, bool check_catalog);
std::expected<CodexConfig, JsonFinding> validate_codex_config(const StrictJsonValue* section, const CatalogSet& catalog,
                                                              bool check_catalog);

ModelConfigResult validate_model_config(const StrictJsonValue& document, const std::vector<Agent>& agents,
                                        const std::vector<std::string>& catalog_models, bool check_catalog);

// ---- decoding and the canonical value -------------------------------------------------

// Size, UTF-8, unit escapes, strict decoding, and an object at the top.
std::expected<StrictJsonValue, JsonFinding> decode_model_config_object(std::string_view bytes);
// Validates the sections the document holds, without the catalog.
ModelConfigResult decode_model_config(std::string_view bytes);
// Validates the document for `agents` against `catalog_models`.
ModelConfigResult decode_scoped_model_config(std::string_view bytes, const std::vector<Agent>& agents,
                                             const std::vector<std::string>& catalog_models);

std::expected<StrictJsonValue, JsonFinding> model_config_to_strict_value(const ModelConfig& config);
std::expected<std::string, JsonFinding> canonical_model_config_text(const ModelConfig& config);

}  // namespace lorq::agent
