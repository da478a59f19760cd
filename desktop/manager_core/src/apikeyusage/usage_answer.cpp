/*
 * Fetches the usage of one API key from the router, checks the answer strictly and shapes it into
 * the public record. The coordinator method checks the owner and period, brings up a trusted
 * channel, and calls `request_api_key_usage`, which sends the request, sorts the status codes and
 * has `parse_usage_answer` read the body. The parser takes two spellings, `summary` with
 * `by_model` and `total` with `byModel`, into the same `UsageAnswer`. Its reason texts stop at the
 * request step, which turns each of them into one invalid-response error. `build_api_key_usage` is
 * a separate last step on a parsed answer.
 */
#include "apikeyusage/usage_answer.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <lorq/contract/codec.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/secure_buffer.hpp>

#include "discovery/model_catalog.hpp"
#include "discovery/trusted_router.hpp"

namespace lorq::manager {
namespace {

using contract::ErrorCode;
using contract::JsonNode;
using Type = JsonNode::Type;

// Both limits are inclusive. The size is tested after each append, so the 32nd quota and the 64th
// model row pass, and the next one refuses the whole answer.
constexpr std::size_t kMaxQuotas = 32;
constexpr std::size_t kMaxModels = 64;

using Refusal = std::unexpected<std::string>;
Refusal refused(std::string reason) { return Refusal(std::move(reason)); }

// The key with "-" and "_" removed and letters lower-cased (the Kelvin sign counts as k).
std::string normalised_key(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '-' || c == '_') continue;
    // The Kelvin sign takes three bytes in UTF-8. `i += 2` together with the loop's own step moves
    // past all three.
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
      continue;
    }
    // Adding 32 turns an ASCII capital into its small letter, as 'K' (75) into 'k' (107). Other
    // bytes are copied unchanged, so the result doesn't depend on the locale.
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// The whole normalised name must match, not a part of it. "Access-Token" becomes "accesstoken" and
// is caught, while "prompt_tokens" becomes "prompttokens" and passes, as the count fields must.
bool credential_like(std::string_view key) {
  static const std::set<std::string, std::less<>> kNames = {"key",          "token",        "apikey",     "secret",
                                                            "bearer",       "password",     "credential", "accesstoken",
                                                            "clientsecret", "authorization"};
  return kNames.contains(normalised_key(key));
}

// The key check of one object's members; `exempt` names a key spared the name test.
bool keys_ok(const JsonNode& object, std::string_view exempt = {}) {
  // Duplicates are compared by exact spelling, and this is where they are refused, since the JSON
  // reader is told to let them through. `exempt` lifts the name test alone; an exempt key still
  // can't be empty or appear twice.
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.members) {
    if (key.empty() || !seen.insert(key).second) return false;
    if (key != exempt && credential_like(key)) return false;
  }
  return true;
}

bool is_scalar(const JsonNode& node) { return node.type != Type::kArray && node.type != Type::kObject; }

