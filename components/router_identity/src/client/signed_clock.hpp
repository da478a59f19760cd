#pragma once
// The client's clock as the signed seconds the store's records keep, saturated at their top.

#include <cstdint>
#include <limits>

#include <lorq/identity/client.hpp>

namespace lorq::identity::detail {

inline std::int64_t signed_now(const IdentityClient& client) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now = client.now();
  return static_cast<std::int64_t>(now > kMax ? kMax : now);
}

}  // namespace lorq::identity::detail
