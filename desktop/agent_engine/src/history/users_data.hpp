#pragma once
// Whether a version of an Agent's file holds anything of the user's: once every member one of
// our writes wrote is taken out (a value whose digest the record keeps under its path,
// whichever write wrote it), something is left but what the Agent adds itself (opencode's
// own "$schema"). Judged by the data, whatever the bytes' layout; an object or table left
// empty by the taking out goes with it. A record that keeps no digests judges by look.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/contract/json.hpp>
#include "base/file_revision.hpp"
#include "base/toml_document.hpp"

namespace lorq::agent_engine {

// What tells a member of ours: the paths to look at, and whether the value found there (in
// `document`, as left by the members taken out before it) is one our writes wrote.
struct OursTest {
  std::vector<std::string> paths;
  std::function<bool(std::string_view path, const contract::Json& value, const contract::Json& document)> json;
  std::function<bool(std::string_view path, const toml::node& value)> toml;
};

// By the record's digests (`ManagedAgentState::written_values`, and the last write's
// `owned_values`), for the file of `role`.
OursTest ours_by_digest(const RevisionMac& owned_value_mac, lorq::agent::Agent agent, std::string_view role,
                        const std::map<std::string, std::vector<std::string>>& written,
                        const std::map<std::string, std::string>* last_written);

// Whether `bytes` (the Agent's file of `role` in `format`) holds nothing of the user's by
// `ours`. Bytes that do not read as the Agent's file are the user's.
bool holds_nothing_of_users(lorq::agent::Agent agent, std::string_view role, lorq::agent::Format format,
                            std::string_view bytes, const OursTest& ours);

// The digests of every value `bytes` holds under one of `paths` (the Agent's file of
// `role`): what a version on disk still holds of `written_values`. Empty when the bytes do
// not read as the Agent's file.
std::map<std::string, std::string> values_held(const RevisionMac& owned_value_mac, lorq::agent::Agent agent,
                                               std::string_view role, lorq::agent::Format format,
                                               std::string_view bytes, const std::vector<std::string>& paths);

}  // namespace lorq::agent_engine
