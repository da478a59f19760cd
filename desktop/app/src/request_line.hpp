#pragma once
// The request line {"id","method","params"} written straight into a zeroing buffer, so a
// key spliced into the params never passes through an ordinary string.

#include <cstdint>
#include <expected>
#include <string_view>

#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>

namespace lorq::desktop {

struct RequestLineError {};

// Compact JSON with the members of every object in ascending byte order, then a line feed.
// With `api_key`, the params (which must then be an object) gain the member "api_key";
// a member of that name in `params` is replaced.
std::expected<contract::SecureBuffer, RequestLineError> write_request_line(std::string_view id, std::string_view method,
                                                                           const contract::Json& params,
                                                                           const contract::SecureBuffer* api_key);

}  // namespace lorq::desktop
