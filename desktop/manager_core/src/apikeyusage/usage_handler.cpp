/*
 * Turns the raw usage parameters into a checked period, or into the first refusal met. The period
 * is settled before the key is looked at, so a request with both wrong is told about the period.
 */
#include "apikeyusage/usage_handler.hpp"

#include "request_key.hpp"

namespace lorq::manager {

std::expected<UsagePeriod, contract::ProtocolError> check_usage_params(const contract::APIKeyUsageParams& params) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::string_view text = params.period;
  const auto begin = text.find_first_not_of(kSpace);
  // Cuts the blanks at both ends: for " 7d " begin is 1 and the last kept index is 2, so the
  // length is 2 - 1 + 1 = 2.
  const std::string_view trimmed = begin == std::string_view::npos
                                       ? std::string_view()
                                       : text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
  auto period = trimmed.empty() ? std::optional<UsagePeriod>(UsagePeriod::k7d) : parse_usage_period(trimmed);
  if (!period) {
    return std::unexpected(contract::protocol_error(contract::ErrorCode::kInvalidParams, "usage period is invalid"));
  }
  if (auto refused = control_key_refusal(params.api_key.view())) return std::unexpected(std::move(*refused));
  if (params.api_key.empty() || params.api_key.size() > 16384) {
    return std::unexpected(
        contract::protocol_error(contract::ErrorCode::kInvalidParams, "bounded api_key is required"));
  }
  return *period;
}

}  // namespace lorq::manager
