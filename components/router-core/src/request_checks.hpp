#pragma once
// Checks on a request head that run before anything is answered or forwarded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "asio_types.hpp"

namespace lorq::router {

// Bodies are streamed, so only the head is bounded.
inline constexpr std::size_t kRequestHeadLimit = 64 * 1024;

using RequestParser = http::request_parser<http::buffer_body>;

// The limits every request parser of the router runs with.
void configure_request_parser(RequestParser& parser);

// Framing that two parsers could read differently (request smuggling): Transfer-Encoding
// together with Content-Length, a Transfer-Encoding other than the single coding
// "chunked", or several differing Content-Length values.
bool has_ambiguous_framing(const http::request_header<>& head);

// A request from a local agent names this router in its one Host header and carries no
// Origin header; a web page in a browser cannot send such a request across origins.
bool is_local_agent_request(const http::request_header<>& head, const std::vector<std::string>& own_authorities);

// 400 {"error":"Bad Request"}, the answer to a head that cannot be parsed or framed safely.
RouterAnswer bad_request_response();

// 403 {"error":"Forbidden"}, the answer to a request that did not come from a local agent.
RouterAnswer forbidden_response();

// Where the head path leads, for the fuzz target and its corpus test: the same parser
// settings and checks as a connection, without I/O.
enum class HeadVerdict : std::uint8_t {
  kIncomplete,      // more bytes needed
  kMalformed,       // answered 400 by the parser's refusal
  kFramingRefused,  // answered 400 by the framing check
  kForbidden,       // answered 403
  kManagement,      // "/health" or "/version"
  kForwarded,       // everything else
};
HeadVerdict examine_request_head(std::string_view bytes, const std::vector<std::string>& own_authorities);

}  // namespace lorq::router
