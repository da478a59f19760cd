// apikey_usage: the stored key's usage over one period, fetched by the manager and checked
// here before the window sees it.
#include <cmath>

#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/request_records.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/manager/apikey_usage.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::Json;
using contract::new_command_error;

// A reply with 32 provider quota rows still passes; with 33 the whole response is refused, not cut
// down.
constexpr std::size_t kMaxProviderQuotas = 32;

// The isfinite test is needed for positive infinity, which would pass the comparison alone. Zero
// is accepted.
bool non_negative_finite(double value) { return std::isfinite(value) && value >= 0; }
// An empty string stands for a time that was not given; other text has to parse in full.
bool empty_or_rfc3339(const std::string& text) { return text.empty() || contract::parse_rfc3339(text).has_value(); }

// The counts are signed, so a negative one can arrive and has to be refused here.
bool counts_valid(std::int64_t requests, std::int64_t prompt, std::int64_t completion, double cost) {
  return requests >= 0 && prompt >= 0 && completion >= 0 && non_negative_finite(cost);
}

// The period is the only detail recorded; neither the figures nor the key go into the log.
void log_usage_fetched(const std::string& period) {
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "usage.fetched";
  event.component = "credential";
  event.outcome = "success";
  event.stage = "fetch";
  event.detail = {{"period", period}};
  diagnostics::log_app_event(event);
}

asio::awaitable<CommandAnswer> apikey_usage(CommandInputs& in) {
  AppState& state = *in.state;
  const auto request = contract::decode_json<APIKeyUsageRequest>(in.args.at(0));
  // The period is checked before the key is loaded, so a bad request costs neither a credential
  // read nor a manager call.
  if (!manager::parse_usage_period(request->period)) {
    co_return command_failed(new_command_error("INVALID_PARAMS", "usage period is invalid"));
  }
  auto key = state.credentials->load_api_key();
  if (!key) co_return command_failed(credential_error_to_command_error(key.error()));
  Json params = Json::object();
  params["owner"] = "desktop";
  params["period"] = request->period;
  // The key is moved into the call, so it must not be read again after this statement.
  auto reply =
      co_await await_manager_keyed(state.manager, contract::Method::kApikeyUsage, std::move(params), std::move(*key));
  if (!reply) co_return command_failed(std::move(reply.error()));
  auto usage = manager::decode_api_key_usage(reply->value);
  if (!usage) co_return command_failed(invalid_result_response_error());
  // A well-formed reply for another period is refused too, since the window would show its figures
  // under the wrong heading.
  if (usage->period != request->period || !validate_usage_response(*usage)) {
    co_return command_failed(new_command_error("USAGE_RESPONSE_INVALID", "usage response is invalid"));
  }
  // Logged after both checks, so a success record means that the figures were accepted.
  log_usage_fetched(request->period);
  co_return contract::read_json(manager::api_key_usage_window_text(*usage)).value();
}

}  // namespace

// Stops at the first bad field and gives no reason; one bad row makes the whole response invalid.
bool validate_usage_response(const manager::APIKeyUsage& usage) {
  const auto& summary = usage.summary;
  if (!counts_valid(summary.requests, summary.prompt_tokens, summary.completion_tokens, summary.cost)) return false;
  for (const auto& model : usage.by_model) {
    if (model.model.empty() ||
        !counts_valid(model.requests, model.prompt_tokens, model.completion_tokens, model.cost)) {
      return false;
    }
  }
  if (!empty_or_rfc3339(usage.as_of)) return false;
  if (const auto& quota = usage.quota) {
    if (quota->unit != "requests" && quota->unit != "tokens" && quota->unit != "usd") return false;
    // The limit is optional here, and a limit of 0 passes when it is given.
    if (!non_negative_finite(quota->used) || (quota->limit && !non_negative_finite(*quota->limit))) return false;
    if (!empty_or_rfc3339(quota->resets_at)) return false;
  }
  if (usage.quotas.size() > kMaxProviderQuotas) return false;
  for (const auto& quota : usage.quotas) {
    if (quota.provider.empty() || (quota.period != "month" && quota.period != "week" && quota.period != "day")) {
      return false;
    }
    if (quota.unit != "usd" || !non_negative_finite(quota.used)) return false;
    // Stricter than the quota above: a provider quota must have a limit above zero, so 0 fails
    // here.
    if (!std::isfinite(quota.limit) || quota.limit <= 0) return false;
    // No exemption for an empty time here: a provider quota has to say when it resets.
    if (!contract::parse_rfc3339(quota.resets_at)) return false;
  }
  return true;
}

void register_usage_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("apikey_usage", command_task(apikey_usage));
}

}  // namespace lorq::desktop
