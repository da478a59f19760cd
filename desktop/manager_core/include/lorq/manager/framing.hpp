#pragma once
// Request framing of the management protocol: one JSON line in, one JSON object out.
//
// In: {"id", "method", "params"} (or [id, method, params]). Out: {"id", "result"} or
// {"id", "error"}, compact, "id" first (null when the request had no string id), without a
// line terminator. A line that cannot be understood is answered, never dropped.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/contract/protocol_error.hpp>

namespace lorq::manager {

// The manager's own deadline of each method in seconds, indexed by `Method`. The desktop's
// watchdog is one second longer, so the manager's timeout answer normally arrives first.
inline constexpr std::array<std::uint8_t, contract::kMethodCount> kMethodTimeoutSecs = {
    1, 5, 1, 20, 27, 7, 12, 1, 2, 2, 3, 5, 30, 5, 5, 30, 5, 30, 60, 30};

// The deadline of `method` as a duration.
std::chrono::seconds method_timeout(contract::Method method);

// Arrays and objects nest at most this many levels in a request line.
inline constexpr std::size_t kMaxRequestDepth = 128;

// The answer envelope: exactly one of `result` and `error` is present.
struct ManagementResponse {
  std::optional<std::string> id;
  std::optional<contract::Json> result;
  std::optional<contract::ProtocolError> error;
};

// Reads one request line: trailing spaces, tabs, line feeds and carriage returns are
// dropped (nothing else, and nothing at the start), then the rest must be exactly one JSON
// value. Gives the decoded request, or the finished answer of a line that does not decode:
// INVALID_REQUEST "invalid request", or UNKNOWN_METHOD "unknown method" when "method" is a
// non-empty string that names no method; with the request's id when it was a string.
std::expected<contract::Request, ManagementResponse> read_management_request(std::string_view line);

// The response text. An error is rebuilt through `protocol_error_with_details` first, so
// its message is redacted once more just before it leaves.
std::string write_management_response(const ManagementResponse& response);

}  // namespace lorq::manager
