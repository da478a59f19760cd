/*
 * Checks the parameter rules behind Agent requests: selections, single names, rebuild approvals,
 * write modes, the catalog token and the model config. Each refusal passes through one helper that
 * checks its code and its lack of details and hands back the message, so a table row states only
 * the text it expects. Rows with more than one fault pin the order in which the rules are applied.
 * The tests share no state.
 */
#include "agent_handlers/agent_params.hpp"

#include <gtest/gtest.h>

namespace lorq::manager {
namespace {

using agent::Agent;
using agent::WriteMode;
using contract::Json;

std::string refusal(const contract::ProtocolError& error) {
  EXPECT_EQ(error.code(), contract::ErrorCode::kInvalidParams);
  EXPECT_FALSE(error.details().has_value());
  return error.message();
}

TEST(AgentParams, SelectionTable) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Agent> selection;  // empty: refused with `message`
    std::string message;
  };
  // Names are judged from left to right. `gemini, claude, claude` is refused for its first name
  // before the repeat is met, while `claude, claude, gemini` is refused for the repeat. Names
  // match exactly, so a capital or a leading space makes one unsupported. An accepted selection
  // keeps the caller's order.
  const std::vector<Case> cases = {
      {{}, {}, "at least one Agent must be selected"},
      {{"claude", "Claude"}, {}, "unsupported Agent selection"},
      {{"codex", "codex"}, {}, "duplicate Agent selection"},
      {{"gemini", "claude", "claude"}, {}, "unsupported Agent selection"},
      {{"claude", "claude", "gemini"}, {}, "duplicate Agent selection"},
      {{" claude"}, {}, "unsupported Agent selection"},
      {{"opencode", "claude"}, {Agent::kOpencode, Agent::kClaude}, ""},
      {{"codex", "opencode", "claude"}, {Agent::kCodex, Agent::kOpencode, Agent::kClaude}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto selection = parse_agent_selection(c.names);
    if (c.selection.empty()) {
      // ASSERT rather than EXPECT, since error() may be read only from a refusal.
      ASSERT_FALSE(selection.has_value());
      EXPECT_EQ(refusal(selection.error()), c.message);
    } else {
      ASSERT_TRUE(selection.has_value());
      EXPECT_EQ(*selection, c.selection);
    }
  }
}

TEST(AgentParams, AgentNameApprovalsAndModes) {
  EXPECT_EQ(parse_agent_name("codex").value(), Agent::kCodex);
  EXPECT_EQ(refusal(parse_agent_name("Codex").error()), "unsupported Agent selection");
  EXPECT_EQ(refusal(parse_agent_name("").error()), "unsupported Agent selection");

  EXPECT_TRUE(parse_rebuild_approvals({}).value().empty());
  EXPECT_EQ(parse_rebuild_approvals({"codex"}).value(), std::vector<Agent>{Agent::kCodex});
  // A repeated approval and an unknown one share one message, unlike a selection, where the two
  // are told apart.
  EXPECT_EQ(refusal(parse_rebuild_approvals({"codex", "codex"}).error()), "invalid rebuild approval");
  EXPECT_EQ(refusal(parse_rebuild_approvals({"claude", "x"}).error()), "invalid rebuild approval");

  EXPECT_TRUE(parse_agent_modes({}).value().empty());
  auto modes = parse_agent_modes({{"claude", "rebuild"}, {"codex", "merge"}});
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->at(Agent::kClaude), WriteMode::kRebuild);
  EXPECT_EQ(modes->at(Agent::kCodex), WriteMode::kMerge);
  EXPECT_EQ(refusal(parse_agent_modes({{"claude", "Merge"}}).error()), "unsupported Agent mode");
  EXPECT_EQ(refusal(parse_agent_modes({{"gemini", "merge"}}).error()), "unsupported Agent mode");
}

TEST(AgentParams, ConfigParamsTable) {
  // An object whose compact text is exactly `size` bytes: {"a":"xxx..."}.
  auto object_of_size = [](std::size_t size) { return Json{{"a", std::string(size - 8, 'x')}}; };
  struct Case {
    std::string name;
    std::vector<std::string> agents;
    std::string token;
    Json config;
    std::string message;  // empty: passes
  };
  // The first row breaks three rules at once and answers for the selection. U+3000 in the blank
  // token shows that blank covers more than ASCII white space. `{"a":""}` takes 8 bytes, so the 2
  // MiB row holds 2,097,144 x characters and the refused row one more.
  const std::vector<Case> cases = {
      {"selection first", {}, "   ", Json(nullptr), "at least one Agent must be selected"},
      {"blank token", {"claude"}, " \t\u3000 ", Json::object(), "catalog_token is required"},
      {"padded token passes", {"claude"}, " abc ", Json::object(), ""},
      {"null config", {"claude"}, "t", Json(nullptr), "model_config must be a bounded JSON object"},
      {"array config", {"claude"}, "t", Json::array(), "model_config must be a bounded JSON object"},
      {"string config", {"claude"}, "t", Json("{}"), "model_config must be a bounded JSON object"},
      {"number config", {"claude"}, "t", Json(1), "model_config must be a bounded JSON object"},
      {"2 MiB passes", {"claude"}, "t", object_of_size(2'097'152), ""},
      {"2 MiB and a byte", {"claude"}, "t", object_of_size(2'097'153), "model_config must be a bounded JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_agent_config_params(c.agents, c.token, c.config);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(refusal(checked.error()), c.message);
    }
  }
}

TEST(AgentParams, ModelConfigTextIsCompactInByteOrder) {
  // Keys are sorted at both levels, "B" (0x42) before "z" (0x7A), while the array keeps its order.
  const Json config = contract::read_json(R"({"b": 1, "a": {"z": [1, 2], "B": null}})").value();
  EXPECT_EQ(model_config_text(config).value(), R"({"a":{"B":null,"z":[1,2]},"b":1})");
}

}  // namespace
}  // namespace lorq::manager
