#pragma once
// config.toml's values: a member is ours while it holds what the saved settings render, and
// what the user had there before comes back.

#include "cleanup/cleanup_one_file.hpp"

namespace lorq::agent_engine::cleanup_detail {

// restores_for for config.toml.
PathRestores toml_restores_for(const TomlTable& document, const TomlTable* original, bool unchanged,
                               const ManagedAgentState& managed, const SavedConfig& saved, const Judging& judging);

}  // namespace lorq::agent_engine::cleanup_detail
