/*
 * Converts API key usage records to JSON and back, and period values to their text tokens. Both
 * written forms come from `usage_value`, which differs between them just in how a missing quota
 * limit appears, and `decode_api_key_usage` accepts either. Decoding is strict and all or nothing:
 * an unknown key, a missing required member or a wrong type fails the whole record, with no reason
 * given. Optional texts are held as empty strings and left out when written.
 */
#include <lorq/manager/apikey_usage.hpp>

#include <array>
#include <initializer_list>
#include <limits>

#include "json_members.hpp"

namespace lorq::manager {
namespace {

using contract::Json;

// The order must follow the numbering of `UsagePeriod`, since both conversions cast between the
// enum and an index here: "7d" sits at index 3, so `k7d` must be 3. Adding or moving a token means
// changing the enum in step.
constexpr std::array<std::string_view, 8> kTokens = {"1h",  "12h",   "24h",       "7d",
                                                     "30d", "today", "this_week", "this_month"};

using Fail = std::unexpected<std::monostate>;
const Fail kFail{std::monostate{}};

// The result points into `object`, so it is valid only while that value lives unchanged. Null
// means the key is absent, which differs from a member holding JSON null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool read_text(const Json& object, const char* key, std::string& out, bool optional = false) {
  const Json* value = member(object, key);
  // `optional` excuses absence alone: a member that is present but null or a number still fails.
  // When it is absent, `out` keeps the value it had.
  if (!value) return optional;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_count(const Json& object, const char* key, std::int64_t& out) {
  const Json* value = member(object, key);
  if (!value || !value->is_number_integer()) return false;
  if (value->is_number_unsigned()) {
    // Unsigned values have to be compared before the cast. 9223372036854775807 is accepted, while
    // 9223372036854775808 would not fit the signed result and is refused.
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return false;
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return true;
  }
  out = value->get<std::int64_t>();
  return true;
}

bool read_amount(const Json& object, const char* key, double& out) {
  const Json* value = member(object, key);
  // Whole numbers count as amounts too, so a cost written as 3 reads as 3.0.
  if (!value || !value->is_number()) return false;
  out = value->get<double>();
  return true;
}

std::expected<APIKeyUsageSummary, std::monostate> decode_summary(const Json& value) {
  APIKeyUsageSummary out;
  // The order matters: the object test comes first, and the key and member lookups run just when
  // it has passed.
  if (!value.is_object() || !has_only_keys(value, {"requests", "prompt_tokens", "completion_tokens", "cost"}) ||
      !read_count(value, "requests", out.requests) || !read_count(value, "prompt_tokens", out.prompt_tokens) ||
      !read_count(value, "completion_tokens", out.completion_tokens) || !read_amount(value, "cost", out.cost)) {
    return kFail;
  }
  return out;
}

std::expected<APIKeyUsageModel, std::monostate> decode_model(const Json& value) {
  APIKeyUsageModel out;
  if (!value.is_object() ||
      !has_only_keys(value, {"model", "requests", "prompt_tokens", "completion_tokens", "cost"}) ||
      !read_text(value, "model", out.model) || !read_count(value, "requests", out.requests) ||
      !read_count(value, "prompt_tokens", out.prompt_tokens) ||
      !read_count(value, "completion_tokens", out.completion_tokens) || !read_amount(value, "cost", out.cost)) {
    return kFail;
  }
  return out;
}

std::expected<APIKeyUsageProviderQuota, std::monostate> decode_provider_quota(const Json& value) {
  APIKeyUsageProviderQuota out;
  if (!value.is_object() || !has_only_keys(value, {"provider", "period", "used", "limit", "unit", "resets_at"}) ||
      !read_text(value, "provider", out.provider) || !read_text(value, "period", out.period) ||
      !read_amount(value, "used", out.used) || !read_amount(value, "limit", out.limit) ||
      !read_text(value, "unit", out.unit) || !read_text(value, "resets_at", out.resets_at)) {
    return kFail;
  }
  return out;
}

std::expected<APIKeyUsageQuota, std::monostate> decode_quota(const Json& value) {
  APIKeyUsageQuota out;
  if (!value.is_object() || !has_only_keys(value, {"used", "limit", "unit", "resets_at"}) ||
      !read_amount(value, "used", out.used) || !read_text(value, "unit", out.unit) ||
      !read_text(value, "resets_at", out.resets_at, true)) {
    return kFail;
  }
  // An absent limit and a null one both leave `out.limit` unset, which is how the two written
  // forms decode to the same record.
  if (const Json* limit = member(value, "limit"); limit && !limit->is_null()) {
    if (!limit->is_number()) return kFail;
    out.limit = limit->get<double>();
  }
  return out;
}

// On failure `out` may already hold the rows before the bad one. The callers here give up the
// whole record then, so the partial list is not used.
template <class T, class Decode>
bool decode_list(const Json& value, std::vector<T>& out, Decode decode) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    auto decoded = decode(item);
    if (!decoded) return false;
    out.push_back(std::move(*decoded));
  }
  return true;
}

