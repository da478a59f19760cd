// router_listen_config, router_set_listen_override and router_clear_listen_override. The
// manager reads the override only when it starts, so a change restarts the application.
#include <lorq/contract/command_error_code.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/manager/listen_override.hpp>
#include <lorq/manager/occupant_records.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;
using contract::new_command_error;

Json listen_config_json(const manager::ListenConfig& config) {
  Json answer = Json::object();
  answer["listen_addr"] = config.listen_addr;
  answer["factory_default"] = config.factory_default;
  answer["overridden"] = config.overridden;
  return answer;
}

void log_listen_override_changed(std::string_view result) {
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "settings.changed";
  event.component = "settings";
  event.outcome = "success";
  event.stage = "listen_override";
  event.detail = {{"result", result}};
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
}

// True when the router failed to start because the system refused it its port.
bool after_reserved_port_refusal(const contract::RouterStatus& status) {
  if (status.state != "start_failed") return false;
  if (status.last_error && manager::mentions_access_denied_refusal(*status.last_error)) return true;
  if (!status.recent_logs) return false;
  for (const auto& line : *status.recent_logs) {
    if (manager::mentions_access_denied_refusal(line)) return true;
  }
  return false;
}

// Saves (`addr` given) or removes the override, then restarts the application: nullopt
// means the restart is under way and the call gets no answer. On an error nothing changed.
std::optional<CommandError> apply_listen_override_change(DesktopShell& app, const AppState& state,
                                                         const std::optional<std::string>& addr) {
  const bool draft_dirty = state.lifecycle->draft_dirty();
  if (!state.lifecycle->begin_app_exit()) {
    return new_command_error(contract::CommandErrorCode::kListenOverrideRestartBlocked,
                             "the listen override was not saved because restart is blocked");
  }
  auto changed = addr ? manager::save_listen_override(state.paths.data_dir, *addr)
                      : manager::clear_listen_override(state.paths.data_dir);
  if (!changed) {
    state.lifecycle->cancel_app_exit(draft_dirty);
    return std::move(changed.error());
  }
  log_listen_override_changed(addr ? "set" : "clear");
  app.restart_application();
  return std::nullopt;
}

CommandAnswer router_listen_config(CommandInputs& in) {
  auto config = manager::read_listen_override(in.state->paths.data_dir);
  if (!config) return command_failed(std::move(config.error()));
  return listen_config_json(*config);
}

// Both gates pass, or the error that ends the command.
asio::awaitable<std::optional<CommandError>> listen_override_gates(const ManagerClient& manager) {
  auto status =
      co_await await_manager<contract::RouterStatus>(manager, contract::Method::kRouterStatus, empty_params());
  if (!status) co_return std::move(status.error());
  if (!after_reserved_port_refusal(*status)) {
    co_return new_command_error(contract::CommandErrorCode::kListenOverrideUnavailable,
                                "listen override is only available after a reserved-port listen failure");
  }
  // Only looked at: this inspection never becomes the pending one.
  auto reply = co_await await_manager_value(manager, contract::Method::kRouterInspectOccupant, empty_params());
  auto inspection = decode_occupant_inspection(std::move(reply), manager::validate_wire_inspection);
  if (inspection) {
    co_return new_command_error(contract::CommandErrorCode::kListenOverrideUnavailable,
                                "listen override is not available while a port occupant exists");
  }
  if (inspection.error().code == "OCCUPANT_NOT_FOUND") co_return std::nullopt;
  co_return std::move(inspection.error());
}

// A restart leaves the call unanswered; every other outcome answers the audited error.
std::optional<CommandAnswer> change_answer(std::optional<CommandError> error) {
  if (!error) return std::nullopt;
  return command_failed(std::move(*error));
}

asio::awaitable<std::optional<CommandAnswer>> router_set_listen_override(CommandInputs& in) {
  auto addr = manager::override_listen_addr(in.args.at(0).get<std::uint16_t>());
  if (!addr) co_return command_failed(std::move(addr.error()));
  // The factory port is always allowed.
  if (*addr != manager::kFactoryListenAddr) {
    if (auto refused = co_await listen_override_gates(in.state->manager)) co_return command_failed(std::move(*refused));
  }
  co_return change_answer(apply_listen_override_change(*in.app, *in.state, *addr));
}

asio::awaitable<std::optional<CommandAnswer>> router_clear_listen_override(CommandInputs& in) {
  co_return change_answer(apply_listen_override_change(*in.app, *in.state, std::nullopt));
}

}  // namespace

void register_listen_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_body("router_listen_config", router_listen_config);
  dispatcher.register_deferred("router_set_listen_override", restarting_command_task(router_set_listen_override));
  dispatcher.register_deferred("router_clear_listen_override", restarting_command_task(router_clear_listen_override));
}

}  // namespace lorq::desktop
