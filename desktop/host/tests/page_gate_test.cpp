#include <lorq/host/page_gate.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>

#include "bridge_protocol.hpp"

namespace lorq::host {
namespace {

using contract::Json;
using webassets::PageOrigin;

// The defaults matter: a call that is never answered comes back as unresolved with a null value,
// which matches neither a null success nor a refusal text.
struct Answer {
  bool resolved = false;
  Json value;
};

// Records each call it is given and answers every name but "no_such_command".
class RecordingCommands final : public shell::CommandDispatcher {
 public:
  // The name is recorded before it is judged, so a declined call still counts as having reached
  // the desktop. Returning false leaves the responder untouched for the caller to answer.
  bool dispatch(shell::Invocation& invocation) override {
    seen.push_back(invocation.name);
    if (invocation.name == "no_such_command") return false;
    invocation.responder.resolve(Json("ran " + invocation.name));
    return true;
  }
  // Names in order of arrival. An empty list proves that the gate settled the call itself.
  std::vector<std::string> seen;
};

// The answer `dispatcher` gives to `name`, as the window hands it over.
Answer call(shell::CommandDispatcher& dispatcher, const std::string& name, Json args = Json::object(),
            std::optional<contract::JsonNode> args_node = std::nullopt) {
  // The responder's callback shares ownership of the promise, so an answer that comes after the
  // wait below has given up still has a live promise to write to.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell::Invocation invocation{name, std::move(args),
                               shell::Responder(name,
                                                [promise](bool resolved, Json value) {
                                                  promise->set_value(Answer{resolved, std::move(value)});
                                                }),
                               std::move(args_node)};
  // This step, not the dispatcher, supplies the "Command ... not found" answer when dispatch
  // returns false, which is why the tests call it rather than the dispatcher directly.
  shell::dispatch_invocation(&dispatcher, invocation);
  // The answer may be given on another thread. The bound turns a lost answer into a test failure
  // instead of a hang.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << ": no answer";
    return {};
  }
  return future.get();
}

// Builds a new grant on each call, so no two gates share one.
std::shared_ptr<const webassets::PagePermissions> program_grant() {
  return std::make_shared<const webassets::PagePermissions>(webassets::build_page_permissions());
}

TEST(AuthorizingDispatcher, AdmitsCommandsAndSubscriptionsAndRefusesTheRestWithTheGrantsText) {
  // Forwarded and declined calls both reach the recorder and differ in who answers. Null and
  // refused calls must not reach it.
  enum class Outcome { kForwarded, kDeclined, kNull, kRefused };
  struct Case {
    std::string name;
    CallingPage page;
    Outcome outcome;
  };
  const CallingPage main = window_page();
  // This page and the next each leave the local "main" window in one respect, the label here and
  // the origin there, so a refusal shows that each is checked by itself.
  const CallingPage other_window{"settings", PageOrigin::kLocal};
  const CallingPage remote{"main", PageOrigin::kRemote};
  const std::vector<Case> cases = {
      // Commands carry no table of their own: every page's command reaches the desktop, which
      // declines names it does not know. Only the shell's bridge decides which page calls.
      {"identity_status", main, Outcome::kForwarded},
      {"workbench_cancel", main, Outcome::kForwarded},
      {"identity_status", other_window, Outcome::kForwarded},
      {"identity_status", remote, Outcome::kForwarded},
      {"no_such_command", main, Outcome::kDeclined},
      // Subscriptions stay in the page; only window "main" with local content has them.
      {"event:listen", main, Outcome::kNull},
      {"event:unlisten", main, Outcome::kNull},
      {"event:listen", other_window, Outcome::kRefused},
      {"event:unlisten", remote, Outcome::kRefused},
      // Facilities never granted.
      {"window:set_title", main, Outcome::kRefused},
      {"window:hide", main, Outcome::kRefused},
      {"opener:open_url", main, Outcome::kRefused},
      {"updater:download_and_install", main, Outcome::kRefused},
      {"autostart:enable", main, Outcome::kRefused},
      // Granted by the core set, but not served.
      {"window:inner_size", main, Outcome::kRefused},
      {"event:emit", main, Outcome::kRefused},
      // Malformed facility names.
      {"plugin:opener|open_url", main, Outcome::kRefused},
      {":listen", main, Outcome::kRefused},
      {"event:", main, Outcome::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.page.window_label);
    // A new recorder for each case keeps earlier names out of the check on what was seen.
    auto commands = std::make_shared<RecordingCommands>();
    AuthorizingDispatcher gate(program_grant(), commands, c.page);
    Answer answer = call(gate, c.name);
    // Comparing with a list of one name requires exactly one forwarded call with its name
    // unchanged; a call forwarded twice would fail too.
    const bool reached = commands->seen == std::vector<std::string>{c.name};
    switch (c.outcome) {
      case Outcome::kForwarded:
        EXPECT_TRUE(reached);
        EXPECT_TRUE(answer.resolved);
        EXPECT_EQ(answer.value, Json("ran " + c.name));
        break;
      case Outcome::kDeclined:
        EXPECT_TRUE(reached);
        EXPECT_FALSE(answer.resolved);
        EXPECT_EQ(answer.value, Json("Command " + c.name + " not found"));
        break;
      case Outcome::kNull:
        EXPECT_TRUE(commands->seen.empty());
        EXPECT_TRUE(answer.resolved);
        EXPECT_EQ(answer.value, Json(nullptr));
        break;
      case Outcome::kRefused:
        EXPECT_TRUE(commands->seen.empty());
        EXPECT_FALSE(answer.resolved);
        // The refusal repeats the whole requested name, malformed or not: "event:" gives "event:
        // not allowed".
        EXPECT_EQ(answer.value, Json(c.name + " not allowed"));
        break;
    }
  }
}

