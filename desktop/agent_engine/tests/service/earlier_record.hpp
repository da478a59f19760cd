#pragma once
// Records of earlier versions, made by the test from the record a write of this version has
// just left.
//
// The last-applied record as the version before numbers were digested by value wrote it,
// made by the test from the record a write of this version has just left: no signing key's
// identifier, no origins, no written modes, and the digest of each JSON member taken over
// its text with the numbers spelled as the file holds them ("1.0" and "1" differ). The
// bytes are that version's canonical form, built by the test's own small writer; only the
// keyed digest function is the engine's.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>
#include "base/state_files.hpp"
#include "render/owned_values.hpp"
#include "tokens/revision_keys.hpp"
#include "tokens/trust.hpp"

#include <lorq/test_support/file_test_support.hpp>

namespace lorq::agent_engine::testing {

namespace earlier_record_detail {

inline std::string node_text(const contract::JsonNode& node) {
  using Type = contract::JsonNode::Type;
  switch (node.type) {
    case Type::kObject: {
      std::vector<const std::pair<std::string, contract::JsonNode>*> members;
      for (const auto& member : node.members) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      std::string out = "{";
      for (const auto* member : members) {
        if (out.size() > 1) out += ",";
        out += contract::quote_json_string(member->first) + ":" + node_text(member->second);
      }
      return out + "}";
    }
    case Type::kArray: {
      std::string out = "[";
      for (const auto& item : node.items) out += (out.size() > 1 ? "," : "") + node_text(item);
      return out + "]";
    }
    case Type::kString:
      return contract::quote_json_string(node.text);
    case Type::kBoolean:
      return node.boolean ? "true" : "false";
    case Type::kNull:
      return "null";
    default:
      return node.text;  // a number as the file spells it
  }
}

}  // namespace earlier_record_detail

// The text the earlier version digested of the member at `route` of a JSON file: members of
// every object in byte order, no white space, numbers as the file spells them, then a line
// feed. nullopt when the file has no such member.
inline std::optional<std::string> spelled_text(std::string_view file, const std::vector<std::string>& route) {
  auto node = contract::read_json_node(file);
  if (!node) return std::nullopt;
  const contract::JsonNode* at = &*node;
  for (const auto& name : route) {
    const auto found =
        std::find_if(at->members.begin(), at->members.end(), [&](const auto& member) { return member.first == name; });
    if (at->type != contract::JsonNode::Type::kObject || found == at->members.end()) return std::nullopt;
    at = &found->second;
  }
  return earlier_record_detail::node_text(*at) + "\n";
}

// A record's canonical text: no white space, members in byte order of their names (the
// record's names are ASCII), numbers in their shortest form.
inline std::string canonical_text(const contract::Json& value) {
  if (value.is_object()) {
    std::vector<std::string> names;
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    std::string out = "{";
    for (const auto& name : names) {
      if (out.size() > 1) out += ",";
      out += contract::quote_json_string(name) + ":" + canonical_text(value.at(name));
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (const auto& item : value) out += (out.size() > 1 ? "," : "") + canonical_text(item);
    return out + "]";
  }
  if (value.is_number_float()) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>());
    return std::string(buffer, written.ptr);
  }
  return value.dump();
}

// The route from a file's top to the member a digest path names, and whether that member
// lives in a JSON file of `role` (Codex keeps "auth." in auth.json, the rest in config.toml).
inline std::optional<std::vector<std::string>> json_route(std::string_view agent, std::string_view role,
                                                          std::string path) {
  if (agent == "codex") {
    if (role != "auth" || !path.starts_with("auth.")) return std::nullopt;
    path.erase(0, 5);
  }
  std::vector<std::string> route;
  for (std::size_t at = 0;;) {
    const auto dot = path.find('.', at);
    route.push_back(path.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // Claude Code's env names and opencode's provider id hold no dot.
  return route;
}

// Rewrites the record in `state_dir` as the earlier version wrote it. Made just after a
// write, while each file holds what that write put there.
inline ::testing::AssertionResult rewrite_as_earlier_record(const std::filesystem::path& state_dir) {
  ModelTrustState trust;
  if (!read_token_signing_key(state_dir, trust) || !trust.key) {
    return ::testing::AssertionFailure() << "no signing key";
  }
  const RevisionMac mac = revision_keys_for(*trust.key).owned_value;
  const auto path = state_dir / std::string(kModelStateFileName);
  auto record = contract::read_json(contract::testing::file_text(path).value_or(""));
  if (!record || !record->is_object() || !record->contains("agents")) {
    return ::testing::AssertionFailure() << "no record";
  }
  record->erase("key_id");
  for (auto& [agent, entry] : (*record)["agents"].items()) {
    entry.erase("owned_origins");
    entry.erase("login_origins");
    for (auto& file : entry["files"]) {
      file.erase("written_mode");
      file.erase("ours_alone_versions");
    }
    if (!entry.contains("owned_values")) continue;
    // That version kept no digest of the address inside opencode's provider.
    entry["owned_values"].erase(std::string(kOpencodeUrlPath));
    for (auto& [member, digest] : entry["owned_values"].items()) {
      for (const auto& file : entry["files"]) {
        const auto route = json_route(agent, file["role"].get<std::string>(), member);
        if (!route) continue;
        const auto bytes = contract::testing::file_text(file["path"].get<std::string>());
        const auto text = bytes ? spelled_text(*bytes, *route) : std::nullopt;
        const auto spelled = text ? mac(member, *text) : std::nullopt;
        if (!spelled) return ::testing::AssertionFailure() << member << " is not in " << file["path"];
        digest = *spelled;
      }
    }
  }
  contract::testing::put_file(path, canonical_text(*record), 0600);
  return ::testing::AssertionSuccess();
}

// Rewrites the record in `state_dir` as the version before this one wrote it: no device,
// inode and change time of each file a write left, no version of the file the user's mode
// was seen on, and no digest of the address inside opencode's provider; all else as this
// version writes it.
inline ::testing::AssertionResult rewrite_as_previous_record(const std::filesystem::path& state_dir) {
  const auto path = state_dir / std::string(kModelStateFileName);
  auto record = contract::read_json(contract::testing::file_text(path).value_or(""));
  if (!record || !record->is_object() || !record->contains("agents")) {
    return ::testing::AssertionFailure() << "no record";
  }
  for (auto& [agent, entry] : (*record)["agents"].items()) {
    for (auto& file : entry["files"]) {
      for (const char* name :
           {"written_device", "written_inode", "written_ctime", "source_mode_mac", "ours_alone_versions"}) {
        file.erase(name);
      }
    }
    // Nor a digest of the address inside opencode's provider.
    if (entry.contains("owned_values")) entry["owned_values"].erase(std::string(kOpencodeUrlPath));
  }
  contract::testing::put_file(path, canonical_text(*record), 0600);
  return ::testing::AssertionSuccess();
}

}  // namespace lorq::agent_engine::testing
