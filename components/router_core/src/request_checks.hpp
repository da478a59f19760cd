#pragma once
// Checks on a request head that run before anything is answered or forwarded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "asio_types.hpp"
#include "message_parser.hpp"

namespace lorq::router {

// Bodies are streamed, so only the head (and the trailers) are bounded.
inline constexpr std::size_t kRequestHeadLimit = kMessageHeadLimit;

using RequestParser = MessageParser<true>;

// Framing that two parsers could read differently (request smuggling): Transfer-Encoding
// together with Content-Length, a Transfer-Encoding other than the single coding
// "chunked", or several differing Content-Length values.
bool has_ambiguous_framing(const http::request_header<>& head);

// A target the router can forward: origin form ("/" path, optional query) made only of
// the characters a URI allows, every "%" starting an escape. CONNECT's authority form,
// "*" and absolute URIs are refused, as is any byte outside the URI grammar.
bool is_forwardable_target(http::verb method, std::string_view target);

// A request from a local agent names this router in its one Host header and carries no
// Origin header and no browser fetch metadata naming another site; a web page in a
// browser cannot send such a request across origins.
bool is_local_agent_request(const http::request_header<>& head, const std::vector<std::string>& own_authorities);

// 400 {"error":"Bad Request"}, the answer to a head that cannot be parsed or framed safely.
RouterAnswer bad_request_response();

// 403 {"error":"Forbidden"}, the answer to a request that did not come from a local agent.
RouterAnswer forbidden_response();

// Where a request leads, for the fuzz target and its corpus test: the same parser
// settings and checks as a connection, without I/O. After the head, what follows is read
// as the request's body and trailers.
enum class HeadVerdict : std::uint8_t {
  kIncomplete,      // more bytes needed for the head
  kMalformed,       // answered 400 by the parser's refusal
  kFramingRefused,  // answered 400 by the framing check
  kTargetRefused,   // answered 400 by the target check
  kForbidden,       // answered 403
  kBodyRefused,     // the body or its trailers broke the framing (400 when forwarded)
  kManagement,      // "/health" or "/version"
  kForwarded,       // everything else
};
HeadVerdict examine_request_head(std::string_view bytes, const std::vector<std::string>& own_authorities);

}  // namespace lorq::router
