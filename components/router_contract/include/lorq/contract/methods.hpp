#pragma once
// The management methods and the request envelope {id, method, params}.
//
// A request line holds one JSON object (or the array [id, method, params]). The envelope
// skips members it does not know; its "params" stays undecoded until the method's record
// is read from it (params.hpp). Decoding failures carry no text for the peer: the framing
// answers them with its own fixed errors.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>

namespace lorq::contract {

// The value is the method's position; the deadline table and the dispatcher index by it.
enum class Method : std::uint8_t {
  kManagerInfo = 0,
  kDiagnosticsCollect = 1,
  kRouterStatus = 2,
  kRouterStart = 3,
  kRouterMigrateLegacy = 4,
  kRouterStop = 5,
  kRouterHealth = 6,
  kRouterVersion = 7,
  kRouterLogs = 8,
  kRouterInspectOccupant = 9,
  kRouterForceTerminateOccupant = 10,
  kAgentDetect = 11,
  kAgentModels = 12,
  kAgentRender = 13,
  kAgentPreview = 14,
  kAgentWrite = 15,
  kAgentCleanupPreview = 16,
  kAgentCleanupWrite = 17,
  kApikeyUsage = 18,
  kAgentRecoveryKeep = 19,
};

inline constexpr std::size_t kMethodCount = 20;

template <>
struct EnumNames<Method> {
  static constexpr std::string_view kName = "Method";
  static constexpr std::array kValues = {
      std::pair{Method::kManagerInfo, std::string_view{"manager.info"}},
      std::pair{Method::kDiagnosticsCollect, std::string_view{"diagnostics.collect"}},
      std::pair{Method::kRouterStatus, std::string_view{"router.status"}},
      std::pair{Method::kRouterStart, std::string_view{"router.start"}},
      std::pair{Method::kRouterMigrateLegacy, std::string_view{"router.migrate_legacy"}},
      std::pair{Method::kRouterStop, std::string_view{"router.stop"}},
      std::pair{Method::kRouterHealth, std::string_view{"router.health"}},
      std::pair{Method::kRouterVersion, std::string_view{"router.version"}},
      std::pair{Method::kRouterLogs, std::string_view{"router.logs"}},
      std::pair{Method::kRouterInspectOccupant, std::string_view{"router.inspect_occupant"}},
      std::pair{Method::kRouterForceTerminateOccupant, std::string_view{"router.force_terminate_occupant"}},
      std::pair{Method::kAgentDetect, std::string_view{"agent.detect"}},
      std::pair{Method::kAgentModels, std::string_view{"agent.models"}},
      std::pair{Method::kAgentRender, std::string_view{"agent.render"}},
      std::pair{Method::kAgentPreview, std::string_view{"agent.preview"}},
      std::pair{Method::kAgentWrite, std::string_view{"agent.write"}},
      std::pair{Method::kAgentCleanupPreview, std::string_view{"agent.cleanup.preview"}},
      std::pair{Method::kAgentCleanupWrite, std::string_view{"agent.cleanup.write"}},
      std::pair{Method::kApikeyUsage, std::string_view{"apikey.usage"}},
      std::pair{Method::kAgentRecoveryKeep, std::string_view{"agent.recovery.keep"}},
  };
};

// The dotted name of a method ("router.status").
std::string_view method_name(Method method);

namespace codec {

// A unit enumeration value as the protocol writes it: the name as a JSON string, byte for
// byte, or an object with exactly that one name as its member and null as its value.
template <NamedEnum E>
Decoded<E> decode_unit_variant(const JsonNode& node, const Source& source) {
  const JsonNode* name_node = &node;
  std::string_view name;
  if (node.type == JsonNode::Type::kString) {
    name = node.text;
  } else if (node.type == JsonNode::Type::kObject) {
    if (node.members.size() != 1) return std::unexpected(invalid_value(source, node, "a single variant"));
    if (node.members[0].second.type != JsonNode::Type::kNull) {
      return std::unexpected(invalid_type(source, node.members[0].second, "unit variant"));
    }
    name = node.members[0].first;
    name_node = &node.members[0].second;
  } else {
    return std::unexpected(invalid_type(source, node, "string or map"));
  }
  if (auto value = enum_from_name<E>(name)) return *value;
  return std::unexpected(
      error_at(source, name_node->end,
               "unknown variant `" + std::string(name) + "`, expected " + one_of(JsonCodec<E>::names())));
}

}  // namespace codec

template <>
struct JsonCodec<Method> {
  static std::vector<std::string_view> names() {
    std::vector<std::string_view> out;
    for (const auto& entry : EnumNames<Method>::kValues) out.push_back(entry.second);
    return out;
  }
  static Decoded<Method> decode(const JsonNode& node, const codec::Source& source) {
    return codec::decode_unit_variant<Method>(node, source);
  }
  static Json encode(Method value) { return std::string(method_name(value)); }
};

// The request envelope. `params` is nothing when the member is absent or null.
struct Request {
  std::string id;
  Method method = Method::kManagerInfo;
  std::optional<Json> params;
};

template <>
struct Record<Request> {
  static constexpr std::string_view kName = "Request";
  static constexpr auto kFields = std::make_tuple(field("id", &Request::id), field("method", &Request::method),
                                                  field("params", &Request::params, FieldMode::kOmitDefaulted));
  static constexpr bool kDenyUnknown = false;
};

// A request or method that did not decode. The reason is dropped on purpose: it never
// reaches the peer or a log.
struct RequestDecodeFailure {};

// Decodes a parsed request line: an object whose "id" is a string and whose "method" names
// a method (other members skipped), or the array [id, method] / [id, method, params].
std::expected<Request, RequestDecodeFailure> decode_request(const Json& value);

// Decodes a method name: the exact dotted name, or {"<name>": null}.
std::expected<Method, RequestDecodeFailure> decode_method(const Json& value);

}  // namespace lorq::contract
