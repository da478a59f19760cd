#include <lorq/contract/command_error.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/desktop/tray.hpp>
#include <lorq/desktop/updater.hpp>
#include <lorq/platform/blocking_pool.hpp>

#include "command_modules.hpp"

// The window commands of the application shell: start at login and the updater. They reach
// the shell's state through the registry in the setup's facilities.

namespace lorq::desktop {
namespace {

using contract::Json;

ShellServices* services_of(const CommandInputs& in) { return in.context->config().facilities.services.get(); }

// Start-at-login failures reach the window as plain strings.
CommandAnswer as_text_answer(std::expected<Json, std::string> answer) {
  if (!answer) return std::unexpected(Json(std::move(answer.error())));
  return std::move(*answer);
}

CommandAnswer as_answer(std::expected<Json, contract::CommandError> answer) {
  if (!answer) return std::unexpected(contract::command_error_to_ipc(answer.error()));
  return std::move(*answer);
}

// The updater blocks on the network and the disk for minutes: a job on the blocking pool,
// never on the runtime's thread.
void run_blocking(std::function<void()> work) { platform::blocking_pool().post(std::move(work)); }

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
  dispatcher.register_body("prepare_for_uninstall",
                           [](CommandInputs&) { return as_text_answer(prepare_for_uninstall()); });

  dispatcher.register_deferred("update_check", [](CommandInputs in, std::function<void(CommandAnswer)> answer) {
    run_blocking([app = in.app, answer = std::move(answer)] { answer(as_answer(update_check(*app))); });
  });
  dispatcher.register_deferred("update_install", [](CommandInputs in, std::function<void(CommandAnswer)> answer) {
    run_blocking([in = std::move(in), answer = std::move(answer)] {
      DesktopShell& shell = *in.app;
      const SetupFacilities& facilities = in.context->config().facilities;
      auto lifecycle = in.state->lifecycle;
      UpdateInstallHooks hooks =
          application_install_hooks(shell, in.state, in.context->runtime(),
                                    [&shell, &facilities, lifecycle] { facilities.quit_app(shell, lifecycle); });
      auto result = update_install(shell, lifecycle, in.args.at(0).get<std::string>(), hooks);
      // Without a result the application is restarting and the call stays unanswered.
      if (result) answer(as_answer(std::move(*result)));
    });
  });
}

}  // namespace lorq::desktop