// A flat object of scalars, looked up by exact key.
struct ScalarObject {
  // Borrowed from the parsed tree, which must outlive this object. `find` follows it without a
  // null test, so use objects made by `scalar_object`.
  const JsonNode* node = nullptr;
  [[nodiscard]] const JsonNode* find(std::string_view key) const {
    for (const auto& [name, value] : node->members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// Passing this means that names are unique, non-empty and not credential-like, and that values are
// not nested. Unknown scalar members are tolerated; the readers simply don't look them up.
std::expected<ScalarObject, std::string> scalar_object(const JsonNode& node) {
  if (node.type != Type::kObject) return refused("scalar object");
  if (!keys_ok(node)) return refused("invalid field");
  for (const auto& [key, value] : node.members) {
    if (!is_scalar(value)) return refused("scalar");
  }
  return ScalarObject{&node};
}

std::expected<std::int64_t, std::string> count(const ScalarObject& object, std::string_view key) {
  const JsonNode* value = object.find(key);
  if (!value || !value->is_number()) return refused(std::string(key));
  // An unsigned value above the signed 64-bit maximum fails this test and falls through to the
  // refusal, so it never wraps to a negative count. 5 is accepted; -1 and 2.5 are refused.
  if (value->type == Type::kUnsigned &&
      value->unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->unsigned_integer);
  }
  if (value->type == Type::kInteger && value->integer >= 0) return value->integer;
  return refused("count");
}

std::expected<double, std::string> amount_of(const JsonNode& value) {
  double number = 0;
  if (value.type == Type::kFloat) {
    number = value.floating;
  } else if (value.type == Type::kUnsigned) {
    number = static_cast<double>(value.unsigned_integer);
  } else if (value.type == Type::kInteger) {
    number = static_cast<double>(value.integer);
  } else {
    return refused("amount");
  }
  // Rules out infinities, NaN and negative numbers, whichever numeric type the value came from.
  // Zero is allowed; a caller that needs more than zero tests that itself.
  if (!std::isfinite(number) || number < 0) return refused("amount");
  return number;
}

std::expected<double, std::string> amount(const ScalarObject& object, std::string_view key) {
  const JsonNode* value = object.find(key);
  if (!value) return refused(std::string(key));
  return amount_of(*value);
}

std::expected<std::string, std::string> time_text(const ScalarObject& object, std::string_view key, bool required) {
  const JsonNode* value = object.find(key);
  // Missing and null are treated alike: a refusal when the time is required, otherwise an empty
  // string, which later means "no time". A valid time is kept as received, not reformatted.
  if (!value || value->type == Type::kNull) {
    if (required) return refused(std::string(key));
    return std::string();
  }
  if (value->type != Type::kString || !is_usage_time(value->text)) return refused(std::string(key));
  return value->text;
}

std::expected<std::string, std::string> display_text(const ScalarObject& object, std::string_view key) {
  const JsonNode* value = object.find(key);
  if (!value || value->type != Type::kString || !is_display_text(value->text)) return refused(std::string(key));
  return value->text;
}

// `camel` chooses the names of the two token counts; "requests" and "cost" are the same in both
// spellings. The other spelling is no fallback: a `total` object holding "prompt_tokens" is
// refused for lacking "promptTokens".
std::expected<APIKeyUsageSummary, std::string> read_summary(const JsonNode& node, bool camel) {
  auto object = scalar_object(node);
  if (!object) return refused(object.error());
  auto requests = count(*object, "requests");
  if (!requests) return refused(requests.error());
  auto prompt = count(*object, camel ? "promptTokens" : "prompt_tokens");
  if (!prompt) return refused(prompt.error());
  auto completion = count(*object, camel ? "completionTokens" : "completion_tokens");
  if (!completion) return refused(completion.error());
  auto cost = amount(*object, "cost");
  if (!cost) return refused(cost.error());
  return APIKeyUsageSummary{*requests, *prompt, *completion, *cost};
}

std::expected<APIKeyUsageQuota, std::string> read_quota(const JsonNode& node) {
  auto object = scalar_object(node);
  if (!object) return refused(object.error());
  APIKeyUsageQuota quota;
  auto used = amount(*object, "used");
  if (!used) return refused(used.error());
  quota.used = *used;
  const JsonNode* unit = object->find("unit");
  if (!unit || unit->type != Type::kString ||
      (unit->text != "usd" && unit->text != "tokens" && unit->text != "requests")) {
    return refused("unit");
  }
  quota.unit = unit->text;
  // A missing or null limit leaves the quota without one. A limit of 0 is accepted here, unlike in
  // a provider quota.
  if (const JsonNode* limit = object->find("limit"); limit && limit->type != Type::kNull) {
    auto value = amount_of(*limit);
    if (!value) return refused(value.error());
    quota.limit = *value;
  }
  auto resets = time_text(*object, "resets_at", false);
  if (!resets) return refused(resets.error());
  quota.resets_at = *resets;
  return quota;
}

std::expected<APIKeyUsageProviderQuota, std::string> read_provider_quota(const JsonNode& node) {
  auto object = scalar_object(node);
  if (!object) return refused(object.error());
  APIKeyUsageProviderQuota quota;
  auto provider = display_text(*object, "provider");
  if (!provider) return refused(provider.error());
  quota.provider = *provider;
  const JsonNode* period = object->find("period");
  // These are the words for a provider's quota period and are separate from the usage period
  // tokens: "week" is valid here and "this_week" is not.
  if (!period || period->type != Type::kString ||
      (period->text != "day" && period->text != "week" && period->text != "month")) {
    return refused("period");
  }
  quota.period = period->text;
  auto used = amount(*object, "used");
  if (!used) return refused(used.error());
  quota.used = *used;
  const JsonNode* limit = object->find("limit");
  if (!limit) return refused("limit");
  auto limit_value = amount_of(*limit);
  if (!limit_value) return refused(limit_value.error());
  // `amount_of` has already refused negative numbers, so in effect this turns away a limit of
  // exactly zero.
  if (*limit_value <= 0) return refused("limit");
  quota.limit = *limit_value;
  const JsonNode* unit = object->find("unit");
  if (!unit || unit->type != Type::kString || unit->text != "usd") return refused("unit");
  quota.unit = "usd";
  auto resets = time_text(*object, "resets_at", true);
  if (!resets) return refused(resets.error());
  quota.resets_at = *resets;
  return quota;
}

// Expects a row that has already been through `scalar_object`, whereas `read_summary` makes that
// check itself.
std::expected<APIKeyUsageModel, std::string> read_model(const ScalarObject& object, bool camel) {
  APIKeyUsageModel row;
  auto model = display_text(object, "model");
  if (!model) return refused(model.error());
  row.model = *model;
  auto requests = count(object, "requests");
  if (!requests) return refused(requests.error());
  auto prompt = count(object, camel ? "promptTokens" : "prompt_tokens");
  if (!prompt) return refused(prompt.error());
  auto completion = count(object, camel ? "completionTokens" : "completion_tokens");
  if (!completion) return refused(completion.error());
  auto cost = amount(object, "cost");
  if (!cost) return refused(cost.error());
  row.requests = *requests;
  row.prompt_tokens = *prompt;
  row.completion_tokens = *completion;
  row.cost = *cost;
  return row;
}

}  // namespace

bool is_usage_time(std::string_view text) { return contract::parse_rfc3339(text).has_value(); }

std::expected<UsageAnswer, std::string> parse_usage_answer(std::string_view body) {
  contract::JsonReadOptions options;
  // Duplicates are left to `keys_ok`, which runs on the root and on the objects read below. A
  // top-level member with an unknown name is skipped without a look inside, so a duplicate within
  // it does not refuse the answer.
  options.refuse_duplicate_keys = false;
  options.max_depth = 127;
  auto root = contract::read_json_node(body, options);
  if (!root) return refused(root.error().message);
  if (root->type != Type::kObject) return refused("usage object");
  // "apiKey" normalises to "apikey", which is on the credential list, so this one spelling needs
  // the exemption. A top-level "api_key" is still refused.
  if (!keys_ok(*root, "apiKey")) return refused("invalid field");

  UsageAnswer answer;
  bool have_token = false;
  std::optional<std::string> window_end;
  std::optional<std::string> as_of;
  bool have_summary = false;
  bool have_models = false;
  for (const auto& [key, value] : root->members) {
    if (key == "period") {
      // The period comes in two shapes. A token says which period was answered; a window object
      // contributes just its end time and leaves `answer.period` unset.
      if (value.type == Type::kString) {
        auto period = parse_usage_period(value.text);
        if (!period) return refused("period");
        answer.period = period;
        have_token = true;
      } else if (value.type == Type::kObject) {
        if (!keys_ok(value)) return refused("invalid field");
        const JsonNode* end = nullptr;
        for (const auto& [name, member] : value.members) {
          if (name == "end") end = &member;
        }
        if (!end || end->type != Type::kString || !is_usage_time(end->text)) return refused("end");
        window_end = end->text;
      } else {
        return refused("period token or window");
      }
    } else if (key == "as_of") {
      if (value.type != Type::kString || !is_usage_time(value.text)) return refused("as_of");
      as_of = value.text;
    } else if (key == "summary" || key == "total") {
      // `keys_ok` can't see that "summary" and "total" mean the same thing, so the flag catches an
      // answer that carries both. `have_models` does the same for the two names of the model rows.
      if (have_summary) return refused("duplicate summary");
      auto summary = read_summary(value, key == "total");
      if (!summary) return refused(summary.error());
      answer.summary = *summary;
      have_summary = true;
    } else if (key == "quota") {
      if (value.type == Type::kNull) continue;
      auto quota = read_quota(value);
      if (!quota) return refused(quota.error());
      answer.quota = std::move(*quota);
    } else if (key == "quotas") {
      if (value.type == Type::kNull) continue;
      if (value.type != Type::kArray) return refused("provider quotas");
      std::vector<APIKeyUsageProviderQuota> quotas;
      for (const auto& item : value.items) {
        auto quota = read_provider_quota(item);
        if (!quota) return refused(quota.error());
        quotas.push_back(std::move(*quota));
        if (quotas.size() > kMaxQuotas) return refused("too many quotas");
      }
      answer.provider_quotas = std::move(quotas);
    } else if (key == "by_model" || key == "byModel") {
      if (have_models) return refused("duplicate model rows");
      if (value.type != Type::kArray) return refused("model rows");
      // Two passes: the shape and number of all rows are settled before any field is read, so too
      // many rows are refused without decoding one. The row objects point into `value.items`,
      // which stays in place while `root` lives.
      std::vector<ScalarObject> rows;
      for (const auto& item : value.items) {
        auto row = scalar_object(item);
        if (!row) return refused(row.error());
        rows.push_back(*row);
        if (rows.size() > kMaxModels) return refused("too many models");
      }
      for (const auto& row : rows) {
        auto model = read_model(row, key == "byModel");
        if (!model) return refused(model.error());
        answer.model_rows.push_back(std::move(*model));
      }
      have_models = true;
    } else if (key == "apiKey") {
      // Read as flat values, then dropped.
      auto ignored = scalar_object(value);
      // The members of this object get the full key check with no exemption, so one named "key" or
      // "token" refuses the whole answer although the content is not kept.
      if (!ignored) return refused(ignored.error());
    }
  }
  if (!have_token && !window_end) return refused("missing period");
  // The window's end serves as the time of the answer, so a separate `as_of` beside it would give
  // two. With a token, `as_of` is optional.
  if (as_of && window_end) return refused("ambiguous period");
  if (!have_summary) return refused("summary");
  if (!have_models) return refused("by_model");
  // Takes `as_of` if given, else the window's end. A token without `as_of` leaves the text empty.
  answer.as_of = as_of ? *as_of : window_end.value_or("");
  return answer;
}

std::string usage_request_target(UsagePeriod period, contract::Timestamp now) {
  using namespace std::chrono;
  // Fractions of a second are dropped once, so both ends of the range are whole seconds and match
  // the zero fraction digits asked of the formatter below.
  const auto now_seconds = floor<seconds>(now);
  // Days are cut on the system clock's time line, so today, this week and this month begin at
  // midnight UTC, not local midnight.
  const auto today = floor<days>(now_seconds);
  sys_seconds start;
  // The first five periods are fixed lengths back from now: 30d is 2592000 seconds, or 30 times
  // 86400, whatever the month. The last three begin at a calendar boundary. All of them end now.
  switch (period) {
    case UsagePeriod::k1h:
      start = now_seconds - seconds(3600);
      break;
    case UsagePeriod::k12h:
      start = now_seconds - seconds(43200);
      break;
    case UsagePeriod::k24h:
      start = now_seconds - seconds(86400);
      break;
    case UsagePeriod::k7d:
      start = now_seconds - seconds(604800);
      break;
    case UsagePeriod::k30d:
      start = now_seconds - seconds(2592000);
      break;
    case UsagePeriod::kToday:
      start = today;
      break;
    case UsagePeriod::kThisWeek: {
      // `c_encoding` counts from Sunday as 0, and the shift makes Monday the first day. Wednesday
      // is 3, giving (3 + 6) % 7 = 2 days back; Sunday gives 6 and Monday 0.
      const unsigned since_monday = (weekday(today).c_encoding() + 6) % 7;
      start = today - days(since_monday);
      break;
    }
    case UsagePeriod::kThisMonth: {
      const year_month_day date(today);
      start = sys_days(date.year() / date.month() / 1);
      break;
    }
  }
  return "/v1/usage?period=" + std::string(usage_period_token(period)) +
         "&start=" + contract::format_rfc3339(contract::Timestamp(start), 0) +
         "&end=" + contract::format_rfc3339(contract::Timestamp(now_seconds), 0);
}

std::expected<UsageAnswer, contract::ProtocolError> request_api_key_usage(std::string_view endpoint,
                                                                          std::string_view api_key, UsagePeriod period,
                                                                          TrustedChannel& channel, Deadline deadline,
                                                                          const contract::Clock& clock) {
  const auto failed = contract::protocol_error(ErrorCode::kUsageRequestFailed, "usage request failed");
  const auto invalid = contract::protocol_error(ErrorCode::kUsageResponseInvalid, "usage response is invalid");
  // The endpoint is used for this check alone, before anything is sent. The request itself goes to
  // `target` on the channel it was given.
  if (!check_router_endpoint_url(endpoint, "/v1/usage")) return std::unexpected(failed);
  const std::string target = usage_request_target(period, clock.now());
  contract::SecureBuffer authorization;
  authorization.append("Bearer ");
  authorization.append(api_key);
  // Allowing one byte more than the limit lets an oversized body show itself below: a body of
  // exactly `kClientBodyLimit` bytes passes, and one byte more is refused instead of being
  // mistaken for a complete answer.
  auto response = channel.get(target, authorization.view(), deadline, kClientBodyLimit + 1);
  if (!response) return std::unexpected(failed);
  switch (response->status) {
    case 200:
      break;
    case 401:
    case 403:
      return std::unexpected(contract::protocol_error(ErrorCode::kUsageAuthFailed, "usage authentication failed"));
    // These three say that the router does not offer this request, so the caller can tell a
    // missing feature from a failed one.
    case 404:
    case 405:
    case 501:
      return std::unexpected(contract::protocol_error(ErrorCode::kUsageUnavailable, "usage is unavailable"));
    default:
      return std::unexpected(failed);
  }
  if (response->body.size() > kClientBodyLimit || !contract::is_valid_utf8(response->body)) {
    return std::unexpected(invalid);
  }
  auto answer = parse_usage_answer(response->body);
  if (!answer) return std::unexpected(invalid);
  // If 7d was asked for and the answer names 30d, the figures belong to another period and are
  // refused. An answer with a window names no token and passes; the next line gives it the
  // requested period, so a returned answer has one set.
  if (answer->period && *answer->period != period) return std::unexpected(invalid);
  answer->period = period;
  return std::move(*answer);
}

// The period text comes from `requested`, not from `answer.period`, so the record names the period
// the caller asked for.
APIKeyUsage build_api_key_usage(const UsageAnswer& answer, UsagePeriod requested) {
  return APIKeyUsage{.period = std::string(usage_period_token(requested)),
                     .as_of = answer.as_of,
                     .summary = answer.summary,
                     .quota = answer.quota,
                     .quotas = answer.provider_quotas,
                     .by_model = answer.model_rows};
}

}  // namespace lorq::manager

