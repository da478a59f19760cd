#pragma once
// The workbench's records and the bytes of its index file.
//
// Every record keeps the keys it does not know in `extra`, with their values exactly as read
// (numbers by their text), and writes them back after its own keys in ascending byte order of
// the key. Optional values
// are written as null, never left out.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::workbench {

using contract::Json;

// A further key's value exactly as read: every number keeps the text it was written with, so
// no rewrite rounds a big integer or normalises an exponent. Object members stand in
// ascending byte order of their names, a repeated name keeping its last value.
struct ExtraValue {
  contract::JsonNode node;
  // Equal when both write the same text.
  bool operator==(const ExtraValue& other) const;
};
ExtraValue extra_value(const contract::JsonNode& node);
ExtraValue extra_value(const Json& value);

using ExtraKeys = std::map<std::string, ExtraValue>;

struct Conversation {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> selected_chat_model;
  std::optional<std::string> selected_image_model;
  std::string selected_size;
  std::vector<std::string> message_ids;
  ExtraKeys extra;
  bool operator==(const Conversation&) const = default;
};

struct Message {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string visible_text;
  std::string created_at;
  std::optional<std::string> reference_asset_id;
  std::optional<std::string> phase;
  std::optional<std::string> error_kind;
  std::vector<std::string> job_ids;
  ExtraKeys extra;
  bool operator==(const Message&) const = default;
};

struct ImageJob {
  std::string id;
  std::string message_id;
  std::string action;
  std::string prompt;
  std::string size;
  std::string status;
  std::optional<std::string> output_asset_id;
  std::optional<std::string> error_kind;
  ExtraKeys extra;
  bool operator==(const ImageJob&) const = default;
};

struct AssetMeta {
  std::string id;
  std::string format;
  std::uint64_t byte_len = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string source;
  ExtraKeys extra;
  bool operator==(const AssetMeta&) const = default;
};

struct Snapshot {
  std::uint32_t version = 1;
  std::uint32_t min_reader_version = 1;
  std::optional<std::string> selected_conversation_id;
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  std::vector<ImageJob> jobs;
  std::vector<AssetMeta> assets;
  ExtraKeys extra;
  bool operator==(const Snapshot&) const = default;
};

struct WorkbenchStorePaths {
  std::filesystem::path root;
  std::filesystem::path index;
  std::filesystem::path assets;
};

// "image-workbench", its "index.json" and its "assets" in `data_dir`; joins paths only.
WorkbenchStorePaths workbench_store_paths(const std::filesystem::path& data_dir);

// Records in their own key order, extra keys after them (sorted, nested objects too). A Json
// number cannot hold every number text: these forms are for the window, and the index file's
// bytes come from `encode_index`, which writes every further number as it was read.
Json conversation_json(const Conversation& value);
Json message_json(const Message& value);
Json image_job_json(const ImageJob& value);
Json asset_meta_json(const AssetMeta& value);
Json snapshot_json(const Snapshot& value);

// The form the window receives: the same keys with every object's members in ascending
// order.
Json snapshot_wire(const Snapshot& value);
Json conversation_wire(const Conversation& value);
Json asset_meta_wire(const AssetMeta& value);

// The bytes of index.json: two-space pretty form, UTF-8 unescaped, no final line feed.
std::string encode_index(const Snapshot& value);

enum class IndexReadFailure : std::uint8_t { kCorrupt, kIncompatible };

struct IndexRead {
  Snapshot snapshot;
  // What `version` said before the version rule: its low 32 bits, 0 read as 1.
  std::uint32_t peeked_version = 1;
};

// Reads index.json bytes (a repeated key keeps its last value). A file whose
// `min_reader_version` is an integer above 1 is incompatible whatever else it holds;
// anything that does not read as a Snapshot is corrupt. On success the snapshot carries
// the peeked version and `min_reader_version` 1.
std::expected<IndexRead, IndexReadFailure> decode_index(std::string_view bytes);

// Every reference_asset_id of a message and output_asset_id of a job.
std::set<std::string> referenced_asset_ids(const Snapshot& value);

// True for 64 lower-case hexadecimal digits: the only ids that ever name an asset file.
bool is_asset_file_id(std::string_view id);

// The file extension of an asset format ("png", "jpg" for "jpg" and "jpeg", "webp"), or
// nullopt for a format that names no file.
std::optional<std::string_view> asset_extension(std::string_view format);

// The asset's file in `assets_dir`, or nullopt when the id or format cannot name one. No
// path is ever built from an id that is not 64 lower-case hexadecimal digits.
std::optional<std::filesystem::path> asset_file_path(const std::filesystem::path& assets_dir, std::string_view id,
                                                     std::string_view format);

}  // namespace lorq::workbench

template <>
struct lorq::contract::Record<lorq::workbench::Conversation> {
  using T = lorq::workbench::Conversation;
  static constexpr std::string_view kName = "Conversation";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("title", &T::title), field("created_at", &T::created_at),
      field("updated_at", &T::updated_at), field("selected_chat_model", &T::selected_chat_model, FieldMode::kOptional),
      field("selected_image_model", &T::selected_image_model, FieldMode::kOptional),
      field("selected_size", &T::selected_size), field("message_ids", &T::message_ids));
};

template <>
struct lorq::contract::Record<lorq::workbench::Message> {
  using T = lorq::workbench::Message;
  static constexpr std::string_view kName = "Message";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("conversation_id", &T::conversation_id), field("role", &T::role),
                      field("visible_text", &T::visible_text), field("created_at", &T::created_at),
                      field("reference_asset_id", &T::reference_asset_id, FieldMode::kOptional),
                      field("phase", &T::phase, FieldMode::kOptional),
                      field("error_kind", &T::error_kind, FieldMode::kOptional), field("job_ids", &T::job_ids));
};

template <>
struct lorq::contract::Record<lorq::workbench::ImageJob> {
  using T = lorq::workbench::ImageJob;
  static constexpr std::string_view kName = "ImageJob";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("message_id", &T::message_id), field("action", &T::action),
                      field("prompt", &T::prompt), field("size", &T::size), field("status", &T::status),
                      field("output_asset_id", &T::output_asset_id, FieldMode::kOptional),
                      field("error_kind", &T::error_kind, FieldMode::kOptional));
};

template <>
struct lorq::contract::Record<lorq::workbench::AssetMeta> {
  using T = lorq::workbench::AssetMeta;
  static constexpr std::string_view kName = "AssetMeta";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields =
      std::make_tuple(field("id", &T::id), field("format", &T::format), field("byte_len", &T::byte_len),
                      field("width", &T::width), field("height", &T::height), field("source", &T::source));
};

template <>
struct lorq::contract::Record<lorq::workbench::Snapshot> {
  using T = lorq::workbench::Snapshot;
  static constexpr std::string_view kName = "Snapshot";
  static constexpr bool kAllowArray = false;
  static constexpr bool kDenyUnknown = false;
  static constexpr auto kFields = std::make_tuple(
      field("version", &T::version), field("min_reader_version", &T::min_reader_version, FieldMode::kDefaulted),
      field("selected_conversation_id", &T::selected_conversation_id, FieldMode::kOptional),
      field("conversations", &T::conversations), field("messages", &T::messages), field("jobs", &T::jobs),
      field("assets", &T::assets));
};
