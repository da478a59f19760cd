/*
 * Checks how the contract's result records (router status, manager info, diagnostics, manager
 * failure, health, version and logs) are read from JSON and written back. Fixture tables send JSON
 * text through `parse` into a decoder and look only at whether a record comes out; separate
 * assertions check what the record holds. The writing tests compare exact compact text, so member
 * order and left-out members count: `encode_result` is expected to give sorted keys, `encode_json`
 * the order of the record's fields. Records have an object form and a positional array form, and
 * the two differ in what may be left out.
 */
#include <lorq/contract/results.hpp>

#include <gtest/gtest.h>

#include <lorq/test_support/json_text.hpp>

namespace lorq::contract {
namespace {

using lorq::contract::testing::parse;

// `json` only borrows its text, which is fine for the string literals used here because they live
// as long as the program.
struct Fixture {
  const char* json;
  bool accepted;
};

// Each decoder returns a different record type, so the decoder is a template parameter and only
// `has_value()` is asked of its result. A row marked true therefore says nothing about the decoded
// fields.
template <class Decoder>
void check_fixtures(Decoder decoder, const std::vector<Fixture>& fixtures) {
  for (const auto& f : fixtures) {
    // A mismatch does not end the loop, so one run reports every wrong row. The JSON is added to
    // the message because all rows fail at this same line.
    EXPECT_EQ(decoder(parse(f.json)).has_value(), f.accepted) << f.json;
  }
}

TEST(RouterStatusDecoder, Fixtures) {
  // `pid` has the range of an unsigned 32-bit integer: 4294967295 passes, 4294967296 and -1 do
  // not, and 12.0 is refused although its value is whole. A null `pid` counts as absent, but
  // `state` must be a string. The object form needs only `state`, while the array form needs its
  // first six places, null where unset, and may add two more: lengths 6, 7 and 8 pass, 1, 5 and 9
  // fail.
  check_fixtures(deserialize_router_status_value,
                 {
                     {R"({"state":"absent"})", true},
                     {R"({"state":"absent","future_field":{"x":1}})", true},
                     {R"({"state":"absent","pid":0})", true},
                     {R"({"state":"absent","pid":4294967295})", true},
                     {R"({"state":"absent","pid":null})", true},
                     {R"({"state":"absent","pid":-1})", false},
                     {R"({"state":"absent","pid":4294967296})", false},
                     {R"({"state":"absent","pid":12.0})", false},
                     {R"({"state":"absent","pid":"12"})", false},
                     {R"({"state":null})", false},
                     {R"({})", false},
                     {R"({"state":3})", false},
                     {R"({"state":"start_failed","recent_logs":[]})", true},
                     {R"({"state":"start_failed","recent_logs":["a",1]})", false},
                     {R"({"state":"x","manager_stage":"handshake","manager_code":"SIDECAR_INVALID"})", true},
                     {R"(["absent",null,null,null,null,null])", true},
                     {R"(["absent",null,null,null,null,null,"spawn"])", true},
                     {R"(["absent",null,null,null,null,null,null,null])", true},
                     {R"(["absent"])", false},
                     {R"(["absent",null,null,null,null])", false},
                     {R"(["absent",null,null,null,null,null,null,null,null])", false},
                     {R"("absent")", false},
                     {R"(null)", false},
                     {R"(true)", false},
                     {R"(5)", false},
                 });
}

TEST(RouterStatusDecoder, OnlyStateSetLeavesEverythingAbsent) {
  auto status = deserialize_router_status_value(parse(R"({"state":"absent"})"));
  // Stops the test here on a refusal, since the next line dereferences the result.
  ASSERT_TRUE(status.has_value());
  // Compares the whole record: members not named in the initializer keep their defaults, so a
  // decoder that filled one in would fail.
  EXPECT_EQ(*status, RouterStatus{.state = "absent"});
}

TEST(RouterStatus, ManagerWireIsSortedAndWindowJsonIsDeclarationOrder) {
  // `recent_logs` is set but empty, and `pid` is not set at all. The expected texts keep the two
  // apart: the first is written as `[]`, the second does not appear.
  RouterStatus status{.state = "start_failed",
                      .owner = "desktop",
                      .last_error = "stage=log_open code=ROUTER_START_FAILED",
                      .recent_logs = std::vector<std::string>{}};
  auto wire = encode_result(status);
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(to_compact(*wire),
            R"({"last_error":"stage=log_open code=ROUTER_START_FAILED","owner":"desktop","recent_logs":[],)"
            R"("state":"start_failed"})");
  EXPECT_EQ(to_compact(encode_json(status)),
            R"({"state":"start_failed","owner":"desktop","last_error":"stage=log_open code=ROUTER_START_FAILED",)"
            R"("recent_logs":[]})");

  RouterStatus running{.state = "degraded",
                       .owner = "cli",
                       .listen_addr = "127.0.0.1:19099",
                       .pid = 42,
                       .last_error = "router health is degraded"};
  // Sorting compares whole key names, so `last_error` comes before `listen_addr` ("a" before "i")
  // and `state` ends up last.
  EXPECT_EQ(to_compact(*encode_result(running)),
            R"({"last_error":"router health is degraded","listen_addr":"127.0.0.1:19099","owner":"cli","pid":42,)"
            R"("state":"degraded"})");
  // Unset members are left out, not written as null.
  EXPECT_EQ(to_compact(*encode_result(RouterStatus{.state = "absent"})), R"({"state":"absent"})");

  // The window's copy may carry the manager stage and code.
  RouterStatus window{.state = "absent", .manager_stage = "handshake", .manager_code = "SIDECAR_INVALID"};
  EXPECT_EQ(to_compact(encode_json(window)),
            R"({"state":"absent","manager_stage":"handshake","manager_code":"SIDECAR_INVALID"})");

  // A round trip through the wire gives the same record, and a clone is equal.
  auto decoded = deserialize_router_status_value(*encode_result(running));
  ASSERT_TRUE(decoded.has_value());
  // The decoder gets the sorted object here, with `state` last, so it has to find members by name
  // and not by position.
  EXPECT_EQ(*decoded, running);
  EXPECT_EQ(clone_router_status(running), running);
}

TEST(ManagerInfoDecoder, Fixtures) {
  // Adjacent raw literals join into one JSON text.
  const char* good =
      R"({"build_date":"2026-01-02T03:04:05Z","commit":"abcdef1","deployment_id":"vornelith-production",)"
      R"("management_protocol_version":"4","target":"linux/amd64","version":"0.6.1"})";
  // All six members are required, and the protocol version must be the string "4"; the number 4 is
  // refused. Unknown members pass in the object form, but the array form takes exactly six
  // elements, so even a trailing null is refused. Array order is version, commit, build date,
  // target, deployment id, protocol version, not the sorted order of the object above.
  check_fixtures(deserialize_manager_info_value,
                 {
                     {good, true},
                     {R"({"version":"0.6.1","commit":"a","build_date":"b","target":"t","deployment_id":"d",)"
                      R"("management_protocol_version":4})",
                      false},
                     {R"({"version":"0.6.1","commit":"a","build_date":"b","target":"t","deployment_id":"d"})", false},
                     {R"({"version":"0.6.1","commit":"a","build_date":"b","target":"t","deployment_id":"d",)"
                      R"("management_protocol_version":"4","extra":true})",
                      true},
                     {R"(["0.6.1","a","b","t","d","4"])", true},
                     {R"(["0.6.1","a","b","t","d"])", false},
                     {R"(["0.6.1","a","b","t","d","4",null])", false},
                     {R"(null)", false},
                     {R"("0.6.1")", false},
                 });
}

// The target's names are the processor this file was compiled for, not a fixed one.
TEST(ManagerInfo, TargetIsTheCompiledProcessor) {
#if defined(__x86_64__)
  // Two spellings are needed for one processor: the target says "amd64" where the architecture
  // name and the platform triple say "x86_64".
  constexpr std::string_view target = "linux/amd64", arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view target = "linux/arm64", arch = "aarch64";
#else
  // The macro returns from the test, so the empty names below are never compared; they are there
  // so that the shared checks still compile.
  GTEST_SKIP() << "no expected names for this processor";
  constexpr std::string_view target{}, arch{};
#endif
  EXPECT_EQ(kTarget, target);
  EXPECT_EQ(kArch, arch);
  EXPECT_EQ(kOs, "linux");
  EXPECT_EQ(kPlatformTriple, std::string(arch) + "-unknown-linux-gnu");
  EXPECT_EQ(manager_build_info().target, target);
}

TEST(ManagerInfo, EncodesSortedBuildIdentity) {
  auto value = encode_result(manager_build_info());
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, member] : value->items()) keys.push_back(key);
  // Keys were collected in iteration order, so this checks both the order and the exact set; a
  // seventh member would fail. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"build_date", "commit", "deployment_id", "management_protocol_version",
                                            "target", "version"}));
  EXPECT_EQ((*value)["target"], kTarget);
  EXPECT_EQ((*value)["management_protocol_version"], "4");
  EXPECT_EQ(*deserialize_manager_info_value(*value), manager_build_info());
}

