/*
 * Describes the arguments of each window command as a plain struct and tells the contract layer
 * how to fill it from JSON. Each struct has a Record specialisation whose kFields tuple pairs a
 * JSON key with a member pointer, so a member added to a struct reaches the window only once its
 * tuple names it too. Members that may be empty are std::optional in the struct and marked
 * FieldMode::kOptional in the tuple.
 */
#pragma once
// The request records of the workbench's window commands. Each refuses keys it does not
// declare; the array form gives every field in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <lorq/contract/record.hpp>

namespace lorq::workbench {

struct ConversationIdRequest {
  std::string conversation_id;
};
struct ImportBytesRequest {
  std::vector<std::uint8_t> bytes;
};
struct QuoteAssetRequest {
  std::string asset_id;
};
struct SendRequest {
  std::string conversation_id;
  std::string text;
  // The initialiser only gives the struct a value before decoding. The tuple below lists this key
  // without FieldMode::kDefaulted, the mode that Snapshot uses for min_reader_version.
  bool force_image = false;
  std::optional<std::string> reference_asset_id;
};
struct RegenerateRequest {
  std::string conversation_id;
  std::string job_id;
  std::optional<std::string> reference_asset_id;
};
struct AssetIdRequest {
  std::string asset_id;
};
// A single std::optional is either filled or empty, so a null and a key left out look the same
// once decoded. The store's OptionChange does separate "leave it" from "set it to none".
struct SetOptionsRequest {
  std::string conversation_id;
  std::optional<std::string> chat_model;
  std::optional<std::string> image_model;
  std::optional<std::string> size;
};

}  // namespace lorq::workbench

namespace lorq::contract {

// Unlike the stored records, these specialisations declare neither kDenyUnknown nor kAllowArray.
// Inserting a field in the middle of a tuple shifts the array form's later positions.
template <>
struct Record<workbench::ConversationIdRequest> {
  static constexpr std::string_view kName = "ConversationIdRequest";
  static constexpr auto kFields =
      std::make_tuple(field("conversation_id", &workbench::ConversationIdRequest::conversation_id));
};
template <>
struct Record<workbench::ImportBytesRequest> {
  static constexpr std::string_view kName = "ImportBytesRequest";
  static constexpr auto kFields = std::make_tuple(field("bytes", &workbench::ImportBytesRequest::bytes));
};
template <>
struct Record<workbench::QuoteAssetRequest> {
  static constexpr std::string_view kName = "QuoteAssetRequest";
  static constexpr auto kFields = std::make_tuple(field("asset_id", &workbench::QuoteAssetRequest::asset_id));
};
template <>
struct Record<workbench::SendRequest> {
  using T = workbench::SendRequest;
  static constexpr std::string_view kName = "SendRequest";
  static constexpr auto kFields = std::make_tuple(
      field("conversation_id", &T::conversation_id), field("text", &T::text), field("force_image", &T::force_image),
      field("reference_asset_id", &T::reference_asset_id, FieldMode::kOptional));
};
template <>
struct Record<workbench::RegenerateRequest> {
  using T = workbench::RegenerateRequest;
  static constexpr std::string_view kName = "RegenerateRequest";
  static constexpr auto kFields =
      std::make_tuple(field("conversation_id", &T::conversation_id), field("job_id", &T::job_id),
                      field("reference_asset_id", &T::reference_asset_id, FieldMode::kOptional));
};
template <>
struct Record<workbench::AssetIdRequest> {
  static constexpr std::string_view kName = "AssetIdRequest";
  static constexpr auto kFields = std::make_tuple(field("asset_id", &workbench::AssetIdRequest::asset_id));
};
template <>
struct Record<workbench::SetOptionsRequest> {
  using T = workbench::SetOptionsRequest;
  static constexpr std::string_view kName = "SetOptionsRequest";
  static constexpr auto kFields = std::make_tuple(
      field("conversation_id", &T::conversation_id), field("chat_model", &T::chat_model, FieldMode::kOptional),
      field("image_model", &T::image_model, FieldMode::kOptional), field("size", &T::size, FieldMode::kOptional));
};

}  // namespace lorq::contract