Json summary_value(const APIKeyUsageSummary& s) {
  return Json{{"requests", s.requests},
              {"prompt_tokens", s.prompt_tokens},
              {"completion_tokens", s.completion_tokens},
              {"cost", s.cost}};
}

Json model_value(const APIKeyUsageModel& m) {
  return Json{{"model", m.model},
              {"requests", m.requests},
              {"prompt_tokens", m.prompt_tokens},
              {"completion_tokens", m.completion_tokens},
              {"cost", m.cost}};
}

// `resets_at` is written even when empty, unlike in the single quota, because the decoder for
// provider quotas requires the member.
Json provider_quota_value(const APIKeyUsageProviderQuota& q) {
  return Json{{"provider", q.provider}, {"period", q.period}, {"used", q.used},
              {"limit", q.limit},       {"unit", q.unit},     {"resets_at", q.resets_at}};
}

// Both forms but for the quota's limit, which the window always writes.
Json usage_value(const APIKeyUsage& usage, bool window) {
  Json out = Json::object();
  out["period"] = usage.period;
  if (!usage.as_of.empty()) out["as_of"] = usage.as_of;
  out["summary"] = summary_value(usage.summary);
  if (usage.quota) {
    Json quota = Json::object();
    quota["used"] = usage.quota->used;
    // With no limit set, the window form writes `"limit": null` and the other form omits the key.
    if (usage.quota->limit) {
      quota["limit"] = *usage.quota->limit;
    } else if (window) {
      quota["limit"] = nullptr;
    }
    quota["unit"] = usage.quota->unit;
    if (!usage.quota->resets_at.empty()) quota["resets_at"] = usage.quota->resets_at;
    out["quota"] = std::move(quota);
  }
  if (!usage.quotas.empty()) {
    Json quotas = Json::array();
    for (const auto& q : usage.quotas) quotas.push_back(provider_quota_value(q));
    out["quotas"] = std::move(quotas);
  }
  // Written even with no rows, as an empty array, since the decoder refuses a record without
  // `by_model`. An empty `quotas` list is left out instead.
  Json models = Json::array();
  for (const auto& m : usage.by_model) models.push_back(model_value(m));
  out["by_model"] = std::move(models);
  return out;
}

}  // namespace

// Indexes the table without a range check, so `period` must be one of the eight named values.
std::string_view usage_period_token(UsagePeriod period) { return kTokens[static_cast<std::size_t>(period)]; }

// The match is exact: "24h" gives index 2, while "24H" or " 24h" gives nothing. Callers that allow
// surrounding spaces must trim first.
std::optional<UsagePeriod> parse_usage_period(std::string_view text) {
  for (std::size_t i = 0; i < kTokens.size(); ++i) {
    if (kTokens[i] == text) return static_cast<UsagePeriod>(i);
  }
  return std::nullopt;
}

Json api_key_usage_value(const APIKeyUsage& usage) { return usage_value(usage, false); }

std::string api_key_usage_window_text(const APIKeyUsage& usage) {
  return contract::to_compact(usage_value(usage, true));
}

std::expected<APIKeyUsage, std::monostate> decode_api_key_usage(const Json& value) {
  APIKeyUsage out;
  if (!value.is_object() || !has_only_keys(value, {"period", "as_of", "summary", "quota", "quotas", "by_model"}) ||
      !read_text(value, "period", out.period) || !read_text(value, "as_of", out.as_of, true)) {
    return kFail;
  }
  // `summary` and `by_model` are required. `quota` may be absent or null, whereas `quotas` may be
  // absent but fails when null, because it must be an array.
  const Json* summary = member(value, "summary");
  if (!summary) return kFail;
  auto decoded_summary = decode_summary(*summary);
  if (!decoded_summary) return kFail;
  out.summary = *decoded_summary;
  if (const Json* quota = member(value, "quota"); quota && !quota->is_null()) {
    auto decoded = decode_quota(*quota);
    if (!decoded) return kFail;
    out.quota = std::move(*decoded);
  }
  if (const Json* quotas = member(value, "quotas");
      quotas && !decode_list(*quotas, out.quotas, decode_provider_quota)) {
    return kFail;
  }
  const Json* models = member(value, "by_model");
  if (!models || !decode_list(*models, out.by_model, decode_model)) return kFail;
  return out;
}

}  // namespace lorq::manager
