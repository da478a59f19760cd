/*
 * Turns one line of management input into a request or a ready error response, and turns a
 * response back into compact JSON. A line that cannot be read gives a response object instead of a
 * bare error, so the caller can pass it straight to the writer. The deadline for each method comes
 * from a table indexed by the method's enum value.
 */
#include <lorq/manager/framing.hpp>

#include <lorq/manager/protocol_errors.hpp>

namespace lorq::manager {
namespace {

using contract::Json;

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

ManagementResponse error_response(std::optional<std::string> id, contract::ProtocolError error) {
  return ManagementResponse{.id = std::move(id), .result = std::nullopt, .error = std::move(error)};
}

}  // namespace

std::chrono::seconds method_timeout(contract::Method method) {
  // The table must have an entry for each Method in enum order; at() throws for a value past its
  // end.
  return std::chrono::seconds(kMethodTimeoutSecs.at(static_cast<std::size_t>(method)));
}

std::expected<contract::Request, ManagementResponse> read_management_request(std::string_view line) {
  while (!line.empty() && is_trailing_blank(line.back())) line.remove_suffix(1);

  // A repeated member keeps its last value, as a parsed JSON value does.
  contract::JsonReadOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = kMaxRequestDepth;
  auto value = contract::read_json(line, options);
  if (!value) return std::unexpected(error_response(std::nullopt, invalid_request_error()));

  std::optional<std::string> id;
  const Json* method = nullptr;
  if (value->is_object()) {
    // The id is taken before decoding so that a refused request can still be answered under it. An
    // id that is not a string is answered as null.
    if (auto it = value->find("id"); it != value->end() && it->is_string()) id = it->get<std::string>();
    if (auto it = value->find("method"); it != value->end()) method = &*it;
  }

  auto request = contract::decode_request(*value);
  if (request) return std::move(*request);

  // Tells an unknown method from a malformed request. A non-empty string that decode_method
  // rejects counts as unknown; a missing, empty or non-string method, or a known one in a request
  // that fails to decode, is an invalid request.
  const bool names_no_method = method != nullptr && method->is_string() &&
                               !method->get_ref<const std::string&>().empty() &&
                               !contract::decode_method(*method).has_value();
  return std::unexpected(
      error_response(std::move(id), names_no_method ? unknown_method_error() : invalid_request_error()));
}

std::string write_management_response(const ManagementResponse& response) {
  Json out = Json::object();
  // The id member is written even when there is none, as null.
  out["id"] = response.id ? Json(*response.id) : Json(nullptr);
  if (response.result) out["result"] = *response.result;
  if (response.error) {
    const auto& error = *response.error;
    out["error"] = contract::protocol_error_json(
        contract::protocol_error_with_details(error.code(), error.message(), error.details()));
  }
  return contract::to_compact(out);
}

}  // namespace lorq::manager
