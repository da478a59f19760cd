// The program's entry: the two command-line self-checks, or the desktop application.
//
// The window's host (lorq::host) builds the application from this program's settings: the
// shipped program's own, or the trial program's when it is linked with the trial settings.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/host/program.hpp>
#include <program_config.hpp>

namespace {

lorq::host::ProgramSettings program_settings() {
  return {lorq::desktop::program_setup_config, lorq::desktop::program_updater_settings()};
}

int run_desktop() {
  auto code = lorq::host::run_desktop(program_settings());
  if (!code) lorq::host::fatal("error while building VornelithRouter desktop: " + code.error());
  return *code;
}

struct SelfCheck {
  std::string_view flag;
  std::expected<void, std::string> (*check)(const lorq::host::ProgramSettings& settings);
  std::string_view failure_prefix;
  std::string (*success_line)();
};

int desktop_main(int argc, char** argv) {
  static const SelfCheck kChecks[] = {
      {"--verify-app-startup", lorq::host::verify_app_startup, "application startup verification failed: ",
       [] { return std::string("verified application startup initialization"); }},
      {"--verify-manager-handshake", lorq::host::verify_manager_handshake,
       "manager handshake verification failed: ", lorq::host::handshake_success_line},
  };
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return run_desktop();
  for (const auto& self_check : kChecks) {
    if (args.front() != self_check.flag) continue;
    if (args.size() > 1) {
      std::fprintf(stderr, "%.*s accepts no arguments\n", static_cast<int>(self_check.flag.size()),
                   self_check.flag.data());
      return 2;
    }
    auto result = self_check.check(program_settings());
    if (!result) {
      std::fprintf(stderr, "%.*s%s\n", static_cast<int>(self_check.failure_prefix.size()),
                   self_check.failure_prefix.data(), result.error().c_str());
      return 1;
    }
    std::printf("%s\n", self_check.success_line().c_str());
    return 0;
  }
  // Anything else starts the application; no other option exists.
  return run_desktop();
}

// Until the main loop's handlers are in place (the shell unblocks them then), a termination
// request waits instead of killing the process, and every thread inherits the block, so the
// request reaches the main loop. This runs from the program's pre-initialisers, before any
// shared library's own initialiser: WebKit's allocator starts its scavenger thread from one,
// before main, and a thread that takes SIGTERM unblocked ends the process at once.
void block_termination_requests(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  sigaddset(&termination, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

// The array's entries are written by the loader's relocations, so the pointer is not const.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
[[gnu::section(".preinit_array"),
  gnu::used]] void (*block_termination_requests_early)(int, char**, char**) = &block_termination_requests;

}  // namespace

int main(int argc, char** argv) {
  try {
    return desktop_main(argc, argv);
  } catch (const std::exception& error) {
    lorq::host::fatal(std::string("VornelithRouter: ") + error.what());
  }
}
