#pragma once
// The relay's usage answer as the manager reads it (snake_case or camelCase keys, no key
// that looks like a credential, bounded lists, checked counts, amounts, texts and times),
// and the client that fetches it over a trusted channel.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/manager/apikey_usage.hpp>

#include "discovery/loopback_http.hpp"
#include "discovery/trusted_router.hpp"

namespace lorq::manager {

struct UsageAnswer {
  std::optional<UsagePeriod> period;
  std::string as_of;
  APIKeyUsageSummary summary;
  std::optional<APIKeyUsageQuota> quota;
  std::vector<APIKeyUsageProviderQuota> provider_quotas;
  std::vector<APIKeyUsageModel> model_rows;
};

struct UsageResult {
  UsageAnswer answer;
  TrustedRouterIdentity identity;
};

// `body` is valid UTF-8 of at most 1 MiB. The refusal's reason text is for tests only.
std::expected<UsageAnswer, std::string> parse_usage_answer(std::string_view body);

// A non-empty RFC 3339 date-time; "T", "t" or a space between date and time.
bool is_usage_time(std::string_view text);

// "/v1/usage?period=<token>&start=<start>&end=<end>" for `now` (UTC, whole seconds).
std::string usage_request_target(UsagePeriod period, contract::Timestamp now);

std::expected<UsageAnswer, contract::ProtocolError> request_api_key_usage(std::string_view endpoint,
                                                                          std::string_view api_key, UsagePeriod period,
                                                                          TrustedChannel& channel, Deadline deadline,
                                                                          const contract::Clock& clock);

// The record the handler answers with: the requested period's token, the rest copied.
APIKeyUsage build_api_key_usage(const UsageAnswer& answer, UsagePeriod requested);

}  // namespace lorq::manager
