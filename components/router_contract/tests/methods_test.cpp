/*
 * Pins the wire names of the router methods and the shapes a request envelope may take. Method
 * names are checked in both directions, from enum value to text and back through decode_method.
 * The envelope tests then feed whole JSON texts to decode_request, which accepts an object or an
 * array, and look at the id, method and optional params that come out.
 */
#include <lorq/contract/methods.hpp>

#include <gtest/gtest.h>

#include <lorq/test_support/json_text.hpp>

namespace lorq::contract {
namespace {

using lorq::contract::testing::parse;

// The list position is the enum's numeric value, so inserting or moving a method in the enum fails
// here unless this list changes in the same way.
TEST(Method, NamesInTableOrder) {
  const std::vector<std::string_view> expected = {"manager.info",
                                                  "diagnostics.collect",
                                                  "router.status",
                                                  "router.start",
                                                  "router.migrate_legacy",
                                                  "router.stop",
                                                  "router.health",
                                                  "router.version",
                                                  "router.logs",
                                                  "router.inspect_occupant",
                                                  "router.force_terminate_occupant",
                                                  "agent.detect",
                                                  "agent.models",
                                                  "agent.render",
                                                  "agent.preview",
                                                  "agent.write",
                                                  "agent.cleanup.preview",
                                                  "agent.cleanup.write",
                                                  "apikey.usage",
                                                  "agent.recovery.keep"};
  // This must stop the test on a mismatch, because the loop below casts list indexes to Method and
  // is meaningful only if both sides have the same size.
  ASSERT_EQ(expected.size(), kMethodCount);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto method = static_cast<Method>(i);
    EXPECT_EQ(method_name(method), expected[i]);
    // Decoding the same text must give back the enum value it came from, which also shows that no
    // two methods share a name.
    auto decoded = decode_method(Json(std::string(expected[i])));
    ASSERT_TRUE(decoded.has_value()) << expected[i];
    EXPECT_EQ(*decoded, method);
  }
}

// A method may be written as a plain string or as an object whose one member has the method's name
// and the value null. Matching is exact: case, surrounding spaces and a missing last letter all
// cause a refusal, and so does the bare number 2.
TEST(Method, DecodesOnlyExactNamesAndTheSingleNullMemberObject) {
  struct Case {
    const char* json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"("router.status")", true},
      {R"("Router.Status")", false},
      {R"(" router.status")", false},
      {R"("router.status ")", false},
      {R"("")", false},
      {R"({"router.status":null})", true},
      {R"({"router.status":{}})", false},
      {R"({"router.status":null,"router.stop":null})", false},
      {R"({})", false},
      {R"({"router.statu":null})", false},
      {R"(2)", false},
      {R"(null)", false},
      {R"(["router.status"])", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_method(parse(c.json));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.json;
    // The accepted cases all spell router.status, so one expected value serves the whole table.
    if (decoded) {
      EXPECT_EQ(*decoded, Method::kRouterStatus) << c.json;
    }
  }
}

// The object form takes its members in any order and ignores unknown ones, but id must be a string
// (an empty one will do) and method must be a known name. The array form is positional: id,
// method, then optional params, so two or three elements pass while one or four are refused.
TEST(Request, EnvelopeTable) {
  struct Case {
    const char* json;
    bool accepted;
    // Says whether params should be present after decoding. A null params counts as absent in both
    // forms, while an empty object counts as present. Refused cases leave this at its default,
    // since it is not read for them.
    bool has_params = false;
  };
  const std::vector<Case> cases = {
      {R"({"id":"a","method":"router.status"})", true, false},
      {R"({"id":"a","method":"router.status","params":null})", true, false},
      {R"({"id":"a","method":"router.status","params":{}})", true, true},
      {R"({"params":[1],"method":"router.status","id":"a"})", true, true},
      {R"({"id":"a","method":"router.status","extra":{"deep":[1,2]},"x":null})", true, false},
      {R"({"id":"","method":"manager.info"})", true, false},
      {R"({"id":5,"method":"router.status"})", false},
      {R"({"id":null,"method":"router.status"})", false},
      {R"({"id":true,"method":"router.status"})", false},
      {R"({"id":["a"],"method":"router.status"})", false},
      {R"({"id":{},"method":"router.status"})", false},
      {R"({"method":"router.status"})", false},
      {R"({"id":"a"})", false},
      {R"({"id":"a","method":"router.nope"})", false},
      {R"({"id":"a","method":{"router.status":null}})", true, false},
      {R"(["a","router.status"])", true, false},
      {R"(["a","router.status",{"owner":"cli"}])", true, true},
      {R"(["a","router.status",null])", true, false},
      {R"(["a"])", false},
      {R"(["a","router.status",{},1])", false},
      {R"("router.status")", false},
      {R"(7)", false},
      {R"(true)", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(parse(c.json));
    ASSERT_EQ(decoded.has_value(), c.accepted) << c.json;
    if (decoded) {
      EXPECT_EQ(decoded->params.has_value(), c.has_params) << c.json;
    }
  }
}

// The envelope decoder does not judge params: the limit 2.5 passes through here as it was written,
// although the router.logs params decoder takes only whole numbers.
TEST(Request, KeepsIdAndParamsUnchanged) {
  auto decoded = decode_request(parse(R"({"id":"desktop-7","method":"router.logs","params":{"limit":2.5}})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->id, "desktop-7");
  EXPECT_EQ(decoded->method, Method::kRouterLogs);
  EXPECT_EQ(to_compact(*decoded->params), R"({"limit":2.5})");
}

}  // namespace
}  // namespace lorq::contract
