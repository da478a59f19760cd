// component_versions and router_logs.
#include <lorq/desktop/poll_snapshot.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::Json;

// The bound is repeated as plain text in the error message of router_logs, so change both
// together.
constexpr std::uint16_t kMaxLogLines = 200;

// A router of another owner that answers on the configured address.
bool is_external_router(const contract::RouterStatus& status) {
  // A status without an owner cannot be shown as external, and the later read of *status->owner
  // relies on this test.
  if (!status.owner || *status.owner == "desktop") return false;
  // The owner has already been found to be another one, so even the state "desktop_owned" counts
  // here.
  return status.state == "degraded" || status.state == "desktop_owned" || status.state == "external_compatible";
}

// Asks the manager up to three questions in turn. Only the first one can fail the command; the
// other two decide whether external_router is added.
asio::awaitable<CommandAnswer> component_versions(CommandInputs& in) {
  const ManagerClient& manager = in.state->manager;
  auto info = co_await await_manager<contract::ManagerInfo>(manager, contract::Method::kManagerInfo, empty_params());
  if (!info) co_return command_failed(std::move(info.error()));

  Json answer = Json::object();
  answer["version"] = info->version;
  answer["management_protocol"] = info->management_protocol_version;
  // Failures of the two router questions only leave the external router out.
  auto status =
      co_await await_manager<contract::RouterStatus>(manager, contract::Method::kRouterStatus, empty_params());
  // The version is asked for only when the status names an external router, which saves a call in
  // the usual case.
  if (status && is_external_router(*status)) {
    auto version =
        co_await await_manager<contract::RouterVersion>(manager, contract::Method::kRouterVersion, empty_params());
    if (version) {
      // Built only once both answers are there, so the page gets owner and version together or no
      // external_router key at all.
      Json external = Json::object();
      external["owner"] = *status->owner;
      external["version"] = version->version;
      answer["external_router"] = std::move(external);
    }
  }
  co_return answer;
}

asio::awaitable<CommandAnswer> router_logs(CommandInputs& in) {
  const auto limit = in.args.at(0).get<std::uint16_t>();
  // 0 and 201 are refused before the manager is asked; 1 and 200 pass.
  if (limit < 1 || limit > kMaxLogLines) {
    co_return command_failed(contract::new_command_error("INVALID_PARAMS", "log limit must be between 1 and 200"));
  }
  Json params = Json::object();
  params["limit"] = limit;
  auto reply = co_await await_manager_value(in.state->manager, contract::Method::kRouterLogs, std::move(params));
  if (!reply) co_return command_failed(std::move(reply.error()));
  // Decoding the reply and encoding it again makes the answer follow the typed record. A reply
  // that does not fit becomes an error instead of reaching the page.
  auto logs = contract::router_logs_from_value(reply->value);
  if (!logs) co_return command_failed(invalid_result_response_error());
  co_return contract::encode_json(*logs);
}

}  // namespace

// Both bodies are coroutines that await the manager, hence the deferred registration.
void register_version_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred("component_versions", command_task(component_versions));
  dispatcher.register_deferred("router_logs", command_task(router_logs));
}

}  // namespace lorq::desktop
