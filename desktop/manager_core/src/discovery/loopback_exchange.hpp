#pragma once
// One exchange of the loopback client against canned response bytes on a socket pair: the
// seam through which the framing rules are fuzzed and their seed corpus replayed.

#include <cstddef>
#include <expected>
#include <string_view>

#include "discovery/loopback_http.hpp"

namespace lorq::manager {

// Writes `response` into the far end of a socket pair (then closes it) and reads one
// response with the client's rules and `body_limit`.
std::expected<HttpResponse, HttpFailure> exchange_over_socket_pair(std::string_view response, std::size_t body_limit);

}  // namespace lorq::manager
