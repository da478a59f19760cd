/*
 * Sends window commands through the dispatcher by name and JSON arguments, and checks the command
 * table, the argument decoding and the refusals. A call goes through stages: the name is looked
 * up, the arguments are decoded in the table's order, the application state is fetched where the
 * command needs it, and then the body runs; the first stage that fails decides the answer. When
 * invoke_handler returns false the name was declined and no answer follows, while true promises an
 * answer that may come from another thread. Tests register the state themselves, so the order of
 * these stages can be seen.
 */
#include <lorq/desktop/command_dispatcher.hpp>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include <lorq/desktop/setup.hpp>

#include "desktop_fakes.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;

// The two values a command's callback gets: resolved is false for a refusal, and value then holds
// the error instead of the result.
struct Answer {
  bool resolved = false;
  Json value;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : context_(config()), dispatcher_(shell_, context_) {
    // Stand-in bodies for commands whose real bodies live elsewhere, so their argument
    // decode is reached.
    for (std::string_view name : {"app_logs", "autostart_set", "router_start", "agent_model_config_import"}) {
      dispatcher_.register_body(name, [this, name](CommandInputs& in) -> CommandAnswer {
        // The body may run on a runtime thread. Tests read this list after invoke() has received
        // the answer, which comes later than this write.
        bodies_run_.push_back(std::string(name));
        return Json(in.args);
      });
    }
  }

  static SetupConfig config() {
    SetupConfig config;
    config.runtime_threads = 2;
    return config;
  }

  // Kept out of the constructor so that a test can see what a command answers while the state is
  // absent.
  void register_state() { context_.state().register_state(state_); }

  // The answer, waiting for an async command's task; nothing when the name was declined.
  std::optional<Answer> invoke(std::string name, Json args) {
    // The callback holds a share of the promise, so an answer that arrives after the timeout below
    // still finds it alive.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    CommandCall call{std::move(name), std::move(args), [promise](bool resolved, Json value) {
                       promise->set_value(Answer{resolved, std::move(value)});
                     }};
    // A declined call will not be answered, so waiting on the future would run into the timeout.
    if (!dispatcher_.invoke_handler(call)) return std::nullopt;
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      // The failure is already recorded; an unresolved answer with a null value lets the test go
      // on to its own checks.
      return Answer{};
    }
    return future.get();
  }

  RecordingShell shell_;
  // The dispatcher is built from the shell and this context, so both must stay declared before it.
  DesktopContext context_;
  CommandDispatcher dispatcher_;
  std::shared_ptr<AppState> state_ = offline_app_state();
  std::vector<std::string> bodies_run_;
};

TEST(CommandTable, HoldsEachOfTheSixtySixNamesOnceWithThirteenSync) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& command : command_table()) {
    names.insert(command.name);
    if (command.runs == CommandRuns::kSync) ++sync;
  }
  // Both sizes are needed: a repeated name would leave the table at 66 entries but shrink the set.
  EXPECT_EQ(names.size(), 66u);
  EXPECT_EQ(command_table().size(), 66u);
  EXPECT_EQ(sync, 13);
  EXPECT_EQ(command_table().front().name, "app_logs");
  EXPECT_EQ(command_table().back().name, "workbench_rebuild");
}

TEST(CommandTable, EveryCommandHasItsBody) {
  RecordingShell shell;
  SetupConfig config;
  config.runtime_threads = 2;
  DesktopContext context(std::move(config));
  CommandDispatcher dispatcher(shell, context);
  // No state is registered, so the bodies that need it are refused before they run; the
  // others answer at once without a window.
  for (const auto& command : command_table()) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    // Commands with required arguments answer a decode error to the empty object, which is enough
    // here: what counts is that a body is found and an answer comes. A second answer would make
    // set_value throw.
    CommandCall call{std::string(command.name), Json::object(), [answered](bool, Json) { answered->set_value(); }};
    ASSERT_TRUE(dispatcher.invoke_handler(call)) << command.name << " answers \"Command not found\"";
    EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << command.name;
  }
}

