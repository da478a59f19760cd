#pragma once
// The desktop application in the window: the shell built with the desktop's setup, commands,
// tray, updater and event handling, and the program's two self-checks.

#include <expected>
#include <functional>
#include <string>

#include <lorq/desktop/setup.hpp>
#include <lorq/shell/app.hpp>
#include <program_config.hpp>

namespace lorq::host {

// Ends the process with exit code 101 and `message` on standard error: the application
// cannot be built.
[[noreturn]] void fatal(const std::string& message);

// What one program brings: the shipped program its build's own settings, the trial program
// the trial services'.
struct ProgramSettings {
  std::function<desktop::SetupConfig()> setup_config;
  desktop::ProgramUpdaterSettings updater;
};

// The application, built but not run. The desktop's state is made when it runs, so building
// alone touches no data folder.
[[nodiscard]] std::expected<shell::App, shell::ShellError> build_app(const ProgramSettings& settings);

// Builds and runs the application until it ends; its exit code. A restart replaces the
// process by a fresh run of the same program (and returns only when that fails).
[[nodiscard]] std::expected<int, std::string> run_desktop(const ProgramSettings& settings);

// "--verify-app-startup": the application builds.
[[nodiscard]] std::expected<void, std::string> verify_app_startup(const ProgramSettings& settings);

// "--verify-manager-handshake": the in-process manager's build identity matches the
// desktop's own, checked with a throw-away data folder that is removed afterwards.
[[nodiscard]] std::expected<void, std::string> verify_manager_handshake(const ProgramSettings& settings);
[[nodiscard]] std::string handshake_success_line();

}  // namespace lorq::host
