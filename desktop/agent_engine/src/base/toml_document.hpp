#pragma once
// Codex's config.toml as a tree of data: a gate in front of the TOML reader, our own writer
// with its output cap, and the list of a table's keys.
//
// A parsed table keeps its keys in ascending byte order whatever their order in the
// source, and holds data only: comments, blank lines, key order and the choice between
// dotted keys and sections are lost, so a table read and written back is a normalised
// document without the user's comments. Pure functions; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include <lorq/contract/secure_buffer.hpp>

namespace lorq::agent_engine {

using TomlTable = toml::table;

inline constexpr std::size_t kMaxTomlInputBytes = 16'777'216;
inline constexpr std::size_t kMaxTomlOutputBytes = 2'097'152;
// How deep in the tree a key or an array or table may lie: header segments, dotted key
// segments and arrays and inline tables together (the reader recurses on each). Whatever
// reads within it also writes within it.
inline constexpr std::size_t kMaxTomlDepth = 128;
inline constexpr std::string_view kTomlOutputTooLarge = "TOML output exceeds limit";
inline constexpr std::string_view kTomlTooDeep = "TOML keys or values nest deeper than 128 levels";
inline constexpr std::string_view kTomlReadBackDiffers = "TOML output does not read back as the intended document";

// The root table of `bytes`, or why not: more than kMaxTomlInputBytes, bytes that are not
// UTF-8 anywhere (comments included), nesting past kMaxTomlDepth (kTomlTooDeep), a
// character the reader cannot take where it stands, or anything the TOML reader refuses
// (syntax, a repeated key). The last three are never handed to the reader. An empty input
// is an empty table.
std::expected<TomlTable, std::string> read_toml_document(std::string_view bytes);
// The same without the reason; callers report their own message.
std::optional<TomlTable> parse_toml_document(std::string_view bytes);

// A document one step of an operation read, handed to the next that reads the same file
// (detection to planning), so that the same bytes go through the TOML reader once. The
// next step reads the file itself; the kept table serves it only when its bytes are the
// kept bytes, compared whole, and only once.
class TomlHandoff {
 public:
  void keep(contract::SecureBuffer bytes, TomlTable table);
  // The kept table when `bytes` are the kept bytes, else parse_toml_document(bytes).
  std::optional<TomlTable> parse(std::string_view bytes);

 private:
  contract::SecureBuffer bytes_;
  std::optional<TomlTable> table_;
};

// Whether two trees hold the same data: same keys, types and values, floats bit for bit
// (any NaN equals any NaN); layout (inline or not, integer base) is not compared.
bool same_toml_data(const toml::node& left, const toml::node& right);

// One TOML document for `table`: plain pairs before sections, sections before arrays of
// tables, each in ascending key order; keys bare only when made of [A-Za-z0-9_-]. The text
// is read back with read_toml_document and must hold the same data, else
// kTomlReadBackDiffers. Fails too with kTomlOutputTooLarge past kMaxTomlOutputBytes (a text
// of exactly that size is returned).
std::expected<std::string, std::string> serialize_toml_document(const TomlTable& table);
// The same text and output cap without the read-back, for a text that is only measured.
std::expected<std::string, std::string> render_toml_document(const TomlTable& table);

// The table's key names in ascending order.
std::vector<std::string> collect_table_keys(const TomlTable& table);

}  // namespace lorq::agent_engine
