#pragma once
// A desktop set up against a scratch data folder and the real in-process manager (no
// start-up orchestration, no identity task), with its command dispatcher: commands are
// invoked as the window invokes them and their answers awaited.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/paths.hpp>
#include <lorq/test_support/test_pki.hpp>

#include "desktop_fakes.hpp"

namespace lorq::desktop::testing {

inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 when the system gave none.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

struct CommandAnswerSeen {
  bool resolved = false;
  contract::Json value;
};

class LiveDesktop {
 public:
  // `adjust` may change the configuration (facilities, listen address) before the setup.
  explicit LiveDesktop(const std::function<void(SetupConfig&)>& adjust = {}) {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() / ("lorq-commands-test-" + std::to_string(random()));
    std::filesystem::create_directories(folder_);
    ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    sources_.env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "LORQ_ROUTER_DESKTOP_DATA_DIR") return (folder_ / "data").string();
      return std::nullopt;
    };
    sources_.password_home = []() -> std::optional<std::string> { return std::nullopt; };
    SetupConfig config;
    // The router refuses to start without real trust material; a throwaway root serves.
    auto pki = testsupport::TestPki::create();
    if (!pki) ADD_FAILURE() << pki.error();
    const std::string root = pki ? pki->root_pem() : std::string();
    config.relay =
        manager::RelaySettings{"https://relay.vornelith.invalid", root, root, "https://enroll.vornelith.invalid"};
    listen_addr_ = "127.0.0.1:" + std::to_string(free_loopback_port());
    config.listen_addr = listen_addr_;
    config.path_sources = &sources_;
    config.start_identity_task = false;
    config.run_startup_orchestration = false;
    config.runtime_threads = 3;
    if (adjust) adjust(config);
    context_ = std::make_unique<DesktopContext>(std::move(config));
    if (auto setup = setup_app(shell_, *context_); !setup) ADD_FAILURE() << setup.error();
    dispatcher_ = std::make_unique<CommandDispatcher>(shell_, *context_);
  }
  ~LiveDesktop() {
    dispatcher_.reset();
    context_->shutdown();
    diagnostics::shutdown_app_log();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  LiveDesktop(const LiveDesktop&) = delete;
  LiveDesktop& operator=(const LiveDesktop&) = delete;

  // The answer of the command; a declined name fails the test.
  CommandAnswerSeen invoke(std::string name, contract::Json args = contract::Json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswerSeen>>();
    auto future = promise->get_future();
    CommandCall call{name, std::move(args), [promise](bool resolved, contract::Json value) {
                       promise->set_value(CommandAnswerSeen{resolved, std::move(value)});
                     }};
    if (!dispatcher_->invoke_handler(call)) {
      ADD_FAILURE() << name << " was declined";
      return {};
    }
    if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    return future.get();
  }

  // Starts the command without waiting: for calls that may stay unanswered (a restart).
  std::future<CommandAnswerSeen> start(std::string name, contract::Json args = contract::Json::object()) {
    auto promise = std::make_shared<std::promise<CommandAnswerSeen>>();
    auto future = promise->get_future();
    CommandCall call{name, std::move(args), [promise](bool resolved, contract::Json value) {
                       promise->set_value(CommandAnswerSeen{resolved, std::move(value)});
                     }};
    if (!dispatcher_->invoke_handler(call)) ADD_FAILURE() << name << " was declined";
    return future;
  }

  // The error answer's {code, message} as compact text, or the result's text.
  std::string invoke_text(std::string name, contract::Json args = contract::Json::object()) {
    return contract::to_compact(invoke(std::move(name), std::move(args)).value);
  }

  // The application log's records (after a flush).
  static std::vector<diagnostics::AppLogRecord> log() { return diagnostics::read_app_log(200); }
  static std::size_t count_failed(std::string_view code) {
    std::size_t count = 0;
    for (const auto& record : log()) {
      if (record.event == "command.failed" && record.code == std::optional<std::string>(std::string(code))) ++count;
    }
    return count;
  }

  [[nodiscard]] std::shared_ptr<AppState> state() const { return context_->state().get(); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path data_dir() const { return folder_ / "data"; }
  [[nodiscard]] const std::string& listen_addr() const { return listen_addr_; }
  RecordingShell& shell() { return shell_; }

 private:
  std::filesystem::path folder_;
  std::string listen_addr_;
  platform::PathSources sources_;
  RecordingShell shell_;
  std::unique_ptr<DesktopContext> context_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

}  // namespace lorq::desktop::testing
