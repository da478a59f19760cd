/*
 * Plain value structs form a tree rooted at ModelConfig, and the specializations in lorq::contract
 * further down teach the record codec to read and write that tree. A Record ties JSON member names
 * to struct members through kFields; types whose JSON shape a field list cannot express, such as
 * the either-or ClaudeRole, get a JsonCodec of their own. Decoding runs from text or a JSON value
 * through these specializations and ends in a ModelConfig or a message, and encoding walks them
 * back. The manager's structs of the same names in model_config_validation.hpp are separate types,
 * so a change to the document's shape has to be made in both.
 */
#pragma once
// The model configuration document as the desktop holds it: which model each Agent is to
// use and with which settings, one optional section per Agent. Its readers are the record
// codec's, with the messages the window may see inside an invalid-argument error; what the
// values may hold beyond their types is judged by the desktop check (desktop_model_check.hpp)
// and, on the manager, by the validation (model_config_validation.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::agent::desktop {

// An unset optional of this type stands for no context choice, so no enumerator is needed for
// that. A new enumerator also needs its text in EnumNames and handling in the JsonCodec below.
enum class ClaudeContext : std::uint8_t { kOneMillion };

// A JSON object of free values, held with its members in ascending name order.
struct FreeObject {
  // Starts as an empty object, so a default-constructed FreeObject already holds an object.
  contract::Json value = contract::Json::object();
  bool operator==(const FreeObject&) const = default;
};

// An unset `name` and an empty one are different values: they compare unequal, and the empty one
// is still a member that is present.
struct ModelSelection {
  std::string model;
  std::optional<std::string> name;
  std::optional<ClaudeContext> context;
  bool operator==(const ModelSelection&) const = default;
};

// The flag's value does not pick the form: {"inherit_primary": false} is still read as this
// alternative, because the member's presence decides.
struct InheritPrimary {
  bool inherit_primary = false;
  bool operator==(const InheritPrimary&) const = default;
};

// Either form, told apart only by the members present.
struct ClaudeRole {
  // The first alternative is the default, so a fresh ClaudeRole holds InheritPrimary with the flag
  // false, not a selection. Callers building a config by hand must assign one of the two forms.
  std::variant<InheritPrimary, ModelSelection> value;
  bool operator==(const ClaudeRole&) const = default;
};

// The primary selection and three roles are plain members and thus always there; `fable` may be
// missing altogether, which is not the same as a role that inherits.
struct ClaudeConfig {
  ModelSelection primary;
  ClaudeRole haiku;
  ClaudeRole sonnet;
  ClaudeRole opus;
  std::optional<ClaudeRole> fable;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  // Values are texts here, unlike the free JSON objects in the other sections' `extra`. An unset
  // map and an empty one compare unequal.
  std::optional<std::map<std::string, std::string>> extra;
  bool operator==(const ClaudeConfig&) const = default;
};

// Zero is merely the starting value of `context` and `output`; both are required when read, while
// `input` may be left out. A model without limits leaves the whole ModelLimit unset.
struct ModelLimit {
  std::uint64_t context = 0;
  std::optional<std::uint64_t> input;
  std::uint64_t output = 0;
  bool operator==(const ModelLimit&) const = default;
};

// A list not given is empty; empty lists are not written.
struct Modalities {
  std::vector<std::string> input;
  std::vector<std::string> output;
  bool operator==(const Modalities&) const = default;
};

struct InterleavedField {
  std::string field;
  bool operator==(const InterleavedField&) const = default;
};

struct Interleaved {
  // Default-constructed, this holds the bool false. The manager's Interleaved has no place for
  // false, just true or a field name.
  std::variant<bool, InterleavedField> value;
  bool operator==(const Interleaved&) const = default;
};

// Each setting is optional so that "not given" stays distinct from a given false or empty value; a
// `reasoning` of false is kept and compared as false.
struct OpenCodeModel {
  std::optional<std::string> name;
  std::optional<bool> reasoning;
  std::optional<bool> attachment;
  std::optional<bool> tool_call;
  std::optional<bool> temperature;
  std::optional<ModelLimit> limit;
  std::optional<Modalities> modalities;
  std::optional<Interleaved> interleaved;
  std::optional<FreeObject> options;
  // Keyed by variant name, each value being a JSON object of its own rather than a scalar.
  std::optional<std::map<std::string, FreeObject>> variants;
  std::optional<FreeObject> extra;
  bool operator==(const OpenCodeModel&) const = default;
};

struct OpenCodeConfig {
  std::string default_model;
  // The map orders ids by their bytes, not by their place in the document: "m10" comes before
  // "m2". Nothing in these types ties `default_model` to a key of this map.
  std::map<std::string, OpenCodeModel> models;
  bool operator==(const OpenCodeConfig&) const = default;
};

