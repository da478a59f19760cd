/*
 * Checks how a manager failure's stage and code are normalized, stored and written out. The table
 * tests call the normalizers directly. The fixture tests push failures through
 * record_manager_diagnostic and then look at both outputs, the store's recent failures and the
 * lines handed to its callback. The recent list is bounded, but the callback still gets one line
 * per recorded failure.
 */
#include <lorq/contract/manager_diagnostics.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

// A store whose standard-error lines are collected.
class ManagerDiagnosticsStore : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  // The callback captures the fixture and appends to lines_, so lines_ must stay declared above
  // the store: it is then built before it and destroyed after it.
  ManagerDiagnostics store_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST(ManagerDiagnosticsNames, StageNormalizationTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"spawn", "spawn"},
      {"handshake", "handshake"},
      {"protocol_parse", "protocol_parse"},
      {"unexpected_exit", "unexpected_exit"},
      {"watchdog_timeout", "watchdog_timeout"},
      {"sidecar_resolution", "sidecar_resolution"},
      {"Spawn", "unexpected_exit"},
      {"startup", "unexpected_exit"},
      {"", "unexpected_exit"},
      {"spawn ", "unexpected_exit"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_manager_stage(in), out) << in;
    // A stage is known exactly when normalizing leaves it unchanged, so "unexpected_exit" is known
    // although it is also the fallback.
    EXPECT_EQ(is_known_manager_stage(in), std::string_view(in) == out) << in;
  }
}

TEST(ManagerDiagnosticsNames, CodeNormalizationTable) {
  // Sixty-four characters is the longest code kept; the case with one more "A" falls back to
  // MANAGER_FAILED. An empty code stays empty instead of falling back.
  const std::string longest(64, 'A');
  const std::pair<std::string, std::string> cases[] = {
      {"SIDECAR_INVALID", "SIDECAR_INVALID"},
      {"E2BIG_9", "E2BIG_9"},
      {"", ""},
      {longest, longest},
      {longest + "A", "MANAGER_FAILED"},
      {"manager_failed", "MANAGER_FAILED"},
      {"MANAGER-FAILED", "MANAGER_FAILED"},
      {"CODE ", "MANAGER_FAILED"},
      {"CÖDE", "MANAGER_FAILED"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_manager_code(in), out) << in;
}

TEST_F(ManagerDiagnosticsStore, RecordsNormalizedPairsAndWritesOneLineEach) {
  EXPECT_EQ(last_manager_diagnostic(store_), std::nullopt);
  record_manager_diagnostic(store_, "handshake", "SIDECAR_INVALID");
  record_manager_diagnostic(store_, "Spawn", "bad-code");
  EXPECT_EQ(last_manager_diagnostic(store_), (ManagerFailure{"unexpected_exit", "MANAGER_FAILED"}));
  EXPECT_EQ(lines_, (std::vector<std::string>{"VornelithRouter manager: stage=handshake code=SIDECAR_INVALID\n",
                                              "VornelithRouter manager: stage=unexpected_exit code=MANAGER_FAILED\n"}));
}

TEST_F(ManagerDiagnosticsStore, KeepsTheEightNewestFailures) {
  // Nine records against a limit of eight push out CODE_1, which leaves CODE_2 as the oldest at
  // the front and CODE_9 at the back.
  for (int i = 1; i <= 9; ++i) record_manager_diagnostic(store_, "spawn", "CODE_" + std::to_string(i));
  auto recent = store_.recent_failures();
  ASSERT_EQ(recent.size(), 8U);
  EXPECT_EQ(recent.front().code, "CODE_2");
  EXPECT_EQ(recent.back().code, "CODE_9");
  EXPECT_EQ(last_manager_diagnostic(store_)->code, "CODE_9");
  EXPECT_EQ(lines_.size(), 9U);
}

}  // namespace
}  // namespace lorq::contract
