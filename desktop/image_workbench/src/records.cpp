#include <lorq/workbench/records.hpp>

#include <limits>

namespace lorq::workbench {
namespace {

// The extra keys of `object` for record T: every member that is none of T's fields.
template <class T>
ExtraKeys extra_keys_of(const Json& object) {
  static const auto names = contract::codec::field_names<T>();
  ExtraKeys out;
  for (const auto& [name, value] : object.items()) {
    bool known = false;
    for (const auto& field : names) {
      if (field == name) {
        known = true;
        break;
      }
    }
    if (!known) out.insert_or_assign(name, value);
  }
  return out;
}

template <class T>
Json record_json(const T& value) {
  Json out = contract::encode_json(value);
  for (const auto& [name, extra] : value.extra) {
    // An extra key never replaces one of the record's own keys.
    if (!out.contains(name)) out[name] = contract::sorted_copy(extra);
  }
  return out;
}

template <class T>
void fill_extras(std::vector<T>& records, const Json& array) {
  for (std::size_t i = 0; i < records.size() && i < array.size(); ++i) records[i].extra = extra_keys_of<T>(array[i]);
}

// The low 32 bits of a non-negative integer member, or nullopt for anything else.
std::optional<std::uint32_t> low_bits(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return static_cast<std::uint32_t>(found->get<std::uint64_t>() & 0xffffffffULL);
}

}  // namespace

WorkbenchStorePaths workbench_store_paths(const std::filesystem::path& data_dir) {
  auto root = data_dir / "image-workbench";
  return WorkbenchStorePaths{root, root / "index.json", root / "assets"};
}

Json conversation_json(const Conversation& value) { return record_json(value); }
Json message_json(const Message& value) { return record_json(value); }
Json image_job_json(const ImageJob& value) { return record_json(value); }
Json asset_meta_json(const AssetMeta& value) { return record_json(value); }

Json snapshot_json(const Snapshot& value) {
  Json out = Json::object();
  out["version"] = value.version;
  out["min_reader_version"] = value.min_reader_version;
  out["selected_conversation_id"] =
      value.selected_conversation_id ? Json(*value.selected_conversation_id) : Json(nullptr);
  Json conversations = Json::array();
  for (const auto& item : value.conversations) conversations.push_back(conversation_json(item));
  out["conversations"] = std::move(conversations);
  Json messages = Json::array();
  for (const auto& item : value.messages) messages.push_back(message_json(item));
  out["messages"] = std::move(messages);
  Json jobs = Json::array();
  for (const auto& item : value.jobs) jobs.push_back(image_job_json(item));
  out["jobs"] = std::move(jobs);
  Json assets = Json::array();
  for (const auto& item : value.assets) assets.push_back(asset_meta_json(item));
  out["assets"] = std::move(assets);
  for (const auto& [name, extra] : value.extra) {
    if (!out.contains(name)) out[name] = contract::sorted_copy(extra);
  }
  return out;
}

Json snapshot_wire(const Snapshot& value) { return contract::sorted_copy(snapshot_json(value)); }
Json conversation_wire(const Conversation& value) { return contract::sorted_copy(conversation_json(value)); }
Json asset_meta_wire(const AssetMeta& value) { return contract::sorted_copy(asset_meta_json(value)); }

std::string encode_index(const Snapshot& value) { return contract::to_pretty(snapshot_json(value)); }

std::expected<IndexRead, IndexReadFailure> decode_index(std::string_view bytes) {
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = contract::read_json(bytes, options);
  if (!parsed) return std::unexpected(IndexReadFailure::kCorrupt);
  const Json& value = *parsed;
  IndexRead out;
  if (value.is_object()) {
    if (auto version = low_bits(value, "version")) out.peeked_version = *version == 0 ? 1 : *version;
    if (auto min_reader = low_bits(value, "min_reader_version"); min_reader && *min_reader > 1) {
      return std::unexpected(IndexReadFailure::kIncompatible);
    }
  } else {
    return std::unexpected(IndexReadFailure::kCorrupt);
  }
  auto decoded = contract::decode_json<Snapshot>(value);
  if (!decoded) return std::unexpected(IndexReadFailure::kCorrupt);
  out.snapshot = std::move(*decoded);
  out.snapshot.extra = extra_keys_of<Snapshot>(value);
  fill_extras(out.snapshot.conversations, value["conversations"]);
  fill_extras(out.snapshot.messages, value["messages"]);
  fill_extras(out.snapshot.jobs, value["jobs"]);
  fill_extras(out.snapshot.assets, value["assets"]);
  out.snapshot.version = out.peeked_version;
  out.snapshot.min_reader_version = 1;
  return out;
}

std::set<std::string> referenced_asset_ids(const Snapshot& value) {
  std::set<std::string> out;
  for (const auto& message : value.messages) {
    if (message.reference_asset_id) out.insert(*message.reference_asset_id);
  }
  for (const auto& job : value.jobs) {
    if (job.output_asset_id) out.insert(*job.output_asset_id);
  }
  return out;
}

bool is_asset_file_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> asset_extension(std::string_view format) {
  if (format == "png") return "png";
  if (format == "jpg" || format == "jpeg") return "jpg";
  if (format == "webp") return "webp";
  return std::nullopt;
}

std::optional<std::filesystem::path> asset_file_path(const std::filesystem::path& assets_dir, std::string_view id,
                                                     std::string_view format) {
  if (!is_asset_file_id(id)) return std::nullopt;
  auto extension = asset_extension(format);
  if (!extension) return std::nullopt;
  return assets_dir / (std::string(id) + "." + std::string(*extension));
}

}  // namespace lorq::workbench
