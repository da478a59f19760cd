/*
 * Checks an Agent's configuration file against the engine's size and nesting limits and words the
 * error when one is passed. The whole check reads the file under the size cap, then hands its
 * bytes to the depth check for their format. The depth checks can also run alone on bytes already
 * in memory. An empty result means only that no limit was found broken: a file that cannot be read
 * or parsed gives one too, so callers must not take it as proof of valid content.
 */
#include "base/file_bounds.hpp"

#include <string>

#include <lorq/agent/warnings.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/unicode_text.hpp>
#include "base/file_reading.hpp"
#include "base/toml_document.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;

OperationError bound_error(Agent agent, const std::filesystem::path& path, std::string_view what,
                           std::string_view rule) {
  const std::string file = contract::to_valid_utf8(path.native());
  return OperationError{contract::ErrorCode::kConfigInvalid,
                        std::string(lorq::agent::agent_display_name(agent)) + " " + file + " " + std::string(what) +
                            ", the most the engine reads",
                        file, std::string(rule)};
}

}  // namespace

bool json_nests_deeper_than(std::string_view text, std::size_t levels) {
  // The one strict reader tells it; a text that is broken before it gets that deep is a
  // syntax error, not a bound.
  contract::JsonReadOptions options;
  // A BOM or a repeated key would otherwise end the read with an error of another kind, and a text
  // that is also too deep would pass as within bounds.
  options.refuse_bom = false;
  options.refuse_duplicate_keys = false;
  options.max_depth = levels;
  const auto read = contract::read_json(text, options);
  return !read && read.error().kind == contract::JsonReadErrorKind::kTooDeep;
}

OperationError agent_file_too_large_error(Agent agent, const std::filesystem::path& path) {
  return bound_error(agent, path, "is larger than " + std::to_string(kMaxAgentFileBytes) + " bytes",
                     lorq::agent::warning_spec("file_too_large").code);
}

OperationError agent_file_too_deep_error(Agent agent, const std::filesystem::path& path) {
  return bound_error(agent, path,
                     "nests objects and lists deeper than " + std::to_string(kMaxAgentJsonDepth) + " levels",
                     lorq::agent::warning_spec("file_too_deep").code);
}

std::optional<OperationError> agent_toml_depth_error(Agent agent, const std::filesystem::path& path,
                                                     std::string_view bytes) {
  const auto read = read_toml_document(bytes);
  // Other parse errors are dropped here, so broken TOML gives no error from this check.
  if (read || read.error() != kTomlTooDeep) return std::nullopt;
  return bound_error(agent, path,
                     "nests keys, arrays and tables deeper than " + std::to_string(kMaxTomlDepth) + " levels",
                     lorq::agent::warning_spec("file_too_deep").code);
}

std::optional<OperationError> agent_depth_error(Agent agent, const std::filesystem::path& path, std::string_view bytes,
                                                lorq::agent::Format format) {
  if (format == lorq::agent::Format::kToml) return agent_toml_depth_error(agent, path, bytes);
  return agent_json_depth_error(agent, path, bytes, format == lorq::agent::Format::kJsonc);
}

std::optional<OperationError> agent_json_depth_error(Agent agent, const std::filesystem::path& path,
                                                     std::string_view bytes, bool jsonc) {
  // Declared outside the branch because `bytes` may view it until the depth is measured.
  std::optional<std::string> stripped;
  if (jsonc) {
    stripped = strip_jsonc(bytes);
    // Text that cannot be stripped gets no depth verdict, as with other syntax errors.
    if (!stripped) return std::nullopt;
    bytes = *stripped;
  }
  // Kept in a variable so that the wipe comes before both returns; for JSONC, `bytes` points into
  // the wiped copy afterwards and must not be read again.
  const bool deep = json_nests_deeper_than(bytes, kMaxAgentJsonDepth);
  // The stripped copy may hold the API key of an earlier write.
  if (stripped) contract::secure_wipe(*stripped);
  if (!deep) return std::nullopt;
  return agent_file_too_deep_error(agent, path);
}

std::optional<OperationError> agent_file_bound_error(Agent agent, const std::filesystem::path& path,
                                                     lorq::agent::Format format, platform::FileOps& ops) {
  auto bytes = read_file_capped(path, ops);
  if (!bytes) {
    // Only the size cap counts as a bound; any other read failure is left unreported.
    if (is_file_too_large(bytes.error())) return agent_file_too_large_error(agent, path);
    return std::nullopt;
  }
  return agent_depth_error(agent, path, bytes->view(), format);
}

}  // namespace lorq::agent_engine
