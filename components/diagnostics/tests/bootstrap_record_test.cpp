// The manager's diagnostic output read into the failure store: line splitting across
// chunks, the record's checks, and the standard-error line of each recorded failure.
#include <lorq/diagnostics/bootstrap_record.hpp>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lorq::diagnostics {
namespace {

using contract::ManagerDiagnostics;
using contract::ManagerFailure;

// Pastes stage and code between the quotes with no JSON escaping, so callers must pass text free
// of quotes, backslashes and control characters. The line feed is left to the caller, since some
// cases hold it back or send it alone.
std::string bootstrap_line(std::string_view stage, std::string_view code) {
  return R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":")" + std::string(stage) + R"(","code":")" +
         std::string(code) + "\"}";
}

// answers runs parallel to chunks, while recorded lists the failures expected after the last
// chunk, in order and with the code as stored, which can differ from the code sent: lower goes in
// and MANAGER_FAILED is kept.
struct IngestCase {
  std::string name;
  std::vector<std::string> chunks;
  std::vector<bool> answers;  // one per chunk
  std::vector<ManagerFailure> recorded;
};

void PrintTo(const IngestCase& c, std::ostream* out) { *out << c.name; }

std::vector<IngestCase> ingest_cases() {
  const std::string exact = bootstrap_line("spawn", "EXACT");
  // Trailing spaces are legal JSON whitespace, so padding changes the length and not the record.
  // exact is 86 bytes long, which makes 4010 spaces here; one more space gives the first length
  // that is dropped.
  const std::string padded_4096 = exact + std::string(4096 - exact.size(), ' ');
  const std::string padded_4097 = padded_4096 + " ";
  const std::string split = bootstrap_line("handshake", "B");
  // An answer is true when that chunk completes an accepted record. A line that is too long stays
  // dropped up to its line feed: in the last row 3000 bytes, then 1097, then the feed each answer
  // false, and the next line is read afresh.
  return {
      {"one_line", {bootstrap_line("spawn", "A") + "\n"}, {true}, {{"spawn", "A"}}},
      {"split_over_chunks", {split.substr(0, 10), split.substr(10), "\n"}, {false, false, true}, {{"handshake", "B"}}},
      {"carriage_return_before_the_line_feed", {bootstrap_line("spawn", "C") + "\r\n"}, {true}, {{"spawn", "C"}}},
      {"two_records_in_one_chunk",
       {bootstrap_line("spawn", "D1") + "\n" + bootstrap_line("watchdog_timeout", "D2") + "\n"},
       {true},
       {{"spawn", "D1"}, {"watchdog_timeout", "D2"}}},
      {"array_form",
       {R"([1,"manager_bootstrap_failure","protocol_parse","E"])"
        "\n"},
       {true},
       {{"protocol_parse", "E"}}},
      {"code_normalized", {bootstrap_line("spawn", "lower") + "\n"}, {true}, {{"spawn", "MANAGER_FAILED"}}},
      {"no_line_feed_yet", {bootstrap_line("spawn", "WAIT")}, {false}, {}},
      {"unknown_stage", {bootstrap_line("startup", "X") + "\n"}, {false}, {}},
      {"stage_in_capitals", {bootstrap_line("Spawn", "X") + "\n"}, {false}, {}},
      {"schema_version_2",
       {R"({"schema_version":2,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X"})"
        "\n"},
       {false},
       {}},
      {"other_kind",
       {R"({"schema_version":1,"kind":"other","stage":"spawn","code":"X"})"
        "\n"},
       {false},
       {}},
      {"extra_key",
       {R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn","code":"X","more":1})"
        "\n"},
       {false},
       {}},
      {"missing_code",
       {R"({"schema_version":1,"kind":"manager_bootstrap_failure","stage":"spawn"})"
        "\n"},
       {false},
       {}},
      {"text_after_the_record", {bootstrap_line("spawn", "X") + " {}\n"}, {false}, {}},
      {"ordinary_log_text_then_a_record",
       {"listening on 127.0.0.1:19099\n\n" + bootstrap_line("spawn", "AFTER_TEXT") + "\n"},
       {true},
       {{"spawn", "AFTER_TEXT"}}},
      {"line_of_exactly_4096_bytes", {padded_4096 + "\n"}, {true}, {{"spawn", "EXACT"}}},
      {"line_of_4097_bytes_dropped_and_the_next_read",
       {padded_4097 + "\n" + bootstrap_line("spawn", "NEXT") + "\n"},
       {true},
       {{"spawn", "NEXT"}}},
      {"long_line_dropped_across_chunks",
       {padded_4097.substr(0, 3000), padded_4097.substr(3000), "\n", bootstrap_line("spawn", "AFTER") + "\n"},
       {false, false, false, true},
       {{"spawn", "AFTER"}}},
  };
}

class ManagerOutputIngestion : public ::testing::TestWithParam<IngestCase> {};

TEST_P(ManagerOutputIngestion, RecordsOnlyTheRecordsActedUpon) {
  const IngestCase& c = GetParam();
  std::vector<std::string> lines;
  // The view is copied into a string at once, so the comparison at the end does not rest on the
  // argument staying valid. The same store takes each chunk of the row, which lets a later call
  // finish a line begun earlier.
  ManagerDiagnostics store([&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(c.chunks.size(), c.answers.size());
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(ingest_manager_output(store, c.chunks[i]), c.answers[i]) << "chunk " << i;
  }
  EXPECT_EQ(store.recent_failures(), c.recorded);
  std::vector<std::string> expected_lines;
  for (const ManagerFailure& failure : c.recorded) {
    // Built from the stored failure, so a normalized code must show normalized here too, and a row
    // that records nothing must print nothing.
    expected_lines.push_back("VornelithRouter manager: stage=" + failure.stage + " code=" + failure.code + "\n");
  }
  EXPECT_EQ(lines, expected_lines);
}

INSTANTIATE_TEST_SUITE_P(Table, ManagerOutputIngestion, ::testing::ValuesIn(ingest_cases()),
                         [](const ::testing::TestParamInfo<IngestCase>& info) { return info.param.name; });

TEST(BootstrapRecordReading, ErrorsNameTheRecord) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The column is where reading stopped: 6 is the closing quote of the text, 11 and 19 are the
  // closing brackets of the arrays with three and five elements.
  const std::vector<Case> cases = {
      {R"("text")", "invalid type: string \"text\", expected struct BootstrapRecord at line 1 column 6"},
      {R"([1,"k","s"])", "invalid length 3, expected struct BootstrapRecord with 4 elements at line 1 column 11"},
      {R"([1,"k","s","c","x"])",
       "invalid length 5, expected struct BootstrapRecord with 4 elements at line 1 column 19"},
  };
  for (const Case& c : cases) {
    auto read = parse_bootstrap_record(c.line);
    ASSERT_FALSE(read) << c.line;
    EXPECT_EQ(read.error().message, c.message) << c.line;
  }
  // Reading checks shape and not meaning: version 7 and kind k pass here, though
  // ingest_manager_output turns down version 2 and another kind. Key order is free, and the
  // whitespace around the object is skipped.
  auto read = parse_bootstrap_record(" \t{\"code\":\"c\",\"stage\":\"s\",\"kind\":\"k\",\"schema_version\":7}\r");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (BootstrapRecord{7, "k", "s", "c"}));
}

}  // namespace
}  // namespace lorq::diagnostics
