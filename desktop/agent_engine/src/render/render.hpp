#pragma once
// Rendering of the Agents' configuration files: the two JSON text encoders, the managed
// settings of Claude Code, opencode and Codex, their merge into the user's files and their
// removal at cleanup. Everything works on values the caller owns and writes no file.
//
// JSON documents are contract::Json values; the encoders write object members in
// ascending byte order of their names whatever order the value holds them in. A user's
// number read with `parse_json_object_as_written` is written back as its own text; the
// numbers we set are written in the canonical form below.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/model_config.hpp>
#include <lorq/agent/model_config_validation.hpp>
#include <lorq/agent/strict_json.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include "base/toml_document.hpp"
#include "models/model_state.hpp"

namespace lorq::agent_engine {

using RenderResult = std::expected<std::string, OperationError>;

inline constexpr std::string_view kRedactedApiKey = "<redacted-api-key>";
inline constexpr std::string_view kRouterProviderId = "lorq-router";
inline constexpr std::string_view kRouterProviderName = "VornelithRouter";
// The "$schema" opencode adds to its file when it starts: nothing of the user's. Any other
// value there is the user's own.
inline constexpr std::string_view kOpencodeSchemaUrl = "https://opencode.ai/config.json";

// CONFIG_INVALID: Codex's config.toml as rendered is longer than kMaxTomlOutputBytes.
inline constexpr std::string_view kCodexConfigTooLarge =
    "Codex config.toml would exceed the 2 MiB limit of a written TOML file";

// CONFIG_INVALID: a JSON text longer than kMaxAgentFileBytes, which could not be read back.
inline constexpr std::string_view kAgentFileTooLarge =
    "Agent configuration would exceed the 16 MiB limit of an Agent file";

// MODEL_CONFIG_INVALID "Agent managed fragment could not be rendered".
OperationError fragment_render_error();

// Whether a rendered text is read back before it is returned. A text that is only measured
// (the preview's size check) need not be: no file is written from it.
enum class ReadBack : std::uint8_t { kVerify, kSkip };

// Two-space indented JSON and a final line feed. Floats in their shortest form, plain
// between 1e-5 and 1e16 (always with a digit after the point), else with an exponent;
// zero of either sign is "0.0". Fails on a float that is not finite, and with
// kAgentFileTooLarge past kMaxAgentFileBytes.
RenderResult encode_pretty_json(const contract::Json& value, ReadBack read_back = ReadBack::kVerify);
// The same tokens without white space, then a line feed.
RenderResult encode_compact_json(const contract::Json& value);

// How a JSON file is laid out. The write gives every file its own: two-space indentation,
// members in name order, a final line feed. A file the cleanup rewrites keeps the layout it
// has: a user's member added since, or the file re-saved by another program, stays where
// and as it is.
struct JsonLayout {
  bool multiline = true;      // one member a line; else all on one line, without white space
  std::string indent = "  ";  // one level of a multiline layout
  bool name_order = true;     // members in ascending byte order of their names, else as the value holds them
  bool final_newline = true;
  bool crlf = false;  // lines end in CR LF
};
// The layout of `text`, the bytes of a JSON object (JSONC too) that read as `document`: the
// indentation of its first member line (on one line without one), the members' order (in
// name order when every object has them so), its final line break and its line ends.
JsonLayout json_layout_of(std::string_view text, const contract::Json& document);
// The encoders' tokens and number forms in `layout`, read back before they are returned.
RenderResult encode_json_in_layout(const contract::Json& value, const JsonLayout& layout);

// A value of the request as the JSON encoders write it: every number keeps its value
// exactly. An integer (no fraction, no exponent) keeps its digits, whatever its size; any
// other number is the float it reads as, in the encoders' float form ("1.0", "1e16"), and
// zero of either sign, "-0" too, is "0.0".
contract::Json json_of_given_value(const lorq::agent::StrictJsonValue& value);

// What every cleanup remover gives back.
struct StrippedFile {
  std::string content;
  std::vector<std::string> removed_paths;  // byte order, no duplicates
  bool delete_file = false;                // nothing left; content is then empty
  // Owned paths given back the user's value from before our first write, in place of a
  // removal; byte order.
  std::vector<std::string> restored_paths;
  bool operator==(const StrippedFile&) const = default;
};

// What cleanup does besides removing the owned paths: the user's earlier value to put back
// under a path that still holds what we wrote, and the paths the user changed since, which
// are left alone.
struct PathRestores {
  std::map<std::string, contract::Json> values;
  // The same for Codex's config.toml: each member's key is the owned path.
  TomlTable toml_values;
  std::vector<std::string> kept;
  // The object our paths live in ("env", "provider", "model_providers") was in the user's
  // file before our first write, so it stays even when nothing is left in it.
  bool keep_empty_parent = false;
  // It was null there ("env", "provider"): null comes back when nothing is left in it.
  bool null_parent = false;
  // The file was the user's before our first write: it stays, however little is left.
  bool keep_file = false;
  // opencode's provider is kept as the user's, but the API key inside it is still ours: the
  // key alone goes.
  bool remove_key_inside = false;
  // The router address left inside that provider goes too, read as a pair with the key
  // beside it; `url_back` is the address it gets back, when it had one of the user's.
  bool remove_url_inside = false;
  std::optional<contract::Json> url_back;
};

StrippedFile finish_stripped_file(std::string content, bool document_empty, std::vector<std::string> removed_paths);

// Sets `key` of `table` to a model-configuration value as TOML: integers that fit 64 bits stay integers, other
// numbers become floats, null the empty string.
void set_json_as_toml(TomlTable& table, std::string_view key, const contract::Json& value);
// The same for a value as the request gave it, its numbers as the user wrote them: an integer
// within TOML's 64 bits stays exactly that integer ("-0" is 0), any other number becomes the
// float it reads as, which the writer gives back to the last bit. An integer past 64 bits is
// only written where that float is exactly the integer; the others are refused before any
// render (`integer_past_toml`).
void set_given_as_toml(TomlTable& table, std::string_view key, const lorq::agent::StrictJsonValue& value);
// Where `value` holds an integer TOML cannot hold: past 64 bits and not exactly a float
// ("name", "a.b", "list[2]"); nullopt when there is none.
std::optional<std::string> integer_past_toml(const lorq::agent::StrictJsonValue& value);

// Claude Code settings.json.
std::map<std::string, std::string> claude_env_values(const lorq::agent::desktop::ClaudeConfig& config,
                                                     std::string_view router_base_url, std::string_view api_key);
std::vector<std::string> managed_claude_env_keys(const lorq::agent::desktop::ClaudeConfig& config);
RenderResult render_claude_fragment(const lorq::agent::desktop::ClaudeConfig& config, std::string_view router_base_url,
                                    std::string_view api_key);
// The merges take the user's document by value: a caller that renders it once moves it in,
// so its members move into the new document rather than being copied.
RenderResult merge_claude_env(contract::Json existing, const lorq::agent::desktop::ClaudeConfig& config,
                              std::string_view router_base_url, std::string_view api_key,
                              const std::vector<std::string>& stale_keys, ReadBack read_back = ReadBack::kVerify);
// `left`, when given, receives the document as it is left, which the content reads back as
// (a caller comparing it spares a second reading of the text); so for each JSON remover.
// Each JSON remover writes what is left in `layout`, the file's own.
std::expected<StrippedFile, OperationError> remove_claude_env_fragment(contract::Json existing,
                                                                       const std::vector<std::string>& managed_paths,
                                                                       const PathRestores& restores = {},
                                                                       contract::Json* left = nullptr,
                                                                       const JsonLayout& layout = {});

// opencode provider.
contract::Json deep_merge_json_objects(const contract::Json& base, const contract::Json& overlay);
// `given` is the same section as the request gave it: each model's options, variants and
// extra are then written with the numbers the user wrote (json_of_given_value), which the
// canonical form the record is read from may spell as another number.
contract::Json opencode_provider_value(const lorq::agent::desktop::OpenCodeConfig& config,
                                       std::string_view api_base_url, std::string_view api_key,
                                       const lorq::agent::OpenCodeConfig* given = nullptr);
RenderResult render_opencode_fragment(const lorq::agent::desktop::OpenCodeConfig& config, std::string_view api_base_url,
                                      std::string_view api_key, const lorq::agent::OpenCodeConfig* given = nullptr);
RenderResult merge_opencode_provider(contract::Json existing, const lorq::agent::desktop::OpenCodeConfig& config,
                                     std::string_view api_base_url, std::string_view api_key, bool replace_model,
                                     const lorq::agent::OpenCodeConfig* given = nullptr,
                                     ReadBack read_back = ReadBack::kVerify);
// opencode adds a top-level "$schema" on its first start; it is not ours, so a file we
// made that is left with nothing else is removed.
std::expected<StrippedFile, OperationError> remove_opencode_provider_fragment(contract::Json existing,
                                                                              bool remove_model,
                                                                              const PathRestores& restores = {},
                                                                              contract::Json* left = nullptr,
                                                                              const JsonLayout& layout = {});

// Codex config.toml and auth.json.
// `given_extra` is the section's extra as the request gave it: its numbers are then written
// as the user wrote them (set_given_as_toml) rather than in the canonical form the record is
// read from.
TomlTable write_codex_model_settings(const lorq::agent::desktop::CodexConfig& config, std::string_view api_base_url,
                                     const lorq::agent::StrictJsonValue* given_extra = nullptr);
RenderResult render_codex_config_fragment(const lorq::agent::desktop::CodexConfig& config,
                                          std::string_view api_base_url,
                                          const lorq::agent::StrictJsonValue* given_extra = nullptr);
RenderResult merge_codex_provider(std::string_view existing, const lorq::agent::desktop::CodexConfig& config,
                                  std::string_view api_base_url, const std::vector<std::string>& stale_keys,
                                  bool legacy, const lorq::agent::StrictJsonValue* given_extra = nullptr);
// The same over the file already parsed.
RenderResult merge_codex_provider(TomlTable existing, const lorq::agent::desktop::CodexConfig& config,
                                  std::string_view api_base_url, const std::vector<std::string>& stale_keys,
                                  bool legacy, const lorq::agent::StrictJsonValue* given_extra = nullptr,
                                  ReadBack read_back = ReadBack::kVerify);
RenderResult render_codex_auth_fragment(std::string_view api_key, const contract::Json* existing);
// What the user's current Codex files mean for a write: a `lorq-router` provider that is
// not ours, credentials other than a plain API-key login in auth.json, the older
// hand-made router setup. The first two or the third need the user's approval.
struct CodexAuthPolicy {
  bool provider_conflict = false;
  bool auth_conflict = false;
  bool approval_required = false;
  bool legacy_configuration = false;
  bool operator==(const CodexAuthPolicy&) const = default;
};
// CODEX_AUTH_UNSUPPORTED "Codex policy requires ChatGPT authentication" when config.toml
// forces the ChatGPT login. `auth` is the auth.json object (empty when there is none).
std::expected<CodexAuthPolicy, OperationError> check_codex_auth_policy(const TomlTable& config,
                                                                       const contract::Json& auth);
std::expected<StrippedFile, OperationError> remove_codex_provider_fragment(
    std::string_view existing, const lorq::agent::desktop::CodexConfig& config, const PathRestores& restores = {});
// The same over the file already parsed; `left`, when given, receives the table as it is
// left, which the content reads back as.
std::expected<StrippedFile, OperationError> remove_codex_provider_fragment(
    TomlTable existing, const lorq::agent::desktop::CodexConfig& config, const PathRestores& restores,
    TomlTable* left = nullptr);
std::expected<StrippedFile, OperationError> remove_codex_auth_fragment(const contract::Json* existing,
                                                                       const PathRestores& restores = {},
                                                                       contract::Json* left = nullptr,
                                                                       const JsonLayout& layout = {});

// Whether an Agent file's bytes still point the Agent at the router: Claude Code's base URL
// is a router address or its token is `api_key`; opencode has our provider or a model of
// it; Codex's config.toml has our provider or names it; auth.json holds `api_key`. A file
// that holds none of these was made by the user since our write, not edited from ours. A
// file that does not read counts as ours.
bool holds_router_settings(lorq::agent::Agent agent, std::string_view role, lorq::agent::Format format,
                           std::string_view bytes, std::string_view api_key);

// Whether `read`, a value the reader that keeps numbers as written gave, holds the same data
// as `value` once encoded: the text of every number, members in ascending byte order.
bool same_data_as_read(const contract::Json& read, const contract::Json& value);

}  // namespace lorq::agent_engine