TEST(DiagnosticsDecoder, Fixtures) {
  // Only `summary` is required. A `manager_failure` that is neither null nor missing must itself
  // decode, as object or array, or the whole record is refused: one with only a stage fails.
  // Unlike the router status array, this one may stop early: one to three elements pass, none or
  // four fail.
  check_fixtures(diagnostics_from_value,
                 {
                     {R"({"summary":"s"})", true},
                     {R"({"summary":"s","router_state":"absent"})", true},
                     {R"({"summary":"s","manager_failure":null})", true},
                     {R"({"summary":"s","manager_failure":{"stage":"spawn","code":"MANAGER_FAILED"}})", true},
                     {R"({"summary":"s","manager_failure":["spawn","MANAGER_FAILED"]})", true},
                     {R"({"summary":"s","manager_failure":{"stage":"spawn"}})", false},
                     {R"({"summary":"s","manager_failure":"spawn"})", false},
                     {R"({"router_state":"absent"})", false},
                     {R"(["s"])", true},
                     {R"(["s","absent"])", true},
                     {R"(["s","absent",null])", true},
                     {R"(["s","absent",null,1])", false},
                     {R"([])", false},
                 });
  auto decoded = diagnostics_from_value(parse(R"({"summary":"s","manager_failure":null})"));
  ASSERT_TRUE(decoded.has_value());
  // The table shows only that null is accepted; this shows that it leaves the failure unset
  // instead of producing an empty one.
  EXPECT_FALSE(decoded->manager_failure.has_value());
}