TEST(AuthorizingDispatcher, DeclinedCallKeepsItsResponderForTheShell) {
  auto commands = std::make_shared<RecordingCommands>();
  AuthorizingDispatcher gate(program_grant(), commands);
  bool answered = false;
  // Dispatched on the gate directly, because the shell's step would answer the declined call and
  // hide whether the responder was still pending. The flag is declared first so that it outlives
  // the callback that refers to it.
  shell::Invocation invocation{"no_such_command", Json::object(),
                               shell::Responder("no_such_command", [&](bool, Json) { answered = true; })};
  EXPECT_FALSE(gate.dispatch(invocation));
  EXPECT_TRUE(invocation.responder.pending());
  EXPECT_FALSE(answered);
}

// A grant that loses the subscription refuses it, so the page's listeners (and the harness
// that goes through the same gate) fail instead of silently working.
TEST(AuthorizingDispatcher, ABrokenGrantRefusesWhatItNoLongerHolds) {
  // Each case damages one part of an otherwise complete grant; the function pointer takes the
  // captureless lambdas below.
  struct Case {
    std::string what;
    void (*breaks)(webassets::PagePermissions& grant);
  };
  const std::vector<Case> cases = {
      {"a deny entry",
       [](webassets::PagePermissions& grant) {
         // The allowed entries stay in place, so the refusal shows that a deny entry wins over a
         // matching allow.
         grant.denied.push_back(
             webassets::ResolvedPermission{"event", "listen", "main", std::nullopt, PageOrigin::kLocal, {}});
       }},
      {"no allowed entries", [](webassets::PagePermissions& grant) { grant.allowed.clear(); }},
      {"nothing offered", [](webassets::PagePermissions& grant) { grant.offered.clear(); }},
      {"another window",
       [](webassets::PagePermissions& grant) {
         for (auto& entry : grant.allowed) entry.window_pattern = "settings";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so damage does not add up, and changed before it is moved into the
    // const grant the gate holds.
    webassets::PagePermissions grant = webassets::build_page_permissions();
    c.breaks(grant);
    auto commands = std::make_shared<RecordingCommands>();
    AuthorizingDispatcher gate(std::make_shared<const webassets::PagePermissions>(std::move(grant)), commands);
    Answer answer = call(gate, "event:listen");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, Json("event:listen not allowed"));
    EXPECT_TRUE(commands->seen.empty());
  }
}

// No window: the desktop's commands that these cases reach need none.
class NoWindow final : public desktop::DesktopShell {
 public:
  // The window calls report failure and exit does nothing, so a command cannot end the test
  // process.
  [[nodiscard]] bool has_window(std::string_view /*label*/) const override { return false; }
  bool hide_window(std::string_view /*label*/) override { return false; }
  bool emit_to(std::string_view /*label*/, std::string_view /*event*/, const Json& /*payload*/) override {
    return false;
  }
  void exit(int /*code*/) override {}
};

// The page's dispatcher over the desktop's real one: what the window and lorq-dev invoke use.
TEST(PageDispatcher, CarriesTheDesktopsAnswersAndRefusals) {
  NoWindow shell;
  desktop::SetupConfig config;
  config.runtime_threads = 2;
  desktop::DesktopContext context(std::move(config));
  auto commands = std::make_shared<desktop::CommandDispatcher>(shell, context);
  // Echoes the first decoded argument. With a limit of 5 it answers {"limit": 5}; with -1 decoding
  // fails first and the body's answer is never seen.
  commands->register_body("app_logs", [](desktop::CommandInputs& in) -> desktop::CommandAnswer {
    return Json{{"limit", in.args.at(0)}};
  });
  auto page = make_page_dispatcher(program_grant(), commands);

  struct Case {
    std::string name;
    Json args;
    bool resolved;
    Json value;
  };
  // The rows stop at successive stages: the body's answer, argument decoding, the state check
  // after decoding, the name lookup, which is case-sensitive, and lastly the gate's own two
  // answers.
  const std::vector<Case> cases = {
      {"app_logs", {{"limit", 5}}, true, Json{{"limit", 5}}},
      {"app_logs",
       {{"limit", -1}},
       false,
       Json("invalid args `limit` for command `app_logs`: invalid value: integer `-1`, expected u16")},
      {"set_agent_draft_dirty",
       {{"request", {{"dirty", true}}}},
       false,
       Json("state for field `state` of command `set_agent_draft_dirty` is not managed")},
      {"Set_Agent_Draft_Dirty", Json::object(), false, Json("Command Set_Agent_Draft_Dirty not found")},
      {"event:listen", Json::object(), true, Json(nullptr)},
      {"window:set_title", {{"title", "x"}}, false, Json("window:set_title not allowed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + contract::to_compact(c.args));
    // No node is passed, so the arguments travel as a Json value.
    Answer answer = call(*page, c.name, c.args);
    EXPECT_EQ(answer.resolved, c.resolved);
    EXPECT_EQ(answer.value, c.value);
  }
  context.shutdown();
}

// The page's own road (the message's text read once, the arguments kept as its node, the
// image's bytes read straight into the record) against the road of the arguments' Json
// value (lorq-dev invoke's, and the window's before): every answer alike.
TEST(PageDispatcher, ImportBytesAnswersFromTheMessageAsFromItsJsonValue) {
  NoWindow shell;
  desktop::SetupConfig config;
  config.runtime_threads = 2;
  desktop::DesktopContext context(std::move(config));
  auto page = make_page_dispatcher(program_grant(), std::make_shared<desktop::CommandDispatcher>(shell, context));

  const std::string refused = "invalid args `request` for command `workbench_import_bytes`: ";
  // No state is registered: a request that decodes meets the state check next.
  const std::string decoded = "state for field `state` of command `workbench_import_bytes` is not managed";
  // Wraps the number 1 in the given count of arrays: nested(2) gives {"request":{"bytes":[[1]]}}.
  const auto nested = [](int levels) {
    return R"({"request":{"bytes":)" + std::string(static_cast<std::size_t>(levels), '[') + "1" +
           std::string(static_cast<std::size_t>(levels), ']') + "}}";
  };
  struct Case {
    std::string args;
    std::string answer;
  };
  // The request may also be a sequence holding its fields by position: [[1,2]] gives bytes 1 and
  // 2, while [1,2] offers the integer 1 as the bytes and fails. When a key is repeated the last
  // one counts, so 300 followed by 1 decodes and the reverse is refused.
  const std::vector<Case> cases = {
      {R"({"request":{"bytes":[137,80,78,71]}})", decoded},
      {R"({"request":{"bytes":[]}})", decoded},
      {R"({"request":{"bytes":[1,257]}})", refused + "invalid value: integer `257`, expected u8"},
      {R"({"request":{"bytes":[256]}})", refused + "invalid value: integer `256`, expected u8"},
      {R"({"request":{"bytes":[0,-1]}})", refused + "invalid value: integer `-1`, expected u8"},
      {R"({"request":{"bytes":[1.0]}})", refused + "invalid type: floating point `1.0`, expected u8"},
      {R"({"request":{"bytes":["1"]}})", refused + "invalid type: string \"1\", expected u8"},
      {R"({"request":{"bytes":[[1]]}})", refused + "invalid type: sequence, expected u8"},
      {R"({"request":{"bytes":"iVBORw=="}})", refused + "invalid type: string \"iVBORw==\", expected a sequence"},
      {R"({"request":{"bytes":[1],"extra":true}})", refused + "unknown field `extra`, expected `bytes`"},
      {R"({"request":{}})", refused + "missing field `bytes`"},
      {R"({"request":[[1,2]]})", decoded},
      {R"({"request":[1,2]})", refused + "invalid type: integer `1`, expected a sequence"},
      {R"({"request":"x"})", refused + "invalid type: string \"x\", expected struct ImportBytesRequest"},
      {R"({"request":{"bytes":[300]},"request":{"bytes":[1]}})", decoded},
      {R"({"request":{"bytes":[1]},"request":{"bytes":[300]}})", refused + "invalid value: integer `300`, expected u8"},
      {R"({"other":{"bytes":[1]}})", refused + "command workbench_import_bytes missing required key request"},
      // The deepest nesting a message may hold (64 levels with the message itself).
      {nested(61), refused + "invalid type: sequence, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments are spliced in as raw text so that repeated keys and forms such as 1.0 reach
    // the parser as written.
    auto message =
        shell::detail::parse_invoke_message(R"({"id":1,"cmd":"workbench_import_bytes","args":)" + c.args + "}");
    ASSERT_TRUE(message.has_value()) << message.error().message;
    ASSERT_TRUE(message->args.type == contract::JsonNode::Type::kObject);
    // Repeated keys are let through here because some cases contain them and both roads must
    // accept the same text.
    auto value = contract::read_json(c.args, {.refuse_duplicate_keys = false});
    ASSERT_TRUE(value.has_value());
    const Answer from_value = call(*page, "workbench_import_bytes", *value);
    // The Json arguments are left empty, so a matching answer can only come from the node. The
    // node is moved out, which makes this the last use of the message's arguments.
    const Answer from_message = call(*page, message->cmd, Json::object(), std::move(message->args));
    // Even requests that decode end in a failure, since the state they need is not registered.
    EXPECT_FALSE(from_message.resolved);
    EXPECT_EQ(from_message.value, Json(c.answer));
    EXPECT_EQ(from_value.resolved, from_message.resolved);
    EXPECT_EQ(from_value.value, from_message.value);
  }
  // One level more and the message itself is refused, as it was before the arguments
  // became a node.
  const std::string deep = R"({"id":1,"cmd":"workbench_import_bytes","args":)" + nested(62) + "}";
  auto message = shell::detail::parse_invoke_message(deep);
  ASSERT_FALSE(message.has_value());
  // Reads the same text with the limit of 64 to obtain the reader's own error, so the expected
  // message follows its wording and position.
  auto read = contract::read_json_node(deep, {.refuse_duplicate_keys = false, .max_depth = 64});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(message.error().message, "invalid invoke message: " + read.error().describe());
  // Pins the cause to depth; the comparison above would also hold for some other parse error.
  EXPECT_NE(message.error().message.find("recursion limit exceeded"), std::string::npos);
  context.shutdown();
}

}  // namespace
}  // namespace lorq::host