namespace lorq::manager {

std::expected<UsageResult, contract::ProtocolError> TrustedRouterCoordinator::fetch_api_key_usage(
    std::string_view owner, std::string_view period_text, std::string_view api_key) const {
  auto is_cli = check_owner(owner);
  if (!is_cli) return std::unexpected(std::move(is_cli.error()));
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto begin = period_text.find_first_not_of(kSpace);
  // All-blank text has no first character to start from, so it becomes an empty view without
  // computing a length. For " 30d\n" the start is 1 and the last is 3, so the length is 3 - 1 + 1
  // = 3.
  const std::string_view trimmed = begin == std::string_view::npos
                                       ? std::string_view()
                                       : period_text.substr(begin, period_text.find_last_not_of(kSpace) - begin + 1);
  // Blank text means seven days. Other text must be an exact token, and an unknown one is refused
  // here, before the router is started or contacted.
  auto period = trimmed.empty() ? std::optional<UsagePeriod>(UsagePeriod::k7d) : parse_usage_period(trimmed);
  if (!period) {
    return std::unexpected(contract::protocol_error(contract::ErrorCode::kInvalidParams, "usage period is invalid"));
  }
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  // The steps get at most 20, 15 and 25 seconds, which add up to these 60. Each limit counts from
  // the start of its own step, so time saved early is not passed on: if the first takes 5 seconds,
  // the channel must still open within 15. The `min` keeps an overrun from pushing later steps
  // past the total.
  const Deadline overall = steady_clock::now() + seconds(60);
  auto view = ensure_router_usable(*is_cli, std::min(overall, steady_clock::now() + seconds(20)));
  if (!view) return std::unexpected(std::move(view.error()));
  auto channel = open_trusted_channel(*view, std::min(overall, steady_clock::now() + seconds(15)));
  if (!channel) return std::unexpected(std::move(channel.error()));
  // The channel is held by a local for the whole request and goes out of scope when this method
  // returns, so the answer must not refer to it.
  auto answer = request_api_key_usage(api_base_url() + "/usage", api_key, *period, **channel,
                                      std::min(overall, steady_clock::now() + seconds(25)), *settings().clock);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return UsageResult{std::move(*answer), trusted_router_identity()};
}

}  // namespace lorq::manager
