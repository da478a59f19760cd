// The strict value and canonical ops of `lorq-dev agent`.
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

#include <gtest/gtest.h>

#include "agent_driver.hpp"

namespace {

using lorq::contract::Json;
using lorq_dev_test::agent_request;
using lorq_dev_test::run_agent_driver;

// Builds the smallest argument object the text ops take, a lone "text" member, so a test can add
// one more member to it and know that member alone caused a refusal.
Json text_args(std::string text) {
  Json args = Json::object();
  args["text"] = std::move(text);
  return args;
}

Json finding(std::string path, std::string rule) {
  Json error = Json::object();
  error["path"] = std::move(path);
  error["rule"] = std::move(rule);
  return error;
}

// Joins count zeros with commas: 3 gives [0,0,0] and 0 gives []. The decode cases use it to sit
// exactly on the array limit (1024 elements) and one past it (1025).
std::string number_array(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out.append(i == 0 ? "0" : ",0");
  out.push_back(']');
  return out;
}

TEST(AgentModelOps, DecodeReportsFindingsAndValues) {
  struct Case {
    std::string text;
    Json expected;  // a result, or {path, rule}
    bool decodes;
  };
  // Error paths are JSON Pointers, so the key a/b shows up as a~1b: a bare slash would read as one
  // more level. Rows are also addressed by position further down (2 and 3), so new rows belong at
  // the end unless those indexes move too.
  const std::vector<Case> cases = {
      {"[1,]", finding("", "json"), false},
      {R"({"x":{"a/b":1,"a/b":2}})", finding("/x/a~1b", "duplicate_key"), false},
      {std::string(1000000, '['), finding("", "depth"), false},
      {number_array(1024), Json(), true},
      {number_array(1025), finding("", "array_size"), false},
      {R"({"a":[true,"x",null,2]})", *lorq::contract::read_json(R"({"a":[true,"x",null,2]})"), true},
  };
  // All cases go through a single driver run and answers are paired with cases by index, so a
  // refused text must still produce its own answer and leave the later ones in step.
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(agent_request("decode", text_args(c.text)));
  auto run = run_agent_driver(lines);
  EXPECT_EQ(run.exit_code, 0);
  // This has to stop the test on a mismatch, because the loop below indexes answers by case
  // number.
  ASSERT_EQ(run.answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& answer = run.answers[i];
    if (cases[i].decodes) {
      ASSERT_TRUE(answer.contains("result")) << answer.dump();
      // A null expected value in a decoding row means the result is not compared here; the
      // 1024-element row uses this and has its size checked instead.
      if (!cases[i].expected.is_null()) {
        EXPECT_EQ(answer["result"], cases[i].expected);
      }
      if (i == 3) {
        EXPECT_EQ(answer["result"].size(), 1024U);
      }
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << i;
    EXPECT_EQ(answer["error"]["rule"], cases[i].expected["rule"]) << i;
    // The row of a million opening brackets. rfind with start position 0 returns 0 only if the
    // path begins with "/0", so it acts as a prefix test.
    if (i == 2) {
      // The path runs down the first levels; only its shape matters here.
      EXPECT_EQ(answer["error"]["path"].get<std::string>().rfind("/0", 0), 0U);
    } else {
      EXPECT_EQ(answer["error"]["path"], cases[i].expected["path"]) << i;
    }
  }
}

TEST(AgentModelOps, CanonicalWritesTheNumberRow) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1.0", "1"},  {"1E21", "1e+21"}, {"0.0000001", "1e-7"},
      {"-0.0", "0"}, {"1e-400", "0"},   {R"({"b":[1.50,"\u00e9"],"a":null})", R"({"a":null,"b":[1.5,"é"]})"}};
  std::vector<std::string> lines;
  for (const auto& [text, canonical] : rows) lines.push_back(agent_request("canonical", text_args(text)));
  // 1e400 exceeds the double range and is refused, unlike the tiny 1e-400 above. It is sent after
  // the table, which is why the answer count is rows.size() + 1 and the checks on it use back().
  lines.push_back(agent_request("canonical", text_args("1e400")));
  auto run = run_agent_driver(lines);
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(run.answers[i]["result"], rows[i].second) << rows[i].first;
  EXPECT_EQ(run.answers.back()["error"]["rule"], "number");
  EXPECT_EQ(run.answers.back()["error"]["path"], "");
}

TEST(AgentModelOps, RefusesUnknownAndMissingArgs) {
  Json extra = text_args("1");
  extra["depth"] = 2;
  // Two refusals come before a valid request: an unknown "depth" member, then a missing "text".
  // The last answer being true shows that the run carries on after refusals, and the exit code
  // stays 0.
  auto run = run_agent_driver({agent_request("decode", extra), agent_request("canonical", Json::object()),
                               agent_request("decode", text_args("true"))});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 3U);
  EXPECT_EQ(run.answers[0]["error"]["code"], "INVALID_ARGS");
  EXPECT_EQ(run.answers[1]["error"]["code"], "INVALID_ARGS");
  EXPECT_EQ(run.answers[2]["result"], true);
}

}  // namespace
