/*
 * Tells whether a version of an Agent's file would be empty once our members are taken out, and
 * collects the digests of the values a version still holds. `ours_by_digest` builds the test from
 * recorded digests, and `holds_nothing_of_users` applies it to a parsed copy, erasing each match
 * and then looking at what remains. Paths are filtered to the file in question and sorted first,
 * so an outer member is tried before those inside it. The bytes passed in are not changed.
 */
#include "history/users_data.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "base/file_reading.hpp"
#include "history/member_origins.hpp"
#include "render/owned_values.hpp"
#include "render/render.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;
using lorq::agent::Format;

// The route to an owned path's value in an Agent's JSON file; a path with no member name
// after its prefix ("env.") has none.
std::vector<std::string> json_steps(Agent agent, std::string_view path) {
  auto route = member_route(agent, path);
  // An empty result tells the caller to skip the path; a route ending in an empty name would
  // otherwise look for a member called "".
  if (!route.empty() && route.back().empty()) return {};
  return route;
}

std::vector<std::string> toml_steps(std::string_view path) {
  if (path == kCodexProviderPath) return {"model_providers", std::string(kRouterProviderId)};
  // Paths under "auth." are not looked for in the TOML file. The bare "model_providers" gets no
  // steps either, as erasing it would take every provider in the table along, not just the
  // router's.
  if (path.empty() || path.starts_with("auth.") || path == "model_providers") return {};
  // The path stays one key at the top of the file; a dot inside it is not split into steps.
  return {std::string(path)};
}

// Takes out the member at `steps` and every object it leaves empty on the way up.
void erase_json(contract::Json& object, const std::vector<std::string>& steps, std::size_t at = 0) {
  if (!object.is_object() || at >= steps.size()) return;
  const auto found = object.find(steps[at]);
  if (found == object.end()) return;
  if (at + 1 == steps.size()) {
    object.erase(found);
    return;
  }
  erase_json(*found, steps, at + 1);
  // On the way back up an emptied object goes too: with the steps "env" and "A", {"env":{"A":"x"}}
  // becomes {}, while a second member beside "A" keeps "env" in place.
  if (found->is_object() && found->empty()) object.erase(steps[at]);
}

void erase_toml(toml::table& table, const std::vector<std::string>& steps, std::size_t at = 0) {
  if (at >= steps.size()) return;
  toml::node* found = table.get(steps[at]);
  if (found == nullptr) return;
  if (at + 1 == steps.size()) {
    table.erase(steps[at]);
    return;
  }
  toml::table* inner = found->as_table();
  // A value that is no table where a step expects one ends the walk and leaves the file's data as
  // it is.
  if (inner == nullptr) return;
  erase_toml(*inner, steps, at + 1);
  if (inner->empty()) table.erase(steps[at]);
}

bool is_toml_file(Agent agent, std::string_view role) { return agent == Agent::kCodex && role == "config"; }

std::vector<std::string> in_file(Agent agent, std::string_view role, std::vector<std::string> paths) {
  // Codex keeps members in two files under one list of paths, so those belonging to the other role
  // are dropped here.
  std::erase_if(paths, [&](const std::string& path) { return !owned_path_in_file(agent, role, path); });
  // A member before the members inside it: a provider taken out whole takes its key along.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

}  // namespace

OursTest ours_by_digest(const RevisionMac& owned_value_mac, Agent agent, std::string_view role,
                        const std::map<std::string, std::vector<std::string>>& written,
                        const std::map<std::string, std::string>* last_written) {
  // Shared because both functions put into the test look digests up in this map after this
  // function has returned.
  auto digests = std::make_shared<std::map<std::string, std::set<std::string>>>();
  for (const auto& [path, list] : written) (*digests)[path].insert(list.begin(), list.end());
  if (last_written != nullptr) {
    for (const auto& [path, digest] : *last_written) (*digests)[path].insert(digest);
  }
  OursTest test;
  for (const auto& [path, list] : *digests) test.paths.push_back(path);
  test.paths = in_file(agent, role, std::move(test.paths));
  // Kept as a bare pointer, so the MAC passed in must outlive the returned test.
  const RevisionMac* mac = &owned_value_mac;
  const auto held = [digests](std::string_view path, const std::optional<std::string>& digest) {
    const auto found = digests->find(std::string(path));
    // A digest counts only under the path it was recorded for, and a value that gives no digest is
    // never ours.
    return digest && found != digests->end() && found->second.contains(*digest);
  };
  test.json = [mac, held](std::string_view path, const contract::Json& value, const contract::Json& /*document*/) {
    return held(path, owned_value_digest(*mac, path, value));
  };
  test.toml = [mac, held](std::string_view path, const toml::node& value) {
    return held(path, owned_value_digest(*mac, path, value));
  };
  return test;
}

bool holds_nothing_of_users(Agent agent, std::string_view role, Format format, std::string_view bytes,
                            const OursTest& ours) {
  if (is_toml_file(agent, role)) {
    auto table = parse_toml_document(bytes);
    if (!table || !ours.toml) return false;
    for (const auto& path : in_file(agent, role, ours.paths)) {
      const auto steps = toml_steps(path);
      if (steps.empty()) continue;
      // Looked up anew for each path, since an erase in an earlier pass may have removed the node
      // or its parents.
      const toml::node* value = owned_toml_value(*table, path);
      if (value != nullptr && ours.toml(path, *value)) erase_toml(*table, steps);
    }
    return table->empty();
  }
  auto document = parse_agent_json_as_written(bytes, format == Format::kJsonc);
  if (!document || !document->is_object() || !ours.json) return false;
  for (const auto& path : in_file(agent, role, ours.paths)) {
    const auto steps = json_steps(agent, path);
    if (steps.empty()) continue;
    const contract::Json* value = owned_json_value(agent, *document, path);
    if (value != nullptr && ours.json(path, *value, *document)) erase_json(*document, steps);
  }
  // opencode adds its own "$schema" to a file it saves.
  if (agent == Agent::kOpencode) {
    const auto schema = document->find("$schema");
    // Just this exact address is taken out; a "$schema" with another value stays and makes the
    // file count as holding something of the user's.
    if (schema != document->end() && schema->is_string() && schema->get<std::string>() == kOpencodeSchemaUrl) {
      document->erase(schema);
    }
  }
  return document->empty();
}

std::map<std::string, std::string> values_held(const RevisionMac& owned_value_mac, Agent agent, std::string_view role,
                                               Format format, std::string_view bytes,
                                               const std::vector<std::string>& paths) {
  std::map<std::string, std::string> held;
  if (is_toml_file(agent, role)) {
    auto table = parse_toml_document(bytes);
    if (!table) return held;
    for (const auto& path : in_file(agent, role, paths)) {
      const auto steps = toml_steps(path);
      // The steps serve here only to leave out paths that have no place in the TOML file; nothing
      // is erased.
      if (steps.empty()) continue;
      if (const toml::node* value = owned_toml_value(*table, path)) {
        if (auto digest = owned_value_digest(owned_value_mac, path, *value)) held.emplace(path, std::move(*digest));
      }
    }
    return held;
  }
  auto document = parse_agent_json_as_written(bytes, format == Format::kJsonc);
  if (!document || !document->is_object()) return held;
  for (const auto& path : in_file(agent, role, paths)) {
    if (const contract::Json* value = owned_json_value(agent, *document, path)) {
      // A value that gives no digest is left out of the result, just like a path the file does not
      // hold.
      if (auto digest = owned_value_digest(owned_value_mac, path, *value)) held.emplace(path, std::move(*digest));
    }
  }
  return held;
}

}  // namespace lorq::agent_engine
