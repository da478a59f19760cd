#pragma once
// A manager client over the fake manager, with short watchdogs and captured diagnostics.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/contract/manager_diagnostics.hpp>
#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/manager_client.hpp>

#include "fake_manager.hpp"

namespace lorq::desktop::testing {

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture()
      : fake_(std::make_shared<FakeManager>()),
        diagnostics_(std::make_shared<contract::ManagerDiagnostics>([this](std::string_view line) {
          std::lock_guard lock(lines_mutex_);
          stderr_lines_.emplace_back(line);
        })) {}

  // Before any member of a derived fixture is gone: the runtime's tasks (poll loops,
  // orchestrations) may refer to them until its shutdown has returned.
  void TearDown() override { runtime_->shutdown(); }
  ~ClientFixture() override {
    client_.reset();
    runtime_.reset();
  }

  ManagerClientOptions options() {
    ManagerClientOptions options;
    options.diagnostics = diagnostics_;
    // The handshake keeps at least the product's 2 s, so a loaded machine cannot turn a
    // short test watchdog into a failed handshake; so does every method but the timed one,
    // when a test names it.
    options.watchdog = [this](contract::Method method) {
      const bool kept = method == contract::Method::kManagerInfo || (timed_method_ && method != *timed_method_);
      return kept ? std::max(watchdog_, kLongWatchdog) : watchdog_;
    };
    options.after_send = after_send_;
    return options;
  }

  ManagerClient& start() {
    client_.emplace(spawn_manager_client(*runtime_, fake_->launcher(), options()));
    return *client_;
  }

  ManagerOutcome call(contract::Method method, contract::Json params = contract::Json::object(),
                      std::optional<std::uint64_t> generation = std::nullopt) {
    auto promise = std::make_shared<std::promise<ManagerOutcome>>();
    auto future = promise->get_future();
    call_manager_value(*client_, method, std::move(params), generation,
                       [promise](ManagerOutcome outcome) { promise->set_value(std::move(outcome)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      return std::unexpected(contract::new_command_error("TEST", "hung"));
    }
    return future.get();
  }

  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(lines_mutex_);
    return stderr_lines_;
  }

  std::shared_ptr<FakeManager> fake_;
  std::shared_ptr<contract::ManagerDiagnostics> diagnostics_;
  static constexpr std::chrono::milliseconds kLongWatchdog{2000};
  std::chrono::milliseconds watchdog_{kLongWatchdog};
  // When set, only this method has `watchdog_`; the others have at least kLongWatchdog.
  std::optional<contract::Method> timed_method_;
  std::function<void(const contract::Json&, std::span<const std::uint8_t>)> after_send_;
  std::unique_ptr<AsyncRuntime> runtime_ = std::make_unique<AsyncRuntime>(2);
  std::optional<ManagerClient> client_;

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> stderr_lines_;
};

}  // namespace lorq::desktop::testing