TEST(ManagerFailureDecoder, Fixtures) {
  // Both members are required strings, but an empty one is valid, as `"code":""` shows. Key order
  // and unknown members do not matter in the object form.
  check_fixtures(deserialize_manager_failure_value, {
                                                        {R"({"stage":"spawn","code":"MANAGER_FAILED"})", true},
                                                        {R"({"code":"","stage":"handshake","later":1})", true},
                                                        {R"(["watchdog_timeout","TIMEOUT"])", true},
                                                        {R"({"stage":"spawn"})", false},
                                                        {R"({"stage":"spawn","code":7})", false},
                                                        {R"(["spawn"])", false},
                                                        {R"("spawn")", false},
                                                        {R"(null)", false},
                                                    });
  auto decoded = deserialize_manager_failure_value(parse(R"({"stage":"spawn","code":"MANAGER_FAILED"})"));
  ASSERT_TRUE(decoded.has_value());
  // Catches a stage and code stored the wrong way round, which the table would let through.
  EXPECT_EQ(*decoded, (ManagerFailure{.stage = "spawn", .code = "MANAGER_FAILED"}));
}

TEST(Diagnostics, WireAndWindowForms) {
  Diagnostics diagnostics{.summary = "manager version=0.6.1\n", .router_state = "absent"};
  // The summary holds a real newline; inside the raw literal, `\n` is the two-character JSON
  // escape expected for it.
  EXPECT_EQ(to_compact(*encode_result(diagnostics)),
            R"({"router_state":"absent","summary":"manager version=0.6.1\n"})");
  EXPECT_EQ(to_compact(encode_json(diagnostics)), R"({"summary":"manager version=0.6.1\n","router_state":"absent"})");
  diagnostics.manager_failure = ManagerFailure{.stage = "spawn", .code = "MANAGER_FAILED"};
  // Sorting reaches the nested record too: `code` precedes `stage` here, while `encode_json` below
  // puts `stage` first.
  EXPECT_EQ(to_compact(*encode_result(diagnostics)),
            R"({"manager_failure":{"code":"MANAGER_FAILED","stage":"spawn"},"router_state":"absent",)"
            R"("summary":"manager version=0.6.1\n"})");
  EXPECT_EQ(to_compact(encode_json(*diagnostics.manager_failure)), R"({"stage":"spawn","code":"MANAGER_FAILED"})");
}

