#pragma once
// The parameter records of the management methods.
//
// Decoding looks at form only (which members exist, what JSON type each holds); whether a
// name is known, a token valid or a count in range is the handler's business. Every
// record refuses members it does not know and accepts the array form in field order, where
// only fields with a default may be left off at the end. Any refusal is the one
// INVALID_PARAMS error below; its reason is dropped, so no field value (an API key among
// them) can reach a message.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/contract/secure_buffer.hpp>

namespace lorq::contract {

// The owner on whose behalf a router is started or used.
enum class RouterOwner : std::uint8_t { kDesktop = 0, kCli = 1 };

template <>
struct EnumNames<RouterOwner> {
  static constexpr std::string_view kName = "RouterOwner";
  static constexpr std::array kValues = {std::pair{RouterOwner::kDesktop, std::string_view{"desktop"}},
                                         std::pair{RouterOwner::kCli, std::string_view{"cli"}}};
};

template <>
struct JsonCodec<RouterOwner> {
  static std::vector<std::string_view> names() { return {"desktop", "cli"}; }
  static Decoded<RouterOwner> decode(const JsonNode& node, const codec::Source& source) {
    return codec::decode_unit_variant<RouterOwner>(node, source);
  }
  static Json encode(RouterOwner value) { return std::string(enum_name(value)); }
};

// A secret text field (an API key): held in a buffer that is wiped when it goes away.
template <>
struct JsonCodec<SecureBuffer> {
  static Decoded<SecureBuffer> decode(const JsonNode& node, const codec::Source& source) {
    if (node.type != JsonNode::Type::kString) return std::unexpected(codec::invalid_type(source, node, "a string"));
    return SecureBuffer(std::string_view(node.text));
  }
  static Json encode(const SecureBuffer& value) { return std::string(value.view()); }
};

struct EmptyParams {};

struct RouterStartParams {
  RouterOwner owner = RouterOwner::kDesktop;
};

struct RouterLogsParams {
  // 0 lets the handler choose its default.
  std::uint64_t limit = 0;
};

struct ForceTerminateOccupantParams {
  std::string confirmation_token;
};

struct AgentModelsParams {
  RouterOwner owner = RouterOwner::kDesktop;
  std::vector<std::string> agents;
  SecureBuffer api_key;
};

struct AgentConfigParams {
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;
  std::string catalog_token;
  Json model_config;
};

struct AgentWriteParams {
  std::vector<std::string> agents;
  std::map<std::string, std::string> modes;
  std::vector<std::string> approve_rebuild;
  std::string catalog_token;
  Json model_config;
  std::string revision_token;
  // Not given, false or true; null counts as not given.
  std::optional<bool> approve_managed_overwrite;
  std::optional<bool> approve_codex_auth_change;
  SecureBuffer api_key;
};

// `api_key`: the stored key, given where one is saved; absent or null is none.
struct AgentCleanupParams {
  std::string agent;
  std::optional<SecureBuffer> api_key;
};

struct AgentCleanupWriteParams {
  std::string agent;
  std::string revision_token;
  std::optional<bool> approve_managed_overwrite;
  std::optional<SecureBuffer> api_key;
};

struct APIKeyUsageParams {
  RouterOwner owner = RouterOwner::kDesktop;
  // Empty lets the handler choose its default period.
  std::string period;
  SecureBuffer api_key;
};

template <>
struct Record<EmptyParams> {
  static constexpr std::string_view kName = "EmptyParams";
  static constexpr auto kFields = std::make_tuple();
};

template <>
struct Record<RouterStartParams> {
  static constexpr std::string_view kName = "RouterStartParams";
  static constexpr auto kFields = std::make_tuple(field("owner", &RouterStartParams::owner));
};

template <>
struct Record<RouterLogsParams> {
  static constexpr std::string_view kName = "RouterLogsParams";
  static constexpr auto kFields = std::make_tuple(field("limit", &RouterLogsParams::limit, FieldMode::kDefaulted));
};

template <>
struct Record<ForceTerminateOccupantParams> {
  static constexpr std::string_view kName = "ForceTerminateOccupantParams";
  static constexpr auto kFields =
      std::make_tuple(field("confirmation_token", &ForceTerminateOccupantParams::confirmation_token));
};

template <>
struct Record<AgentModelsParams> {
  static constexpr std::string_view kName = "AgentModelsParams";
  static constexpr auto kFields =
      std::make_tuple(field("owner", &AgentModelsParams::owner), field("agents", &AgentModelsParams::agents),
                      field("api_key", &AgentModelsParams::api_key));
};

template <>
struct Record<AgentConfigParams> {
  static constexpr std::string_view kName = "AgentConfigParams";
  static constexpr auto kFields = std::make_tuple(field("agents", &AgentConfigParams::agents),
                                                  field("modes", &AgentConfigParams::modes, FieldMode::kDefaulted),
                                                  field("catalog_token", &AgentConfigParams::catalog_token),
                                                  field("model_config", &AgentConfigParams::model_config));
};

template <>
struct Record<AgentWriteParams> {
  static constexpr std::string_view kName = "AgentWriteParams";
  static constexpr auto kFields = std::make_tuple(
      field("agents", &AgentWriteParams::agents), field("modes", &AgentWriteParams::modes, FieldMode::kDefaulted),
      field("approve_rebuild", &AgentWriteParams::approve_rebuild, FieldMode::kDefaulted),
      field("catalog_token", &AgentWriteParams::catalog_token), field("model_config", &AgentWriteParams::model_config),
      field("revision_token", &AgentWriteParams::revision_token),
      field("approve_managed_overwrite", &AgentWriteParams::approve_managed_overwrite, FieldMode::kOptional),
      field("approve_codex_auth_change", &AgentWriteParams::approve_codex_auth_change, FieldMode::kOptional),
      field("api_key", &AgentWriteParams::api_key));
};

template <>
struct Record<AgentCleanupParams> {
  static constexpr std::string_view kName = "AgentCleanupParams";
  static constexpr auto kFields =
      std::make_tuple(field("agent", &AgentCleanupParams::agent),
                      field("api_key", &AgentCleanupParams::api_key, FieldMode::kOmitDefaulted));
};

template <>
struct Record<AgentCleanupWriteParams> {
  static constexpr std::string_view kName = "AgentCleanupWriteParams";
  static constexpr auto kFields = std::make_tuple(
      field("agent", &AgentCleanupWriteParams::agent),
      field("revision_token", &AgentCleanupWriteParams::revision_token),
      field("approve_managed_overwrite", &AgentCleanupWriteParams::approve_managed_overwrite, FieldMode::kOptional),
      field("api_key", &AgentCleanupWriteParams::api_key, FieldMode::kOmitDefaulted));
};

template <>
struct Record<APIKeyUsageParams> {
  static constexpr std::string_view kName = "APIKeyUsageParams";
  static constexpr auto kFields = std::make_tuple(field("owner", &APIKeyUsageParams::owner),
                                                  field("period", &APIKeyUsageParams::period, FieldMode::kDefaulted),
                                                  field("api_key", &APIKeyUsageParams::api_key));
};

// INVALID_PARAMS "invalid method parameters", without details.
ProtocolError invalid_params_error();

// Decodes a method's parameter record from its params value (the dispatcher has already
// turned an absent or null params into {}).
template <class T>
std::expected<T, ProtocolError> decode_method_params(const Json& params) {
  auto decoded = decode_json<T>(params);
  if (!decoded) return std::unexpected(invalid_params_error());
  return std::move(*decoded);
}

}  // namespace lorq::contract
