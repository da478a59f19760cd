#pragma once
// Codex's config.toml as a tree of data: a gate in front of the TOML reader, the writer
// with its output cap, and the list of a table's keys.
//
// A parsed table keeps its keys in ascending byte order whatever their order in the
// source, and holds data only: comments, blank lines, key order and the choice between
// inline tables, dotted keys and sections are lost, so a table read and written back is
// a normalised document without the user's comments. Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace lorq::agent_engine {

using TomlTable = toml::table;

inline constexpr std::size_t kMaxTomlInputBytes = 16'777'216;
inline constexpr std::size_t kMaxTomlOutputBytes = 2'097'152;
inline constexpr std::string_view kTomlOutputTooLarge = "TOML output exceeds limit";

// The root table of `bytes`, or nullopt for more than kMaxTomlInputBytes (not parsed),
// for bytes that are not UTF-8 anywhere (comments included) and for anything the TOML
// reader refuses (syntax, a repeated key). An empty input is an empty table. Callers
// report their own message.
std::optional<TomlTable> parse_toml_document(std::string_view bytes);

// One TOML document for `table`, plain pairs before nested tables, each in ascending key
// order; it parses back to an equal table. Fails with the writer's own text, or with
// kTomlOutputTooLarge past kMaxTomlOutputBytes (a text of exactly that size is returned).
std::expected<std::string, std::string> serialize_toml_document(const TomlTable& table);

// The table's key names in ascending order.
std::vector<std::string> collect_table_keys(const TomlTable& table);

}  // namespace lorq::agent_engine
