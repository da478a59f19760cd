// Typed calls over the fake manager and the handshake against the real in-process manager.
// (This file cannot use the diagnostics header beside the result records.)

#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include <lorq/desktop/async_runtime.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/manager/session.hpp>
#include <lorq/manager/transport.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include "fake_manager.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;
using contract::Method;

// Turns the callback form of call_manager into a blocking call: the callback fills a promise and
// the test waits on its future. The promise is shared with the callback, so an answer that comes
// after the timeout still writes to a live object.
template <class T>
std::expected<T, contract::CommandError> typed(const ManagerClient& client, Method method,
                                               Json params = Json::object()) {
  auto promise = std::make_shared<std::promise<std::expected<T, contract::CommandError>>>();
  auto future = promise->get_future();
  call_manager<T>(client, method, std::move(params),
                  [promise](auto outcome) { promise->set_value(std::move(outcome)); });
  // Without this limit a lost callback would block the test run in get(). ADD_FAILURE is used
  // because a fatal ASSERT cannot stand in a function that returns a value.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "call did not finish";
    return std::unexpected(contract::new_command_error("TEST", "hung"));
  }
  return future.get();
}

class TypedCallTest : public ::testing::Test {
 protected:
  // The tests script their answers on fake_ before they call this, so an answer is in place when
  // the client asks for it.
  ManagerClient start() { return spawn_manager_client(runtime_, fake_->launcher()); }

  // Members are destroyed in reverse order, so the runtime ends while the fixture still holds the
  // fake manager.
  std::shared_ptr<FakeManager> fake_ = std::make_shared<FakeManager>();
  AsyncRuntime runtime_{2};
};

TEST_F(TypedCallTest, StatusAnswersOfEveryRouterMethodDecode) {
  const Json status = Json::object({{"state", "desktop_owned"}, {"owner", "desktop"}, {"pid", 42}});
  for (const char* method : {"router.status", "router.start", "router.stop", "router.migrate_legacy"}) {
    fake_->script(method, {answer_result(status)});
  }
  auto client = start();
  // These enum values must cover the method names scripted above, since each entry there holds one
  // answer for one call.
  for (const Method method :
       {Method::kRouterStatus, Method::kRouterStart, Method::kRouterStop, Method::kRouterMigrateLegacy}) {
    auto decoded = typed<contract::RouterStatus>(client, method);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->state, "desktop_owned");
    EXPECT_EQ(decoded->pid, 42u);
  }
}

// One answer is null and the other is an object that does not make a RouterHealth. Both must give
// the same general error.
TEST_F(TypedCallTest, UndecodableResultIsAnInvalidResponseWithoutRestart) {
  fake_->script("router.status", {answer_result(nullptr)});
  fake_->script("router.health", {answer_result(Json::object({{"status", "ok"}}))});
  auto client = start();
  // Both calls finish and their errors are copied into the list before the loop body first runs.
  for (const auto& failure : {typed<contract::RouterStatus>(client, Method::kRouterStatus).error(),
                              typed<contract::RouterHealth>(client, Method::kRouterHealth).error()}) {
    EXPECT_EQ(failure, contract::new_command_error("INVALID_RESPONSE", "manager returned an invalid result"));
  }
  // A result that does not decode is the call's failure, not the manager's, so the first launch
  // has to serve both calls.
  EXPECT_EQ(fake_->launches(), 1);
}

TEST_F(TypedCallTest, ManagerErrorsPassUnchanged) {
  fake_->script("router.start", {answer_error("ROUTER_DEGRADED", "router is degraded")});
  auto client = start();
  auto started = typed<contract::RouterStatus>(client, Method::kRouterStart, Json::object({{"owner", "desktop"}}));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), contract::new_command_error("ROUTER_DEGRADED", "router is degraded"));
}

TEST_F(TypedCallTest, FailedClientAnswersItsFailureWithoutActivity) {
  auto client = failed_manager_client(contract::new_command_error("SIDECAR_MISSING", "missing"));
  auto version = typed<contract::RouterVersion>(client, Method::kRouterVersion);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().code, "SIDECAR_MISSING");
  // The stage is not given where the error is made, so it has to be filled in from the error code
  // on the way.
  EXPECT_EQ(version.error().stage, "sidecar_resolution");
  EXPECT_EQ(manager_call_activity(client), (ActivityCounts{0, 0}));
}

TEST(DecodeOccupantInspection, KeepsTheGenerationAndHidesTheRulesMessage) {
  // A small rule for the test: an object with a pid passes, and anything else is refused with a
  // text that must not reach the caller.
  const auto validate = [](const Json& value) -> std::expected<std::string, std::string> {
    if (value.is_object() && value.contains("pid")) return std::string("inspected");
    return std::unexpected(std::string("pid must be positive"));
  };
  auto accepted = decode_occupant_inspection(ManagerReply{Json::object({{"pid", 7}}), 3}, validate);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->first, "inspected");
  // The 3 comes from the reply, not from the validator, which sees only the JSON value.
  EXPECT_EQ(accepted->second, 3u);
  auto refused = decode_occupant_inspection(ManagerReply{Json::object(), 3}, validate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), invalid_result_response_error());
  // A reply that is already an error has no value to validate, so its own error must come back.
  auto failed = decode_occupant_inspection(std::unexpected(contract::manager_failed_error()), validate);
  EXPECT_EQ(failed.error(), contract::manager_failed_error());
}

using TempFolder = contract::testing::TempDir;

TEST(InProcessManager, HandshakeAndInfoMatchThisBuild) {
  // Declared first, so the folder is removed only after the runtime and the client that use it are
  // gone.
  TempFolder folder;
  ::setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
  const manager::RelaySettings relay{"https://relay.vornelith.invalid", "-----BEGIN CERTIFICATE-----\r\n"};
  auto setup = manager::init_embedded_manager("6f1c2b1e-0d4f-4c55-9a43-2f3a3bd1b9a7", {"inst-1", 0},
                                              folder.path() / "data", relay);
  ASSERT_TRUE(setup) << setup.error().message;
  AsyncRuntime runtime(2);
  {
    // The inner block ends the client before the runtime it was started on.
    auto client = spawn_manager_client(runtime, in_process_manager_launcher(manager::make_manager_launcher(*setup)));
    auto promise = std::make_shared<std::promise<std::expected<contract::ManagerInfo, contract::CommandError>>>();
    call_manager_info(client, Json::object(), [promise](auto outcome) { promise->set_value(std::move(outcome)); });
    // The future may be taken after the call has begun, because a value set earlier waits in the
    // promise's shared state.
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto info = future.get();
    ASSERT_TRUE(info) << info.error().message;
    // Manager and test are linked into one program, so the identity that comes back through the
    // handshake must equal the local one.
    EXPECT_EQ(*info, contract::build_identity());
    EXPECT_EQ(client.manager_generation(), 0u);
  }
}

}  // namespace
}  // namespace lorq::desktop::testing
