#include <lorq/desktop/status_classification.hpp>

#include <gtest/gtest.h>

#include <lorq/contract/build_identity.hpp>

namespace lorq::desktop {
namespace {

using namespace std::chrono_literals;

const contract::Timestamp kNow = contract::from_unix_seconds(1'800'000'000);

contract::RouterStatus status_in(std::string state) {
  contract::RouterStatus status;
  status.state = std::move(state);
  return status;
}

contract::RouterHealth health_at(std::string text, std::chrono::milliseconds age) {
  return contract::RouterHealth{std::move(text), contract::format_rfc3339(kNow - age, 3)};
}

struct ClassCase {
  const char* name;
  std::optional<std::string> state;
  std::optional<contract::RouterHealth> health;
  std::optional<std::string> status_error;
  std::string expected;
};

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, FirstMatchingRowWins) {
  const ClassCase& c = GetParam();
  PollSnapshot snapshot;
  if (c.state) snapshot.status = status_in(*c.state);
  snapshot.health = c.health;
  if (c.status_error) snapshot.status_error = PollFailure{*c.status_error, std::nullopt};
  // A health failure never changes the class.
  snapshot.health_error = PollFailure{"MANAGER_FAILED", std::nullopt};
  EXPECT_EQ(classify_router_status(snapshot, std::nullopt, kNow).classification, c.expected);
}

const auto kFresh = health_at("ok", 30'000ms);
INSTANTIATE_TEST_SUITE_P(
    Table, Classification,
    ::testing::Values(
        ClassCase{"sidecar_missing", "desktop_owned", kFresh, "SIDECAR_MISSING", "sidecar_invalid"},
        ClassCase{"sidecar_invalid", std::nullopt, std::nullopt, "SIDECAR_INVALID", "sidecar_invalid"},
        ClassCase{"other_status_error", "desktop_owned", kFresh, "OPERATION_TIMEOUT", "control_plane_unread"},
        ClassCase{"no_status", std::nullopt, std::nullopt, std::nullopt, "not_started"},
        ClassCase{"absent", "absent", std::nullopt, std::nullopt, "not_started"},
        ClassCase{"stale", "stale", std::nullopt, std::nullopt, "router_state_stale"},
        ClassCase{"starting", "starting", std::nullopt, std::nullopt, "starting"},
        ClassCase{"stopping", "stopping", std::nullopt, std::nullopt, "stopping"},
        ClassCase{"degraded", "degraded", std::nullopt, std::nullopt, "degraded"},
        ClassCase{"start_failed", "start_failed", std::nullopt, std::nullopt, "start_failed"},
        ClassCase{"legacy_managed", "legacy_managed", std::nullopt, std::nullopt, "legacy_managed"},
        ClassCase{"unknown_occupant", "unknown_occupant", std::nullopt, std::nullopt, "occupied"},
        ClassCase{"owned_without_health", "desktop_owned", std::nullopt, std::nullopt, "health_stale"},
        ClassCase{"owned_health_30001", "desktop_owned", health_at("ok", 30'001ms), std::nullopt, "health_stale"},
        ClassCase{"owned_health_bad_time", "desktop_owned", contract::RouterHealth{"ok", "soon"}, std::nullopt,
                  "health_stale"},
        ClassCase{"external_stale", "external_compatible", health_at("ok", 31s), std::nullopt, "health_stale"},
        ClassCase{"owned_unhealthy", "desktop_owned", health_at("degraded", 1s), std::nullopt, "upstream_unhealthy"},
        ClassCase{"owned_ok_case", "desktop_owned", health_at("OK", 1s), std::nullopt, "upstream_unhealthy"},
        ClassCase{"external_ok", "external_compatible", kFresh, std::nullopt, "external"},
        ClassCase{"owned_ok_30000", "desktop_owned", kFresh, std::nullopt, "healthy"},
        ClassCase{"future_health", "desktop_owned", health_at("ok", -5s), std::nullopt, "healthy"},
        ClassCase{"unlisted_state", "running", std::nullopt, std::nullopt, "unknown"},
        ClassCase{"state_case_matters", "Absent", std::nullopt, std::nullopt, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassifyRouterStatus, EmptySnapshotCarriesBuildFieldsAndNothingElse) {
  auto out = classify_router_status(PollSnapshot{}, contract::ManagerFailure{"spawn", "MANAGER_FAILED"}, kNow);
  EXPECT_EQ(out.schema_version, 1u);
  EXPECT_EQ(out.captured_at, "2027-01-15T08:00:00Z");
  EXPECT_EQ(out.classification, "not_started");
  EXPECT_EQ(out.desktop, contract::kVersion);
  EXPECT_EQ(out.manager, contract::kVersion);
  EXPECT_EQ(out.management_protocol, "4");
  EXPECT_EQ(out.deployment_id, "vornelith-production");
  EXPECT_EQ(out.target, contract::kPlatformTriple);
  EXPECT_FALSE(out.router_state);
  EXPECT_FALSE(out.pid);
  EXPECT_TRUE(out.health_stale);
  // No poll failure: the manager diagnostic is not used.
  EXPECT_FALSE(out.manager_stage);
  EXPECT_FALSE(out.manager_code);
}

TEST(ClassifyRouterStatus, CopiesStatusHealthAndFailures) {
  PollSnapshot snapshot;
  auto status = status_in("desktop_owned");
  status.owner = "desktop";
  status.listen_addr = "127.0.0.1:19099";
  status.pid = 4242;
  snapshot.status = status;
  snapshot.health = health_at("ok", 2s);
  snapshot.health_stale = true;  // recomputed, not copied
  snapshot.health_error = PollFailure{"OPERATION_TIMEOUT", "watchdog_timeout"};
  auto out = classify_router_status(snapshot, contract::ManagerFailure{"watchdog_timeout", "OPERATION_TIMEOUT"}, kNow);
  EXPECT_EQ(out.router_state, "desktop_owned");
  EXPECT_EQ(out.owner, "desktop");
  EXPECT_EQ(out.listen_addr, "127.0.0.1:19099");
  EXPECT_EQ(out.pid, 4242u);
  EXPECT_EQ(out.health_status, "ok");
  EXPECT_EQ(out.health_checked_at, snapshot.health->checked_at);
  EXPECT_FALSE(out.health_stale);
  EXPECT_EQ(out.health_error_code, "OPERATION_TIMEOUT");
  EXPECT_FALSE(out.status_error_code);
  // A health failure lets the manager diagnostic in.
  EXPECT_EQ(out.manager_stage, "watchdog_timeout");
  EXPECT_EQ(out.manager_code, "OPERATION_TIMEOUT");
}

TEST(ClassifyRouterStatus, StatusFieldsWinOverTokensAndTokensOverDiagnostic) {
  PollSnapshot snapshot;
  auto status = status_in("start_failed");
  status.last_error = "boom stage=readiness code=ROUTER_START_FAILED";
  snapshot.status = status;
  snapshot.status_error = PollFailure{"MANAGER_FAILED", "unexpected_exit"};
  const contract::ManagerFailure diagnostic{"spawn", "SPAWN_FAILED"};

  auto from_tokens = classify_router_status(snapshot, diagnostic, kNow);
  EXPECT_EQ(from_tokens.manager_stage, "readiness");
  EXPECT_EQ(from_tokens.manager_code, "ROUTER_START_FAILED");
  EXPECT_EQ(from_tokens.status_error_code, "MANAGER_FAILED");
  EXPECT_EQ(from_tokens.status_error_stage, "unexpected_exit");

  snapshot.status->manager_stage = "process_exit";
  snapshot.status->manager_code = "X";
  auto from_status = classify_router_status(snapshot, diagnostic, kNow);
  EXPECT_EQ(from_status.manager_stage, "process_exit");
  EXPECT_EQ(from_status.manager_code, "X");

  snapshot.status->manager_stage.reset();
  snapshot.status->manager_code.reset();
  snapshot.status->last_error = "nothing useful";
  auto from_diagnostic = classify_router_status(snapshot, diagnostic, kNow);
  EXPECT_EQ(from_diagnostic.manager_stage, "spawn");
  EXPECT_EQ(from_diagnostic.manager_code, "SPAWN_FAILED");
}

TEST(ClassifyRouterStatus, TokensFromLastErrorAndRecentLogs) {
  PollSnapshot snapshot;
  auto status = status_in("start_failed");
  status.last_error = "start failed";
  status.recent_logs = std::vector<std::string>{"stage=process_launch code=ROUTER_START_FAILED",
                                                "os_error=+5\tlisten_refusal=address_in_use"};
  snapshot.status = status;
  auto out = classify_router_status(snapshot, std::nullopt, kNow);
  EXPECT_EQ(out.manager_stage, "process_launch");
  EXPECT_EQ(out.manager_code, "ROUTER_START_FAILED");
  EXPECT_EQ(out.os_error, 5u);
  EXPECT_EQ(out.listen_refusal, "address_in_use");
}

TEST(ClassifyRouterStatus, OnlyTheFirstMatchingTokenCounts) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
    std::optional<std::uint64_t> os_error;
    std::optional<std::string> stage;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"code=lower code=GOOD", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"code code= code=GOOD_1", "GOOD_1", std::nullopt, std::nullopt, std::nullopt},
      {"code=" + std::string(65, 'A'), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"code=" + std::string(64, 'A'), std::string(64, 'A'), std::nullopt, std::nullopt, std::nullopt},
      {"os_error=0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"os_error=-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"os_error=+", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"os_error=18446744073709551616", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"os_error=18446744073709551615", std::nullopt, 18446744073709551615ull, std::nullopt, std::nullopt},
      {"os_error=12x os_error=3", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"stage=spawn stage=readiness", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"xstage=readiness stage=log_open", std::nullopt, std::nullopt, "log_open", std::nullopt},
      {"listen_refusal=failed", std::nullopt, std::nullopt, std::nullopt, "failed"},
      {"listen_refusal=Failed", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      // U+3000 ideographic space and U+00A0 separate tokens too.
      {"x\u3000code=WIDE\u00A0os_error=9", "WIDE", 9, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PollSnapshot snapshot;
    auto status = status_in("start_failed");
    status.recent_logs = std::vector<std::string>{c.text};
    snapshot.status = status;
    auto out = classify_router_status(snapshot, std::nullopt, kNow);
    EXPECT_EQ(out.manager_code, c.code) << c.text;
    EXPECT_EQ(out.os_error, c.os_error) << c.text;
    EXPECT_EQ(out.manager_stage, c.stage) << c.text;
    EXPECT_EQ(out.listen_refusal, c.refusal) << c.text;
  }
}

TEST(ClassifyRouterStatus, LastErrorIsRedactedAndCutAtACharacterBoundary) {
  PollSnapshot snapshot;
  auto status = status_in("start_failed");
  // 509 ASCII bytes, then two-byte characters: byte 512 falls inside one.
  std::string long_text = std::string(509, 'a');
  for (int i = 0; i < 50; ++i) long_text += "\xC3\xA9";
  status.last_error = long_text;
  snapshot.status = status;
  auto out = classify_router_status(snapshot, std::nullopt, kNow);
  ASSERT_TRUE(out.last_error);
  EXPECT_EQ(*out.last_error, std::string(509, 'a') + "\xC3\xA9" + "[truncated]");

  snapshot.status->last_error = "short";
  EXPECT_EQ(classify_router_status(snapshot, std::nullopt, kNow).last_error, "short");
  snapshot.status->last_error = "";
  EXPECT_FALSE(classify_router_status(snapshot, std::nullopt, kNow).last_error);

  snapshot.status->last_error = "failed with Authorization: Bearer sk-abcdefghijklmnopqrstuvwx";
  auto redacted = classify_router_status(snapshot, std::nullopt, kNow).last_error;
  ASSERT_TRUE(redacted);
  EXPECT_EQ(redacted->find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << *redacted;
}

TEST(FindTokenValue, SplitsAtWhiteSpaceAndKeepsTextAfterTheFirstEquals) {
  EXPECT_EQ(find_token_value("a=1 key=x=y", "key"), "x=y");
  EXPECT_EQ(find_token_value("\r\nkey=v\v", "key"), "v");
  EXPECT_EQ(find_token_value("Key=v", "key"), std::nullopt);
  EXPECT_EQ(find_token_value("key= key=", "key"), std::nullopt);
  EXPECT_EQ(find_token_value("", "key"), std::nullopt);
}

}  // namespace
}  // namespace lorq::desktop