TEST_F(DispatcherTest, RefusesABodyUnderANameTheTableLacks) {
  auto body = [](CommandInputs&) -> CommandAnswer { return Json(nullptr); };
  // A deferred body gets its inputs by value and answers through the callback, so it may finish
  // after it has returned.
  auto deferred = [](CommandInputs, std::function<void(CommandAnswer)> answer) { answer(Json(nullptr)); };
  // The exception is caught by hand because its text is checked too: it has to name the refused
  // command.
  try {
    dispatcher_.register_body("router_restart", body);
    ADD_FAILURE() << "an unknown name was taken";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("router_restart"), std::string::npos) << error.what();
  }
  // Names are compared with their case, so "Router_Stop" is unknown although "router_stop" is in
  // the table.
  EXPECT_THROW(dispatcher_.register_deferred("Router_Stop", deferred), std::invalid_argument);
  // Nothing was taken: the names stay unknown to the dispatch.
  EXPECT_FALSE(invoke("router_restart", Json::object()));
}

// One bad call and the whole text it must answer; the window receives this text as it stands, so
// the comparison is exact.
struct Refusal {
  std::string label;
  std::string command;
  Json args;
  std::string expected;
};

class DispatcherRefusals : public DispatcherTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(DispatcherRefusals, AnswerTheExactText) {
  register_state();
  const Refusal& refusal = GetParam();
  auto answer = invoke(refusal.command, refusal.args);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, Json(refusal.expected));
  // The refusal has to come from decoding, before a body had the chance to run.
  EXPECT_TRUE(bodies_run_.empty());
}

// The texts keep three kinds of failure apart: a missing key, a wrong type and a value out of
// range. For a u16 the text "5" is a wrong type, while 70000 and -1 are integers outside 0 to
// 65535. In the last row content passes, agents is missing and answers, and the wrong flowId is
// not reached. The autostart row pins a form of its own, with quotes around the command's name.
INSTANTIATE_TEST_SUITE_P(
    Decode, DispatcherRefusals,
    ::testing::Values(
        Refusal{"missing_request", "set_agent_draft_dirty", Json::object(),
                "invalid args `request` for command `set_agent_draft_dirty`: command set_agent_draft_dirty missing "
                "required key request"},
        Refusal{"wrong_field_type", "set_agent_draft_dirty", Json{{"request", {{"dirty", "yes"}}}},
                "invalid args `request` for command `set_agent_draft_dirty`: invalid type: string \"yes\", expected "
                "a boolean"},
        Refusal{"undeclared_field", "set_agent_draft_dirty", Json{{"request", {{"dirty", true}, {"extra", 1}}}},
                "invalid args `request` for command `set_agent_draft_dirty`: unknown field `extra`, expected "
                "`dirty`"},
        Refusal{"request_not_object", "set_agent_draft_dirty", Json{{"request", 5}},
                "invalid args `request` for command `set_agent_draft_dirty`: invalid type: integer `5`, expected "
                "struct SetAgentDraftDirtyRequest"},
        Refusal{"missing_field", "set_agent_draft_dirty", Json{{"request", Json::object()}},
                "invalid args `request` for command `set_agent_draft_dirty`: missing field `dirty`"},
        Refusal{"u16_too_large", "app_logs", Json{{"limit", 70000}},
                "invalid args `limit` for command `app_logs`: invalid value: integer `70000`, expected u16"},
        Refusal{"u16_negative", "app_logs", Json{{"limit", -1}},
                "invalid args `limit` for command `app_logs`: invalid value: integer `-1`, expected u16"},
        Refusal{"u16_text", "app_logs", Json{{"limit", "5"}},
                "invalid args `limit` for command `app_logs`: invalid type: string \"5\", expected u16"},
        Refusal{"quoted_autostart_name", "autostart_set", Json::object(),
                "invalid args `enabled` for command `\"autostart_set\"`: command \"autostart_set\" missing required "
                "key enabled"},
        Refusal{"async_string", "router_start", Json{{"owner", true}},
                "invalid args `owner` for command `router_start`: invalid type: boolean `true`, expected a string"},
        // The first failing argument answers; the later ones are not looked at.
        Refusal{"first_failure_wins", "agent_model_config_import", Json{{"content", "x"}, {"flowId", 3}},
                "invalid args `agents` for command `agent_model_config_import`: command agent_model_config_import "
                "missing required key agents"}),
    [](const auto& info) { return info.param.label; });

