#pragma once
// The checks of "apikey.usage" before the coordinator is asked.

#include <expected>

#include <lorq/contract/params.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/manager/apikey_usage.hpp>

namespace lorq::manager {

// The period (blank or absent means "7d"), then the key: no control character, then its
// length (1 to 16,384 bytes).
std::expected<UsagePeriod, contract::ProtocolError> check_usage_params(const contract::APIKeyUsageParams& params);

}  // namespace lorq::manager