// Effort, summary and verbosity are held as plain text, so an unknown word survives decoding; the
// is_valid_* functions of desktop_model_check.hpp judge them.
struct CodexConfig {
  std::string model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> verbosity;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> auto_compact_token_limit;
  std::optional<FreeObject> extra;
  bool operator==(const CodexConfig&) const = default;
};

// A default-constructed document has version 1 and no section. The type admits any version from 0
// to 255, so holding a ModelConfig does not prove its version is 1.
struct ModelConfig {
  std::uint8_t version = 1;
  std::optional<ClaudeConfig> claude;
  std::optional<OpenCodeConfig> opencode;
  std::optional<CodexConfig> codex;
  bool operator==(const ModelConfig&) const = default;
};

// The value form: every object's members in ascending name order.
contract::Json serialize_model_config_value(const ModelConfig& config);
// Compact text, members in declaration order.
std::string serialize_model_config_json(const ModelConfig& config);
// From a JSON value (members visited in name order); a failure is the reader's message.
contract::Decoded<ModelConfig> deserialize_model_config_value(const contract::Json& value);
// The same, for a value the caller keeps.
contract::Decoded<ModelConfig> visit_model_config_ref(const contract::Json& value);
// From JSON text; messages carry line and column.
contract::Decoded<ModelConfig> deserialize_model_config_json(std::string_view text);

}  // namespace lorq::agent::desktop