TEST_F(DispatcherTest, DeclinesUnknownNamesAndCommandsWithoutABody) {
  // With the state registered, a decline can come from nothing but the name; a capital letter or a
  // trailing space is enough for it.
  register_state();
  EXPECT_FALSE(invoke("Router_Start", Json::object()));
  EXPECT_FALSE(invoke("router_start ", Json::object()));
}

TEST_F(DispatcherTest, DecodesPayloadBeforeLookingUpTheState) {
  // Not registered yet: a bad request still answers its argument error first.
  auto bad = invoke("set_agent_draft_dirty", Json{{"request", {{"dirty", 1}}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->value,
            Json("invalid args `request` for command `set_agent_draft_dirty`: invalid type: integer `1`, expected a "
                 "boolean"));
  // The same command with a well-formed request gets past decoding and then stops at the absent
  // state, which proves the order of the two stages.
  auto good = invoke("set_agent_draft_dirty", Json{{"request", {{"dirty", true}}}});
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->resolved);
  EXPECT_EQ(good->value, Json(state_not_managed_message("set_agent_draft_dirty")));
  // This command is sent without arguments, so it goes straight on to the state and is refused
  // there.
  auto identity = invoke("identity_status", Json::object());
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->value, Json(state_not_managed_message("identity_status")));
}

TEST_F(DispatcherTest, SetAgentDraftDirtyStoresTheFlagAndKeepsItOnARefusal) {
  register_state();
  Json payload = Json::object();
  payload["request"] = Json{{"dirty", true}};
  // An unknown key beside request is ignored, unlike an unknown field inside request, which the
  // table above shows being refused.
  payload["ignored"] = 1;
  auto set = invoke("set_agent_draft_dirty", payload);
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->resolved);
  EXPECT_EQ(set->value, Json(nullptr));
  EXPECT_TRUE(state_->lifecycle->draft_dirty());
  // The text "false" is not a boolean. The refusal must leave the flag at true, neither clearing
  // it nor taking the text's meaning.
  auto refused = invoke("set_agent_draft_dirty", Json{{"request", {{"dirty", "false"}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->resolved);
  EXPECT_TRUE(state_->lifecycle->draft_dirty());
  ASSERT_TRUE(invoke("set_agent_draft_dirty", Json{{"request", {{"dirty", false}}}}));
  EXPECT_FALSE(state_->lifecycle->draft_dirty());
}

TEST_F(DispatcherTest, PassesDecodedArgumentsInTableOrder) {
  register_state();
  // Zero is an ordinary value and must not be taken for an absent limit. The undeclared key is
  // dropped, so the body sees one argument.
  auto zero = invoke("app_logs", Json{{"limit", 0}, {"other", "x"}});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->resolved);
  EXPECT_EQ(zero->value, Json::array({0}));
  auto import =
      invoke("agent_model_config_import", Json{{"flowId", "f"}, {"agents", Json::array({"claude"})}, {"content", "c"}});
  // The arguments were sent as flowId, agents, content; the body gets content, agents, flowId,
  // because the position comes from the table and not from the payload.
  ASSERT_TRUE(import);
  EXPECT_EQ(import->value, Json::array({"c", Json::array({"claude"}), "f"}));
}

TEST_F(DispatcherTest, ABodysCommandErrorBecomesItsWindowForm) {
  register_state();
  // The dispatcher already has a body for this command; registering another takes its place.
  dispatcher_.register_body("router_stop", [](CommandInputs&) -> CommandAnswer {
    return std::unexpected(contract::command_error_to_ipc(contract::manager_failed_error()));
  });
  auto answer = invoke("router_stop", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->resolved);
  EXPECT_EQ(answer->value, contract::command_error_to_ipc(contract::manager_failed_error()));
  // The comparison above uses the same conversion on both sides, so this line is what pins that
  // the member stays out of the window's form.
  EXPECT_FALSE(answer->value.contains("recoverable"));
}

}  // namespace
}  // namespace lorq::desktop::testing
