/*
 * Converts workbench records to and from JSON and keeps keys the records do not know, so that
 * reading and rewriting an index does not lose them. decode_index parses the bytes into a node
 * tree, decodes typed records from its value, then attaches the extra keys from the tree.
 * encode_index goes the other way over nodes, while the _json and _wire functions give plain JSON
 * values. The last functions collect referenced asset ids and derive asset file names.
 */
#include <lorq/workbench/records.hpp>

#include <algorithm>
#include <limits>
#include <map>

namespace lorq::workbench {
namespace {

using contract::JsonNode;

// Members in ascending byte order of their names, of a repeated name the last; nested
// values alike. Numbers keep their text.
JsonNode normalized(const JsonNode& node) {
  JsonNode out;
  out.type = node.type;
  out.boolean = node.boolean;
  out.integer = node.integer;
  out.unsigned_integer = node.unsigned_integer;
  out.floating = node.floating;
  out.text = node.text;
  out.items.reserve(node.items.size());
  for (const auto& item : node.items) out.items.push_back(normalized(item));
  // The map gives both rules at once: its order is byte order, and insert_or_assign lets a later
  // duplicate win. Its views point into `node`, which outlives it.
  std::map<std::string_view, const JsonNode*> last;
  for (const auto& [name, member] : node.members) last.insert_or_assign(name, &member);
  out.members.reserve(last.size());
  for (const auto& [name, member] : last) out.members.emplace_back(std::string(name), normalized(*member));
  return out;
}

// The writer of the index's own form (nlohmann's two-space form, byte for byte), over nodes
// so that every number is written with its text. `indent` < 0 writes the compact form.
void write_node(const JsonNode& node, int indent, int level, std::string& out) {
  const auto line = [&](int depth) {
    // The compact form has no line breaks, so every call does nothing when `indent` is negative.
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
  };
  switch (node.type) {
    case JsonNode::Type::kNull:
      out += "null";
      return;
    case JsonNode::Type::kBoolean:
      out += node.boolean ? "true" : "false";
      return;
    case JsonNode::Type::kInteger:
    case JsonNode::Type::kUnsigned:
    case JsonNode::Type::kFloat:
      // Writes the stored text, not the parsed value, so a number such as 1.50 is not reformatted.
      out += node.text;
      return;
    case JsonNode::Type::kString:
      out += contract::quote_json_string(node.text);
      return;
    case JsonNode::Type::kArray:
      // Empty arrays and objects stay on one line even in the indented form; without this case a
      // line break would land between the brackets.
      if (node.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out += ',';
        line(level + 1);
        write_node(node.items[i], indent, level + 1, out);
      }
      line(level);
      out += ']';
      return;
    case JsonNode::Type::kObject:
      if (node.members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out += ',';
        line(level + 1);
        out += contract::quote_json_string(node.members[i].first);
        out += indent < 0 ? ":" : ": ";
        write_node(node.members[i].second, indent, level + 1, out);
      }
      line(level);
      out += '}';
      return;
  }
}

std::string node_text(const JsonNode& node, int indent) {
  std::string out;
  write_node(node, indent, 0, out);
  return out;
}

// The last member named `key` of an object node, or null.
const JsonNode* last_member(const JsonNode& object, std::string_view key) {
  // Scans to the end instead of stopping at the first match, because a repeated name may occur and
  // the last one counts.
  const JsonNode* found = nullptr;
  for (const auto& [name, member] : object.members) {
    if (name == key) found = &member;
  }
  return found;
}

template <class T>
bool is_field_of(std::string_view name) {
  // Built once per record type, on first use, and shared by all later calls.
  static const auto names = contract::codec::field_names<T>();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The extra keys of `object` for record T: every member that is none of T's fields.
template <class T>
ExtraKeys extra_keys_of(const JsonNode& object) {
  ExtraKeys out;
  for (const auto& [name, value] : object.members) {
    // A repeated unknown key keeps its last value, as in normalized.
    if (!is_field_of<T>(name)) out.insert_or_assign(name, extra_value(value));
  }
  return out;
}

template <class T>
Json record_json(const T& value) {
  Json out = contract::encode_json(value);
  // Must follow the encoding of the record's own fields, since the check below relies on those
  // keys being there.
  for (const auto& [name, extra] : value.extra) {
    // An extra key never replaces one of the record's own keys.
    if (!out.contains(name)) out[name] = contract::json_from_node(extra.node);
  }
  return out;
}

// The record as a node: its own keys in their order, then its extra keys as read.
template <class T>
JsonNode record_node(const T& value) {
  // Extra keys are added as nodes and not through Json, so their numbers keep their text in the
  // index.
  JsonNode out = contract::node_from_json(contract::encode_json(value), false);
  for (const auto& [name, extra] : value.extra) {
    if (!is_field_of<T>(name)) out.members.emplace_back(name, extra.node);
  }
  return out;
}

template <class T>
void fill_extras(std::vector<T>& records, const JsonNode* array) {
  if (array == nullptr) return;
  // Records and array items are paired by position, so the records must still be in the array's
  // order. The shorter of the two ends the loop.
  for (std::size_t i = 0; i < records.size() && i < array->items.size(); ++i) {
    records[i].extra = extra_keys_of<T>(array->items[i]);
  }
}

template <class T>
void append_nodes(JsonNode& object, std::string_view key, const std::vector<T>& records) {
  // Appends to a member that already exists; a key that is not in `object` adds nothing.
  // snapshot_head supplies the empty lists this needs.
  for (auto& [name, member] : object.members) {
    if (name != key) continue;
    for (const auto& record : records) member.items.push_back(record_node(record));
  }
}

// The low 32 bits of a non-negative integer member, or nullopt for anything else.
std::optional<std::uint32_t> low_bits(const Json& object, std::string_view key) {
  auto found = object.find(key);
  // Negative numbers, fractions and strings all end here, as does a missing key.
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  // Higher bits are dropped, not refused: 4294967297 gives 1 and 4294967296 gives 0.
  return static_cast<std::uint32_t>(found->get<std::uint64_t>() & 0xffffffffULL);
}

}  // namespace

WorkbenchStorePaths workbench_store_paths(const std::filesystem::path& data_dir) {
  // Only computes the paths; nothing is created on disk.
  auto root = data_dir / "image-workbench";
  return WorkbenchStorePaths{root, root / "index.json", root / "assets"};
}

Json conversation_json(const Conversation& value) { return record_json(value); }
Json message_json(const Message& value) { return record_json(value); }
Json image_job_json(const ImageJob& value) { return record_json(value); }
Json asset_meta_json(const AssetMeta& value) { return record_json(value); }

namespace {

// The snapshot's own keys, its lists empty.
Json snapshot_head(const Snapshot& value) {
  Json out = Json::object();
  out["version"] = value.version;
  out["min_reader_version"] = value.min_reader_version;
  // No selection is written as an explicit null, so the key is present either way.
  out["selected_conversation_id"] =
      value.selected_conversation_id ? Json(*value.selected_conversation_id) : Json(nullptr);
  out["conversations"] = Json::array();
  out["messages"] = Json::array();
  out["jobs"] = Json::array();
  out["assets"] = Json::array();
  return out;
}

}  // namespace

// Compares the compact text of both nodes. extra_value sorts the members first, so {"b":1,"a":2}
// equals {"a":2,"b":1}, while 1 and 1.0 differ because number text is compared.
bool ExtraValue::operator==(const ExtraValue& other) const { return node_text(node, -1) == node_text(other.node, -1); }

ExtraValue extra_value(const contract::JsonNode& node) { return ExtraValue{normalized(node)}; }
ExtraValue extra_value(const Json& value) { return ExtraValue{normalized(contract::node_from_json(value, false))}; }

Json snapshot_json(const Snapshot& value) {
  Json out = snapshot_head(value);
  for (const auto& item : value.conversations) out["conversations"].push_back(conversation_json(item));
  for (const auto& item : value.messages) out["messages"].push_back(message_json(item));
  for (const auto& item : value.jobs) out["jobs"].push_back(image_job_json(item));
  for (const auto& item : value.assets) out["assets"].push_back(asset_meta_json(item));
  // Extra keys come last and only fill free names, so they cannot replace a list or a version.
  for (const auto& [name, extra] : value.extra) {
    if (!out.contains(name)) out[name] = contract::json_from_node(extra.node);
  }
  return out;
}

Json snapshot_wire(const Snapshot& value) { return contract::sorted_copy(snapshot_json(value)); }
Json conversation_wire(const Conversation& value) { return contract::sorted_copy(conversation_json(value)); }
Json asset_meta_wire(const AssetMeta& value) { return contract::sorted_copy(asset_meta_json(value)); }

// Built over nodes from start to end, unlike snapshot_json, so the numbers in extra keys are
// written back with the text they were read with. Extra keys of the snapshot follow its own keys.
std::string encode_index(const Snapshot& value) {
  JsonNode root = contract::node_from_json(snapshot_head(value), false);
  append_nodes(root, "conversations", value.conversations);
  append_nodes(root, "messages", value.messages);
  append_nodes(root, "jobs", value.jobs);
  append_nodes(root, "assets", value.assets);
  for (const auto& [name, extra] : value.extra) {
    if (!is_field_of<Snapshot>(name)) root.members.emplace_back(name, extra.node);
  }
  return node_text(root, 2);
}

std::expected<IndexRead, IndexReadFailure> decode_index(std::string_view bytes) {
  contract::JsonReadOptions options;
  // An index with a repeated key is still read instead of being reported as corrupt.
  options.refuse_duplicate_keys = false;
  // The tree keeps every number's text for the further keys; the records read from its value.
  auto parsed = contract::read_json_node(bytes, options);
  if (!parsed) return std::unexpected(IndexReadFailure::kCorrupt);
  const Json value = contract::json_from_node(*parsed);
  IndexRead out;
  if (value.is_object()) {
    // A stored version of 0 is taken as 1. A missing or non-integer version leaves the default of
    // `out`.
    if (auto version = low_bits(value, "version")) out.peeked_version = *version == 0 ? 1 : *version;
    // Tested before the records are decoded, so an index that asks for a newer reader is reported
    // as incompatible even if its records would not decode here.
    if (auto min_reader = low_bits(value, "min_reader_version"); min_reader && *min_reader > 1) {
      return std::unexpected(IndexReadFailure::kIncompatible);
    }
  } else {
    return std::unexpected(IndexReadFailure::kCorrupt);
  }
  auto decoded = contract::decode_json<Snapshot>(value);
  if (!decoded) return std::unexpected(IndexReadFailure::kCorrupt);
  out.snapshot = std::move(*decoded);
  // Taken from the tree and not from `value`, since the tree still has each number's text.
  out.snapshot.extra = extra_keys_of<Snapshot>(*parsed);
  // Finds the list again in the tree and matches it by position with the records just decoded; a
  // list missing there leaves their extras untouched.
  fill_extras(out.snapshot.conversations, last_member(*parsed, "conversations"));
  fill_extras(out.snapshot.messages, last_member(*parsed, "messages"));
  fill_extras(out.snapshot.jobs, last_member(*parsed, "jobs"));
  fill_extras(out.snapshot.assets, last_member(*parsed, "assets"));
  // The peeked value replaces the decoded one, so the snapshot carries the same version the caller
  // sees in `peeked_version`. The reader version is set to 1, which is what the next encode_index
  // writes.
  out.snapshot.version = out.peeked_version;
  out.snapshot.min_reader_version = 1;
  return out;
}

std::set<std::string> referenced_asset_ids(const Snapshot& value) {
  std::set<std::string> out;
  // Only a message's reference and a job's output count as uses; being listed in `assets` does
  // not. The set merges an id used several times.
  for (const auto& message : value.messages) {
    if (message.reference_asset_id) out.insert(*message.reference_asset_id);
  }
  for (const auto& job : value.jobs) {
    if (job.output_asset_id) out.insert(*job.output_asset_id);
  }
  return out;
}

bool is_asset_file_id(std::string_view id) {
  // Exactly 64 lower-case hex digits; upper case is refused. An accepted id holds no dot or path
  // separator, so asset_file_path can use it as a file name.
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> asset_extension(std::string_view format) {
  // Matching is case-sensitive, so "PNG" gives nullopt. The returned views point at literals and
  // stay valid after the call.
  if (format == "png") return "png";
  if (format == "jpg" || format == "jpeg") return "jpg";
  if (format == "webp") return "webp";
  return std::nullopt;
}

std::optional<std::filesystem::path> asset_file_path(const std::filesystem::path& assets_dir, std::string_view id,
                                                     std::string_view format) {
  // Both checks come before the path is built, so a bad id or an unknown format gives no path at
  // all. An accepted id with format "jpeg" gives the id followed by ".jpg".
  if (!is_asset_file_id(id)) return std::nullopt;
  auto extension = asset_extension(format);
  if (!extension) return std::nullopt;
  return assets_dir / (std::string(id) + "." + std::string(*extension));
}

}  // namespace lorq::workbench