TEST(HealthVersionLogsDecoders, Fixtures) {
  check_fixtures(deserialize_router_health_value, {
                                                      {R"({"status":"ok","checked_at":"2026-01-02T03:04:05Z"})", true},
                                                      {R"({"status":"ok"})", false},
                                                      {R"({"status":null,"checked_at":"x"})", false},
                                                      {R"(["ok","2026-01-02T03:04:05Z"])", true},
                                                      {R"(["ok"])", false},
                                                  });
  // An empty string counts as present, a missing member does not.
  check_fixtures(deserialize_router_version_value,
                 {
                     {R"({"version":"","deployment_id":"","management_protocol_version":""})", true},
                     {R"({"version":"0.6.1","deployment_id":"d"})", false},
                     {R"(["0.6.1","d","4"])", true},
                 });
  // In the array form the outer brackets are the record and the inner ones its `lines`, hence
  // `[["a"]]`. One element that is not a string refuses the whole record.
  check_fixtures(router_logs_from_value, {
                                             {R"({"lines":[]})", true},
                                             {R"({"lines":["a","b"]})", true},
                                             {R"({"lines":[null]})", false},
                                             {R"({})", false},
                                             {R"([["a"]])", true},
                                         });
  RouterHealth health{.status = "degraded", .checked_at = "2026-01-02T03:04:05Z"};
  EXPECT_EQ(to_compact(*encode_result(health)), R"({"checked_at":"2026-01-02T03:04:05Z","status":"degraded"})");
  EXPECT_EQ(to_compact(encode_json(health)), R"({"status":"degraded","checked_at":"2026-01-02T03:04:05Z"})");
  // The initializer is positional, so it depends on the field order version, deployment id,
  // protocol version.
  EXPECT_EQ(to_compact(*encode_result(RouterVersion{"0.6.1", "vornelith-production", "4"})),
            R"({"deployment_id":"vornelith-production","management_protocol_version":"4","version":"0.6.1"})");
}

TEST(EncodeResult, SortsAJsonAnswerAtEveryLevel) {
  // Keys are out of order at the top, in a nested object and in an object inside an array, so
  // sorting only the outer level would fail. The null member stays, unlike an unset field of a
  // record.
  auto value = encode_result(parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":null})"));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact(*value), R"({"a":null,"b":{"a":[{"x":2,"y":1}],"z":1}})");
}

}  // namespace
}  // namespace lorq::contract
