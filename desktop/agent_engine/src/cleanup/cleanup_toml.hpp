#pragma once
// config.toml's values: a member is ours while it holds what the saved settings render, and
// what the user had there before comes back.

#include "cleanup/cleanup_one_file.hpp"

namespace lorq::agent_engine::cleanup_detail {

// Whether the node under an owned path of config.toml is still the one we write: the saved
// settings rendered again, with the provider's address when that is a router address.
bool holds_our_toml_value(std::string_view path, const toml::node& value, const SavedConfig& saved);

// restores_for for config.toml.
PathRestores toml_restores_for(const TomlTable& document, const TomlTable* original, bool unchanged,
                               const ManagedAgentState& managed, const SavedConfig& saved, const Judging& judging);

}  // namespace lorq::agent_engine::cleanup_detail
