#pragma once
// The answer of "apikey.usage": the usage of the user's API key over one period, in the
// manager's form (the management result), read back by the desktop's decoder and written
// for the window. The records hold no secret.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq::manager {

enum class UsagePeriod : std::uint8_t { k1h, k12h, k24h, k7d, k30d, kToday, kThisWeek, kThisMonth };

// "1h", "12h", "24h", "7d", "30d", "today", "this_week", "this_month".
std::string_view usage_period_token(UsagePeriod period);
// Exactly one of the eight tokens (no trimming, case-sensitive).
std::optional<UsagePeriod> parse_usage_period(std::string_view text);

struct APIKeyUsageSummary {
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  bool operator==(const APIKeyUsageSummary&) const = default;
};

struct APIKeyUsageQuota {
  double used = 0;
  std::optional<double> limit;
  std::string unit;  // "usd", "tokens" or "requests"
  std::string resets_at;
  bool operator==(const APIKeyUsageQuota&) const = default;
};

struct APIKeyUsageModel {
  std::string model;
  std::int64_t requests = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  double cost = 0;
  bool operator==(const APIKeyUsageModel&) const = default;
};

struct APIKeyUsageProviderQuota {
  std::string provider;
  std::string period;  // "day", "week" or "month"
  double used = 0;
  double limit = 0;
  std::string unit;  // "usd"
  std::string resets_at;
  bool operator==(const APIKeyUsageProviderQuota&) const = default;
};

struct APIKeyUsage {
  std::string period;
  std::string as_of;
  APIKeyUsageSummary summary;
  std::optional<APIKeyUsageQuota> quota;
  std::vector<APIKeyUsageProviderQuota> quotas;
  std::vector<APIKeyUsageModel> by_model;
  bool operator==(const APIKeyUsage&) const = default;
};

// The manager form: as_of, quota and quotas only when set, by_model always, a quota's limit
// and resets_at only when set. Key order is the caller's business.
contract::Json api_key_usage_value(const APIKeyUsage& usage);

// The desktop's decoder of the manager form: unknown keys refused at every level, counts as
// JSON integers, amounts any number, nulls only where the record allows them.
std::expected<APIKeyUsage, std::monostate> decode_api_key_usage(const contract::Json& value);

// The window form: compact, keys in declaration order, a quota's limit always written (null
// when absent).
std::string api_key_usage_window_text(const APIKeyUsage& usage);

}  // namespace lorq::manager