namespace lorq::contract {

// Pairs the enumerator with its JSON text; the specialization below adds the object form that a
// name table cannot describe.
template <>
struct EnumNames<lorq::agent::desktop::ClaudeContext> {
  static constexpr std::string_view kName = "ClaudeContext";
  static constexpr std::array kValues = {
      std::pair{lorq::agent::desktop::ClaudeContext::kOneMillion, std::string_view{"1m"}},
  };
};

// "1m", or the object {"1m": null}.
template <>
struct JsonCodec<lorq::agent::desktop::ClaudeContext> {
  static Decoded<lorq::agent::desktop::ClaudeContext> decode(const JsonNode& node, const codec::Source& source);
  static Json encode(lorq::agent::desktop::ClaudeContext value);
};

template <>
struct JsonCodec<lorq::agent::desktop::FreeObject> {
  static Decoded<lorq::agent::desktop::FreeObject> decode(const JsonNode& node, const codec::Source& source);
  // Returns the held object as it is, without sorting, so whoever sets `value` directly must keep
  // the ascending name order.
  static Json encode(const lorq::agent::desktop::FreeObject& value) { return value.value; }
};

// A variant has no single field list, so there is no Record for ClaudeRole; its two alternatives
// each have one.
template <>
struct JsonCodec<lorq::agent::desktop::ClaudeRole> {
  static Decoded<lorq::agent::desktop::ClaudeRole> decode(const JsonNode& node, const codec::Source& source);
  static Json encode(const lorq::agent::desktop::ClaudeRole& value);
};

// Handles both JSON shapes, a bare bool and an object with `field`, which one Record could not
// cover.
template <>
struct JsonCodec<lorq::agent::desktop::Interleaved> {
  static Decoded<lorq::agent::desktop::Interleaved> decode(const JsonNode& node, const codec::Source& source);
  static Json encode(const lorq::agent::desktop::Interleaved& value);
};

template <>
struct Record<lorq::agent::desktop::ModelSelection> {
  using T = lorq::agent::desktop::ModelSelection;
  static constexpr std::string_view kName = "ModelSelection";
  // The strings are the document's member names and the pointers are the C++ side: renaming a
  // struct member is harmless to documents, changing a string is not.
  static constexpr auto kFields =
      std::make_tuple(field("model", &T::model), field("name", &T::name, FieldMode::kOmitUnset),
                      field("context", &T::context, FieldMode::kOmitUnset));
};

template <>
struct Record<lorq::agent::desktop::InheritPrimary> {
  using T = lorq::agent::desktop::InheritPrimary;
  static constexpr std::string_view kName = "InheritPrimary";
  static constexpr auto kFields = std::make_tuple(field("inherit_primary", &T::inherit_primary));
};

template <>
struct Record<lorq::agent::desktop::ClaudeConfig> {
  using T = lorq::agent::desktop::ClaudeConfig;
  static constexpr std::string_view kName = "ClaudeConfig";
  // The tuple follows the struct's order, as the compact text is documented to do; keep the two in
  // step when adding a member.
  static constexpr auto kFields =
      std::make_tuple(field("primary", &T::primary), field("haiku", &T::haiku), field("sonnet", &T::sonnet),
                      field("opus", &T::opus), field("fable", &T::fable, FieldMode::kOmitUnset),
                      field("context_window", &T::context_window, FieldMode::kOmitUnset),
                      field("max_output_tokens", &T::max_output_tokens, FieldMode::kOmitUnset),
                      field("extra", &T::extra, FieldMode::kOmitUnset));
};

template <>
struct Record<lorq::agent::desktop::ModelLimit> {
  using T = lorq::agent::desktop::ModelLimit;
  static constexpr std::string_view kName = "ModelLimit";
  static constexpr auto kFields = std::make_tuple(
      field("context", &T::context), field("input", &T::input, FieldMode::kOmitUnset), field("output", &T::output));
};

template <>
struct Record<lorq::agent::desktop::Modalities> {
  using T = lorq::agent::desktop::Modalities;
  static constexpr std::string_view kName = "Modalities";
  // kDefaulted lets either list be missing when read, leaving it empty. Leaving empty lists out
  // when writing is the task of the JsonCodec below.
  static constexpr auto kFields = std::make_tuple(field("input", &T::input, FieldMode::kDefaulted),
                                                  field("output", &T::output, FieldMode::kDefaulted));
};

// Read as a record; written without its empty lists.
template <>
struct JsonCodec<lorq::agent::desktop::Modalities> {
  static Decoded<lorq::agent::desktop::Modalities> decode(const JsonNode& node, const codec::Source& source) {
    // Goes straight to the record reader with the Record above; asking JsonCodec<Modalities> here
    // would call this same function again. That Record must stay declared before this use.
    return codec::decode_record<lorq::agent::desktop::Modalities>(node, source);
  }
  static Json encode(const lorq::agent::desktop::Modalities& value);
};

template <>
struct Record<lorq::agent::desktop::InterleavedField> {
  using T = lorq::agent::desktop::InterleavedField;
  static constexpr std::string_view kName = "InterleavedField";
  static constexpr auto kFields = std::make_tuple(field("field", &T::field));
};

template <>
struct Record<lorq::agent::desktop::OpenCodeModel> {
  using T = lorq::agent::desktop::OpenCodeModel;
  static constexpr std::string_view kName = "OpenCodeModel";
  // All fields are kOmitUnset, so a model with no settings is written as an empty object and its
  // id in the map still records it.
  static constexpr auto kFields = std::make_tuple(
      field("name", &T::name, FieldMode::kOmitUnset), field("reasoning", &T::reasoning, FieldMode::kOmitUnset),
      field("attachment", &T::attachment, FieldMode::kOmitUnset),
      field("tool_call", &T::tool_call, FieldMode::kOmitUnset),
      field("temperature", &T::temperature, FieldMode::kOmitUnset), field("limit", &T::limit, FieldMode::kOmitUnset),
      field("modalities", &T::modalities, FieldMode::kOmitUnset),
      field("interleaved", &T::interleaved, FieldMode::kOmitUnset),
      field("options", &T::options, FieldMode::kOmitUnset), field("variants", &T::variants, FieldMode::kOmitUnset),
      field("extra", &T::extra, FieldMode::kOmitUnset));
};

template <>
struct Record<lorq::agent::desktop::OpenCodeConfig> {
  using T = lorq::agent::desktop::OpenCodeConfig;
  static constexpr std::string_view kName = "OpenCodeConfig";
  static constexpr auto kFields =
      std::make_tuple(field("default_model", &T::default_model), field("models", &T::models));
};

template <>
struct Record<lorq::agent::desktop::CodexConfig> {
  using T = lorq::agent::desktop::CodexConfig;
  static constexpr std::string_view kName = "CodexConfig";
  static constexpr auto kFields =
      std::make_tuple(field("model", &T::model), field("reasoning_effort", &T::reasoning_effort, FieldMode::kOmitUnset),
                      field("reasoning_summary", &T::reasoning_summary, FieldMode::kOmitUnset),
                      field("verbosity", &T::verbosity, FieldMode::kOmitUnset),
                      field("context_window", &T::context_window, FieldMode::kOmitUnset),
                      field("auto_compact_token_limit", &T::auto_compact_token_limit, FieldMode::kOmitUnset),
                      field("extra", &T::extra, FieldMode::kOmitUnset));
};

template <>
struct Record<lorq::agent::desktop::ModelConfig> {
  using T = lorq::agent::desktop::ModelConfig;
  static constexpr std::string_view kName = "ModelConfig";
  // `version` has no field mode, so a document without it is refused despite the struct's default
  // of 1. Sections left unset are omitted, giving {"version":1} for a default document.
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version), field("claude", &T::claude, FieldMode::kOmitUnset),
      field("opencode", &T::opencode, FieldMode::kOmitUnset), field("codex", &T::codex, FieldMode::kOmitUnset));
};

}  // namespace lorq::contract
