#include <lorq/desktop/shell_commands.hpp>

#include <lorq/contract/command_error.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/desktop/tray.hpp>

namespace lorq::desktop {
namespace {

using contract::Json;

ShellServices* services_of(const CommandInputs& in) { return in.context->config().facilities.services.get(); }

// Start-at-login failures reach the window as plain strings.
CommandAnswer as_text_answer(std::expected<Json, std::string> answer) {
  if (!answer) return std::unexpected(Json(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace

void register_shell_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_body("autostart_get", [](CommandInputs& in) {
    ShellServices* services = services_of(in);
    AutostartDiagnostic unregistered;
    return as_text_answer(autostart_get(*in.app, services ? services->autostart() : unregistered));
  });
  dispatcher.register_body("autostart_set", [](CommandInputs& in) {
    ShellServices* services = services_of(in);
    AutostartDiagnostic unregistered;
    return as_text_answer(
        autostart_set(*in.app, services ? services->autostart() : unregistered, in.args.at(0).get<bool>()));
  });
  dispatcher.register_body("prepare_for_uninstall", [](CommandInputs&) { return as_text_answer(prepare_for_uninstall()); });
}

}  // namespace lorq::desktop
