// The trusted channel to the router of this very process, through `lorq-dev manager`: the
// embedded router's view is its own identity, so the requests with the key reach it (its
// harness relay refuses them, a router without a device identity).
#include <string>

#include <gtest/gtest.h>

#include "../harness_support.hpp"
#include "../test_support.hpp"

namespace lorq::manager {
namespace {

using testing::error_code;

TEST(TrustedRouterHarness, EmbeddedRouterIsTrusted) {
  testing::TempDir dir;
  testing::Listener probe;
  const std::string listen = "127.0.0.1:" + std::to_string(probe.port);
  probe.close();
  testing::Harness harness(dir.path(), listen);
  // The router is absent: the coordinator starts it, then verifies it on one connection.
  EXPECT_EQ(error_code(harness.call("agent.models", R"({"owner":"desktop","agents":["claude"],"api_key":"sk-x"})")),
            "MODEL_AUTH_FAILED");
  EXPECT_EQ(harness.call("router.status")["result"]["state"], "desktop_owned");
  EXPECT_EQ(error_code(harness.call("apikey.usage", R"({"owner":"cli","period":" today ","api_key":"sk-x"})")),
            "USAGE_AUTH_FAILED");
  EXPECT_EQ(error_code(harness.call("router.stop")), "");
}

}  // namespace
}  // namespace lorq::manager
