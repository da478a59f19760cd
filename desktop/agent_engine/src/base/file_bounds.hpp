#pragma once
// The bounds of what the engine reads of an Agent's file, and the refusal that names a file
// past one: more than kMaxAgentFileBytes, JSON nested deeper than kMaxAgentJsonDepth, or
// TOML deeper than kMaxTomlDepth.
// Such a file is no broken configuration the user can repair by rebuilding it; it is one the
// engine does not read at all, so the answer says which bound and which file:
// CONFIG_INVALID "<Agent> <file> is larger than 16777216 bytes, the most the engine reads",
// with the file's path and the rule `file_too_large` (or `file_too_deep`), engine warning
// codes that the page words in the user's language.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <lorq/agent/agent.hpp>
#include <lorq/agent_engine/error.hpp>
#include <lorq/platform/file_ops.hpp>

namespace lorq::agent_engine {

// Whether the JSON text `text` opens more than `levels` objects and lists inside one
// another, as the strict reader counts them (a text broken before that depth is not).
bool json_nests_deeper_than(std::string_view text, std::size_t levels);

OperationError agent_file_too_large_error(lorq::agent::Agent agent, const std::filesystem::path& path);
OperationError agent_file_too_deep_error(lorq::agent::Agent agent, const std::filesystem::path& path);

// The refusal of `bytes`, an Agent's JSON (or, with `jsonc`, JSONC) text read from `path`,
// when it nests past kMaxAgentJsonDepth; nullopt when it does not, or when JSONC does not
// strip (that is a syntax error, not a bound).
std::optional<OperationError> agent_json_depth_error(lorq::agent::Agent agent, const std::filesystem::path& path,
                                                     std::string_view bytes, bool jsonc);

// The refusal of `bytes`, Codex's config.toml read from `path`, when its keys, arrays and
// tables nest past kMaxTomlDepth; nullopt otherwise.
std::optional<OperationError> agent_toml_depth_error(lorq::agent::Agent agent, const std::filesystem::path& path,
                                                     std::string_view bytes);
// The depth refusal of `bytes` in `format`: one of the two above.
std::optional<OperationError> agent_depth_error(lorq::agent::Agent agent, const std::filesystem::path& path,
                                                std::string_view bytes, lorq::agent::Format format);

// Reads the file at `path`, of `format`, and answers the bound it is past (its size, and
// its nesting); nullopt when it is past none or cannot be read. For a file
// that detection or a plan found it could not take.
std::optional<OperationError> agent_file_bound_error(lorq::agent::Agent agent, const std::filesystem::path& path,
                                                     lorq::agent::Format format,
                                                     platform::FileOps& ops = platform::system_file_ops());

}  // namespace lorq::agent_engine
