#include <lorq/contract/manager_diagnostics.hpp>

#include <gtest/gtest.h>

namespace lorq::contract {
namespace {

// A store whose standard-error lines are collected.
class ManagerDiagnosticsStore : public ::testing::Test {
 protected:
  std::vector<std::string> lines_;
  ManagerDiagnostics store_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

std::string record_line(std::string_view stage, std::string_view code) {
  return R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":")" + std::string(stage) + R"(","code":")" +
         std::string(code) + "\"}";
}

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
    EXPECT_EQ(is_known_manager_stage(in), std::string_view(in) == out) << in;
  }
}

TEST(ManagerDiagnosticsNames, CodeNormalizationTable) {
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
  for (int i = 1; i <= 9; ++i) record_manager_diagnostic(store_, "spawn", "CODE_" + std::to_string(i));
  auto recent = store_.recent_failures();
  ASSERT_EQ(recent.size(), 8U);
  EXPECT_EQ(recent.front().code, "CODE_2");
  EXPECT_EQ(recent.back().code, "CODE_9");
  EXPECT_EQ(last_manager_diagnostic(store_)->code, "CODE_9");
  EXPECT_EQ(lines_.size(), 9U);
}

TEST_F(ManagerDiagnosticsStore, OutputIngestionTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<bool> answers;  // one per chunk
    std::vector<ManagerFailure> recorded;
  };
  const std::string exact = record_line("spawn", "EXACT");
  const std::string padded_4096 = exact + std::string(4096 - exact.size(), ' ');
  const std::string padded_4097 = padded_4096 + " ";
  const std::vector<Case> cases = {
      {"one line", {record_line("spawn", "A") + "\n"}, {true}, {{"spawn", "A"}}},
      {"split over chunks",
       {record_line("handshake", "B").substr(0, 10), record_line("handshake", "B").substr(10), "\n"},
       {false, false, true},
       {{"handshake", "B"}}},
      {"carriage return before the line feed", {record_line("spawn", "C") + "\r\n"}, {true}, {{"spawn", "C"}}},
      {"two records in one chunk",
       {record_line("spawn", "D1") + "\n" + record_line("watchdog_timeout", "D2") + "\n"},
       {true},
       {{"spawn", "D1"}, {"watchdog_timeout", "D2"}}},
      {"array form",
       {R"([1,"manager_bootstrap_failure","protocol_parse","E"])"
        "\n"},
       {true},
       {{"protocol_parse", "E"}}},
      {"code normalized", {record_line("spawn", "lower") + "\n"}, {true}, {{"spawn", "MANAGER_FAILED"}}},
      {"line of exactly 4096 bytes", {padded_4096 + "\n"}, {true}, {{"spawn", "EXACT"}}},
      {"line of 4097 bytes is dropped, the next one read",
       {padded_4097 + "\n" + record_line("spawn", "NEXT") + "\n"},
       {true},
       {{"spawn", "NEXT"}}},
      {"long line dropped across chunks",
       {padded_4097.substr(0, 3000), padded_4097.substr(3000), "\n", record_line("spawn", "AFTER") + "\n"},
       {false, false, false, true},
       {{"spawn", "AFTER"}}},
      {"no line feed yet", {record_line("spawn", "WAIT")}, {false}, {}},
      {"schema version 2",
       {R"({"schema_version":2,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X"})"
        "\n"},
       {false},
       {}},
      {"other kind",
       {R"({"schema_version":1,"kind":"other","stage":"spawn","code":"X"})"
        "\n"},
       {false},
       {}},
      {"unknown stage", {record_line("startup", "X") + "\n"}, {false}, {}},
      {"extra key",
       {R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X","more":1})"
        "\n"},
       {false},
       {}},
      {"missing code",
       {R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn"})"
        "\n"},
       {false},
       {}},
      {"ordinary log text", {"listening on 127.0.0.1:19099\n\n"}, {false}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    ManagerDiagnostics store([&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_EQ(c.chunks.size(), c.answers.size()) << c.name;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(ingest_manager_output(store, c.chunks[i]), c.answers[i]) << c.name << " chunk " << i;
    }
    EXPECT_EQ(store.recent_failures(), c.recorded) << c.name;
    EXPECT_EQ(lines.size(), c.recorded.size()) << c.name;
  }
}

TEST(BootstrapRecord, StrictReadingTable) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"schema_version":1,"kind":"k","stage":"s","code":"c"})", nullptr},
      {" \t{\"code\":\"c\",\"stage\":\"s\",\"kind\":\"k\",\"schema_version\":7}\r\n", nullptr},
      {R"([1,"k","s","c"])", nullptr},
      {R"({"schema_version":1,"kind":"k","stage":"s"})", "missing field `code` at line 1 column 43"},
      {R"({"schema_version":1,"kind":"k","stage":"s","code":"c","x":0})",
       "unknown field `x`, expected one of `schema_version`, `kind`, `stage`, `code` at line 1 column 57"},
      {R"({"schema_version":1,"kind":"k","kind":"k","stage":"s","code":"c"})",
       "duplicate field `kind` at line 1 column 37"},
      {R"({"schema_version":-1,"kind":"k","stage":"s","code":"c"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1.5,"kind":"k","stage":"s","code":"c"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"schema_version":4294967296,"kind":"k","stage":"s","code":"c"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":1,"kind":5,"stage":"s","code":"c"})",
       "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"([1,"k","s"])", "invalid length 3, expected struct BootstrapRecord with 4 elements at line 1 column 11"},
      {R"("text")", "invalid type: string \"text\", expected struct BootstrapRecord at line 1 column 6"},
      {R"({"schema_version":1,"kind":"k","stage":"s","code":"c"} {})", "trailing characters at line 1 column 56"},
  };
  for (const Case& c : cases) {
    auto record = parse_bootstrap_record(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(record.has_value()) << c.text << ": " << record.error().message;
    } else {
      ASSERT_FALSE(record.has_value()) << c.text;
      EXPECT_EQ(record.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace lorq::contract
