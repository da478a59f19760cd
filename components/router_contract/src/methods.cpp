/*
 * Turns JSON into a Request or a Method and gives a Method its text name; a failed decode becomes
 * a bare RequestDecodeFailure, so the decoder's own error stops here.
 */
#include <lorq/contract/methods.hpp>

namespace lorq::contract {

std::string_view method_name(Method method) { return enum_name(method); }

std::expected<Request, RequestDecodeFailure> decode_request(const Json& value) {
  auto decoded = decode_json<Request>(value);
  if (!decoded) return std::unexpected(RequestDecodeFailure{});
  return std::move(*decoded);
}

std::expected<Method, RequestDecodeFailure> decode_method(const Json& value) {
  auto decoded = decode_json<Method>(value);
  if (!decoded) return std::unexpected(RequestDecodeFailure{});
  return *decoded;
}

}  // namespace lorq::contract
