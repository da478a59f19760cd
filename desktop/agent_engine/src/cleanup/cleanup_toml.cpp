// config.toml's values: a member is ours while it holds what the saved settings render, and
// what the user had there before comes back.
#include "cleanup/cleanup_toml.hpp"

#include <optional>

namespace lorq::agent_engine::cleanup_detail {
namespace {

// Whether two nodes hold the same data, an integer and a float of the same value counting as
// the same: a write puts a number of Codex's extra as the user wrote it ("1.0", "1e16"),
// while the saved section holds it in canonical form.
bool same_toml_value(const toml::node& left, const toml::node& right) {
  const auto number = [](const toml::node& node) -> std::optional<long double> {
    if (const auto* integer = node.as_integer()) return static_cast<long double>(integer->get());
    if (const auto* floating = node.as_floating_point()) return static_cast<long double>(floating->get());
    return std::nullopt;
  };
  if (left.type() != right.type()) {
    const auto a = number(left);
    const auto b = number(right);
    return a && b && *a == *b;
  }
  if (const auto* a = left.as_table()) {
    const auto& b = *right.as_table();
    if (a->size() != b.size()) return false;
    for (auto&& [key, value] : *a) {
      const toml::node* other = b.get(key.str());
      if (other == nullptr || !same_toml_value(value, *other)) return false;
    }
    return true;
  }
  if (const auto* a = left.as_array()) {
    const auto& b = *right.as_array();
    if (a->size() != b.size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (!same_toml_value((*a)[i], b[i])) return false;
    }
    return true;
  }
  return same_toml_data(left, right);
}

}  // namespace

// Whether the node under an owned path of config.toml is still the one we write: the saved
// settings rendered again, with the provider's address when that is a router address.
bool holds_our_toml_value(std::string_view path, const toml::node& value, const SavedConfig& saved) {
  if (!saved.config.codex) return true;
  std::string address;
  if (path == kCodexProviderPath) {
    if (const auto* table = value.as_table()) {
      if (const auto* url = table->get_as<std::string>("base_url");
          url != nullptr && is_router_api_base_url(url->get())) {
        address = url->get();
      }
    }
  }
  const TomlTable ours = write_codex_model_settings(*saved.config.codex, address);
  const toml::node* mine = owned_toml_value(ours, path);
  return mine == nullptr || same_toml_value(value, *mine);
}

PathRestores toml_restores_for(const TomlTable& document, const TomlTable* original, bool unchanged,
                               const ManagedAgentState& managed, const SavedConfig& saved, const Judging& judging) {
  PathRestores restores;
  const auto still_ours = judging.still_ours(document);
  for (const auto& path : managed.owned_paths) {
    const toml::node* current = owned_toml_value(document, path);
    if (current == nullptr) continue;
    const bool ours =
        unchanged || (still_ours ? still_ours->contains(path) : holds_our_toml_value(path, *current, saved));
    if (!ours) {
      restores.kept.push_back(path);
      continue;
    }
    (void)judging.origins->toml_value(judging.origin_of(path), path, restores.toml_values);
  }
  if (original != nullptr) {
    const toml::node* providers = original->get("model_providers");
    restores.keep_empty_parent = providers != nullptr && providers->is_table();
    // A value of another type that the write replaced with our table comes back with it.
    if (providers != nullptr && !providers->is_table()) {
      providers->visit([&](const auto& node) { restores.toml_values.insert_or_assign("model_providers", node); });
    }
  }
  return restores;
}

}  // namespace lorq::agent_engine::cleanup_detail
