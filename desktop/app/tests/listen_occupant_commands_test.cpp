// The listen-address and port occupant commands against a scripted manager.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <lorq/desktop/lifecycle_state.hpp>

#include "scripted_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;

// Absent values leave their keys out instead of writing null, so a case can present a status with
// no text to search.
Json status_of(std::string state, std::optional<std::string> last_error, std::optional<Json> logs = std::nullopt) {
  Json status{{"state", std::move(state)}};
  if (last_error) status["last_error"] = *last_error;
  if (logs) status["recent_logs"] = *logs;
  return status;
}

// Builds a manager reply about the process on the port. The default expiry lies far ahead, so a
// test meets the expiry check only when it passes an earlier time.
Json inspection(std::string listen_addr, bool forceable, std::string token = "tok-1",
                std::string expires_at = "2099-01-01T00:00:00Z") {
  Json value{{"pid", 4242},
             {"verification_mode", "verified_identity"},
             {"process_name", "python3"},
             {"executable", "/usr/bin/python3"},
             {"listen_addr", std::move(listen_addr)},
             {"recovery", forceable ? Json{{"action", "force_terminate"}}
                                    : Json{{"action", "manual_stop_required"}, {"reason", "service_managed"}}}};
  // The token and its expiry come as a pair and only with force_terminate; a reply that asks for a
  // manual stop carries neither.
  if (forceable) {
    value["confirmation_token"] = std::move(token);
    value["expires_at"] = std::move(expires_at);
  }
  return value;
}

// For the override gate this error is the good case: it means that nothing holds the port.
FakeAnswer not_found() { return answer_error("OCCUPANT_NOT_FOUND", "port occupant was not found"); }

// Expected whenever the router status does not prove a refused listen, whether the state is wrong
// or the marker word is missing.
constexpr std::string_view kOnlyAfter =
    R"({"code":"LISTEN_OVERRIDE_UNAVAILABLE","message":"listen override is only available after a reserved-port listen failure"})";

// A stored address equal to the factory default counts as not overridden, although the file
// exists. A file that cannot be parsed gives an error instead of falling back to the default.
TEST(ListenConfig, AnswersTheStoredOverrideOrTheFactoryDefault) {
  struct Case {
    std::optional<std::string> file;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"listen_addr":"127.0.0.1:19099","factory_default":"127.0.0.1:19099","overridden":false})"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:19100"})",
       R"({"listen_addr":"127.0.0.1:19100","factory_default":"127.0.0.1:19099","overridden":true})"},
      {R"({"schema_version":1,"listen_addr":"127.0.0.1:19099"})",
       R"({"listen_addr":"127.0.0.1:19099","factory_default":"127.0.0.1:19099","overridden":false})"},
      {"{not json", R"({"code":"LISTEN_OVERRIDE_INVALID","message":"desktop listen override is corrupt"})"},
  };
  for (const auto& c : cases) {
    // A new desktop for each case, so that an override file from one case cannot reach the next.
    ScriptedDesktop scripted;
    if (c.file) scripted.write_override(*c.file);
    EXPECT_EQ(scripted.desktop.invoke_text("router_listen_config"), c.answer) << c.file.value_or("no file");
  }
}

// A new port is accepted only if the router failed to start, its texts hold the refusal marker as
// a whole word, and the inspection finds no process on the port. Any other result must leave the
// file, the phase and the draft flag untouched.
TEST(ListenOverride, TheGatesDecideBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    Json status;
    FakeAnswer inspect;
    std::string answer;
  };
  // The marker must stand alone: "xlisten_refusal=access_denied" and
  // "listen_refusal=access_deniedd" are both refused below, while a space before it is fine. It
  // may appear in last_error or in a later log line.
  const std::string token = "listen_refusal=access_denied";
  const std::vector<Case> cases = {
      {"refusal word in the last error", status_of("start_failed", "bind 127.0.0.1:19099 failed " + token), not_found(),
       "restart"},
      {"refusal only in the third log line",
       status_of("start_failed", "bind failed", Json::array({"a", "b", "router " + token})), not_found(), "restart"},
      {"word glued to others", status_of("start_failed", "failed x" + token), not_found(), std::string(kOnlyAfter)},
      {"word with a tail", status_of("start_failed", token + "d"), not_found(), std::string(kOnlyAfter)},
      {"running router", status_of("desktop_owned", token), not_found(), std::string(kOnlyAfter)},
      {"no texts at all", status_of("start_failed", std::nullopt), not_found(), std::string(kOnlyAfter)},
      {"a process holds the port", status_of("start_failed", token),
       answer_result(inspection("127.0.0.1:19099", false)),
       R"({"code":"LISTEN_OVERRIDE_UNAVAILABLE","message":"listen override is not available while a port occupant exists"})"},
      {"the inspection times out", status_of("start_failed", token),
       answer_error("OPERATION_TIMEOUT", "manager operation timed out"),
       R"({"code":"OPERATION_TIMEOUT","message":"manager operation timed out"})"},
      {"the status fails", Json(), not_found(), R"({"code":"MANAGER_FAILED","message":"gone"})"},
  };
  for (const auto& c : cases) {
    ScriptedDesktop scripted;
    // A null status marks the case in which the status request itself fails; the manager's error
    // must then come through unchanged.
    if (c.status.is_null()) {
      scripted.fake->script("router.status", {answer_error("MANAGER_FAILED", "gone")});
    } else {
      scripted.fake->script("router.status", {answer_result(c.status)});
    }
    scripted.fake->script("router.inspect_occupant", {c.inspect});
    // Starts dirty so that both outcomes can be seen: a restart clears the flag and a refusal
    // keeps it.
    scripted.desktop.state()->lifecycle->set_draft_dirty(true);
    EXPECT_EQ(scripted.set_override(19100), c.answer) << c.label;
    // This word stands for an accepted override that led to a restart; refusals carry JSON error
    // text instead.
    if (c.answer == "restart") {
      std::ifstream file(scripted.override_file());
      auto stored = contract::read_json(std::string(std::istreambuf_iterator<char>(file), {}));
      // Stops before the dereference below if the file is missing or does not parse.
      ASSERT_TRUE(stored) << c.label;
      EXPECT_EQ((*stored)["listen_addr"], "127.0.0.1:19100") << c.label;
      EXPECT_EQ(scripted.desktop.state()->lifecycle->phase(), QuitPhase::kQuitConfirmed);
      // The restart does not ask about the unsaved draft.
      EXPECT_FALSE(scripted.desktop.state()->lifecycle->draft_dirty());
    } else {
      // A refused request must not leave a file behind, or the next start would pick up an address
      // that was never accepted.
      EXPECT_FALSE(std::filesystem::exists(scripted.override_file())) << c.label;
      EXPECT_EQ(scripted.desktop.state()->lifecycle->phase(), QuitPhase::kRunning);
      EXPECT_TRUE(scripted.desktop.state()->lifecycle->draft_dirty());
      EXPECT_FALSE(scripted.restarted());
    }
  }
}

// Going back to the factory address is the way out of a bad override, so it skips the gates that
// guard a new port.
TEST(ListenOverride, TheFactoryPortAndTheClearAlwaysRestartWithTheirRecord) {
  {
    ScriptedDesktop scripted;
    scripted.write_override(R"({"schema_version":1,"listen_addr":"127.0.0.1:19100"})");
    // For another port this state would be refused, as the running router case above shows. Port
    // 19099 goes through all the same.
    scripted.fake->script("router.status", {answer_result(status_of("desktop_owned", std::nullopt))});
    EXPECT_EQ(scripted.set_override(19099), "restart");
    // Choosing the factory port removes the file instead of storing the default in it.
    EXPECT_FALSE(std::filesystem::exists(scripted.override_file()));
    // No occupant check is made on this path.
    EXPECT_TRUE(scripted.sent("router.inspect_occupant").empty());
  }
  {
    ScriptedDesktop scripted;
    // Started without waiting for its answer, because what counts here is the restart. The loop
    // polls up to 200 times at 25 ms, about 5 seconds.
    auto answer = scripted.desktop.start("router_clear_listen_override");
    for (int waited = 0; waited < 200 && !scripted.restarted(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(scripted.restarted());
    // Flattens the details of each settings.changed record into name=value texts. The exact
    // comparison below then fails on a missing record, a second one or an extra detail.
    std::vector<std::string> results;
    for (const auto& record : LiveDesktop::log()) {
      if (record.event == "settings.changed") {
        EXPECT_EQ(record.stage, std::optional<std::string>("listen_override"));
        for (const auto& [name, value] : record.detail.value_or(std::map<std::string, std::string>{})) {
          results.push_back(name + "=" + value);
        }
      }
    }
    EXPECT_EQ(results, (std::vector<std::string>{"result=clear"}));
  }
  ScriptedDesktop scripted;
  // Zero lies just below the accepted range of 1 to 65535.
  EXPECT_EQ(scripted.set_override(0),
            R"({"code":"INVALID_PARAMS","message":"listen port must be between 1 and 65535"})");
}

// The restart and the file belong together: if either cannot be done, the app must go on as it
// was, with the old file, phase and draft flag.
TEST(ListenOverride, ABlockedRestartOrAFailedSaveChangesNothing) {
  const std::string blocked =
      R"({"code":"LISTEN_OVERRIDE_RESTART_BLOCKED","message":"the listen override was not saved because restart is blocked"})";
  {
    ScriptedDesktop scripted;
    scripted.write_override(R"({"schema_version":1,"listen_addr":"127.0.0.1:19100"})");
    // The test itself holds the operation slot, which makes an app exit impossible.
    ASSERT_TRUE(scripted.desktop.state()->lifecycle->try_begin_lifecycle_operation());
    EXPECT_EQ(scripted.desktop.invoke_text("router_clear_listen_override"), blocked);
    EXPECT_EQ(scripted.set_override(19099), blocked);
    // The earlier override survives both the refused clear and the refused return to the factory
    // port.
    EXPECT_TRUE(std::filesystem::exists(scripted.override_file()));
    // Two commands were refused, while the log is expected to count one failure with this code.
    EXPECT_EQ(LiveDesktop::count_failed("LISTEN_OVERRIDE_RESTART_BLOCKED"), 1U);
  }
  // A folder in the file's place: the rename onto it fails.
  ScriptedDesktop scripted;
  // The inner folder keeps the target from being empty, and its presence at the end shows that the
  // failed save removed nothing.
  std::filesystem::create_directories(scripted.override_file() / "inside");
  // This status and the missing occupant below pass the gates, so the command gets as far as
  // saving.
  scripted.fake->script("router.status", {answer_result(status_of("start_failed", "listen_refusal=access_denied"))});
  scripted.fake->script("router.inspect_occupant", {not_found()});
  scripted.desktop.state()->lifecycle->set_draft_dirty(true);
  const std::string answer = scripted.set_override(19100);
  // Only the code is fixed here; the rest of the text is left open.
  EXPECT_TRUE(answer.starts_with(R"({"code":"LISTEN_OVERRIDE_INVALID")")) << answer;
  // The app keeps running after the failed save, so it must be able to quit normally and still ask
  // about the draft.
  EXPECT_EQ(scripted.desktop.state()->lifecycle->phase(), QuitPhase::kRunning);
  EXPECT_TRUE(scripted.desktop.state()->lifecycle->draft_dirty());
  EXPECT_TRUE(std::filesystem::is_directory(scripted.override_file() / "inside"));
}

// Also the answer when no inspection is pending at all, so a used or dropped token looks the same
// as a wrong one.
constexpr std::string_view kMismatch =
    R"({"code":"INVALID_PARAMS","message":"confirmation token does not match the inspected occupant"})";
// Covers a passed expiry time and also a token from an earlier manager session.
constexpr std::string_view kExpired =
    R"({"code":"INVALID_PARAMS","message":"inspected occupant confirmation has expired"})";
constexpr std::string_view kTerminated = R"({"termination":"process_terminated","port_state":"released"})";

// Wraps the token in the request object that the command takes as its argument.
Json force(std::string token) { return Json{{"request", {{"confirmation_token", std::move(token)}}}}; }

// Walks one token through its whole life: unknown, inspected, kept through wrong attempts, used
// once and then gone.
TEST(OccupantCommands, AForceableInspectionGivesOneSingleUseToken) {
  ScriptedDesktop scripted;
  scripted.fake->script("router.inspect_occupant", {answer_result(inspection("127.0.0.1:19099", true, "tok-1"))});
  scripted.fake->script("router.force_terminate_occupant",
                        {answer_result(Json{{"termination", "process_terminated"}, {"port_state", "released"}})});
  LiveDesktop& desktop = scripted.desktop;

  // Before any inspection nothing matches; the slot is taken and released.
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kMismatch);
  // A refused command must give the slot back, or later operations would stay blocked.
  EXPECT_FALSE(desktop.state()->lifecycle->busy());

  EXPECT_EQ(
      desktop.invoke_text("router_inspect_occupant"),
      R"({"pid":4242,"verification_mode":"verified_identity","process_name":"python3","executable":"/usr/bin/python3","listen_addr":"127.0.0.1:19099","recovery":{"action":"force_terminate"},"confirmation_token":"tok-1","expires_at":"2099-01-01T00:00:00Z"})");
  // Shapes refused before the pending inspection is looked at; it stays.
  for (const std::string& bad : {std::string(" \t\u3000"), std::string(4097, 'x')}) {
    EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force(bad)),
              R"({"code":"INVALID_PARAMS","message":"confirmation token is invalid"})");
  }
  // 4,096 bytes are compared, and a wrong token leaves the pending one in place.
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force(std::string(4096, 'x'))), kMismatch);
  // The trailing space counts: the token is compared as given, without trimming.
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force("tok-1 ")), kMismatch);
  // None of the refused attempts may have reached the manager.
  EXPECT_TRUE(scripted.sent("router.force_terminate_occupant").empty());

  // The request may also be an array, with the token taken by position. The check on the sent
  // parameters shows that the manager still receives it by name.
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", Json{{"request", Json::array({"tok-1"})}}),
            kTerminated);
  const auto sent = scripted.sent("router.force_terminate_occupant");
  // Guards the index below and proves that exactly one termination was requested.
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0]["params"], (Json{{"confirmation_token", "tok-1"}}));
  // Used once: gone.
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kMismatch);
  EXPECT_FALSE(desktop.state()->lifecycle->busy());
}

// Each case first stores tok-1 and then inspects again. Whatever the second reply is, valid, an
// error or malformed, the old token must no longer work.
TEST(OccupantCommands, InspectionsReplaceOrClearThePendingToken) {
  struct Case {
    std::string label;
    FakeAnswer second;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"not forceable", answer_result(inspection("127.0.0.1:19099", false)),
       R"({"pid":4242,"verification_mode":"verified_identity","process_name":"python3","executable":"/usr/bin/python3","listen_addr":"127.0.0.1:19099","recovery":{"action":"manual_stop_required","reason":"service_managed"}})"},
      {"nothing on the port", not_found(), R"({"code":"OCCUPANT_NOT_FOUND","message":"port occupant was not found"})"},
      {"another address", answer_result(inspection("127.0.0.1:19100", true, "tok-2")),
       R"({"code":"INVALID_RESPONSE","message":"occupant inspection listen address must match the configured listener"})"},
      {"token without expiry", answer_result([] {
         // Built as forceable so that the token is present, then stripped of its expiry. A token
         // without an end time makes the whole reply invalid.
         Json value = inspection("127.0.0.1:19099", true);
         value.erase("expires_at");
         return value;
       }()),
       R"({"code":"INVALID_RESPONSE","message":"manager returned an invalid result"})"},
  };
  for (const auto& c : cases) {
    ScriptedDesktop scripted;
    scripted.fake->script("router.inspect_occupant", {[] {
                                                        FakeAnswer first =
                                                            answer_result(inspection("127.0.0.1:19099", true, "tok-1"));
                                                        // The first answer serves one request; the next
                                                        // inspection then gets the case's own reply.
                                                        first.times = 1;
                                                        return first;
                                                      }(),
                                                      c.second});
    // Without a successful first inspection there would be no pending token, and the mismatch
    // checks below would pass for the wrong reason.
    ASSERT_TRUE(scripted.desktop.invoke("router_inspect_occupant").resolved);
    EXPECT_EQ(scripted.desktop.invoke_text("router_inspect_occupant"), c.answer) << c.label;
    EXPECT_EQ(scripted.desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kMismatch) << c.label;
    // tok-2 was offered for port 19100, not the configured 19099, so a rejected reply must not
    // leave its token pending either.
    EXPECT_EQ(scripted.desktop.invoke_text("router_force_terminate_occupant", force("tok-2")), kMismatch) << c.label;
  }
}

TEST(OccupantCommands, AnExpiredOrOtherSessionsTokenIsRefusedAndDropped) {
  {
    ScriptedDesktop scripted;
    // The expiry lies in the past, yet the inspection itself still succeeds; the time is checked
    // when the token is used.
    scripted.fake->script("router.inspect_occupant",
                          {answer_result(inspection("127.0.0.1:19099", true, "tok-1", "2020-01-01T00:00:00Z"))});
    ASSERT_TRUE(scripted.desktop.invoke("router_inspect_occupant").resolved);
    // The first try reports the expiry and drops the token, so the same call on the next line
    // finds nothing pending and answers with the mismatch.
    EXPECT_EQ(scripted.desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kExpired);
    EXPECT_EQ(scripted.desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kMismatch);
  }
  // The manager ends mid-request: the client starts it again, a new session.
  ScriptedDesktop scripted;
  scripted.fake->script("router.inspect_occupant", {answer_result(inspection("127.0.0.1:19099", true, "tok-1"))});
  FakeAnswer ended = answer_end_stream();
  // Only the first logs request ends the stream. The second answer is there for the client after
  // it has started the manager again.
  ended.times = 1;
  scripted.fake->script("router.logs", {ended, answer_result(Json{{"lines", Json::array()}})});
  ASSERT_TRUE(scripted.desktop.invoke("router_inspect_occupant").resolved);
  // Read before the stream ends, so the growth checked below proves that a new session really
  // began.
  const std::uint64_t before = scripted.desktop.state()->manager.manager_generation();
  (void)scripted.desktop.invoke("router_logs", Json{{"limit", 5}});
  ASSERT_GT(scripted.desktop.state()->manager.manager_generation(), before);
  // The token's own time runs to 2099, so this refusal comes from the change of session and not
  // from the clock.
  EXPECT_EQ(scripted.desktop.invoke_text("router_force_terminate_occupant", force("tok-1")), kExpired);
  EXPECT_TRUE(scripted.sent("router.force_terminate_occupant").empty());
}

TEST(OccupantCommands, TheSlotIsRefusedWhileBusyAndAQuitWaitsForTheRelease) {
  ScriptedDesktop scripted;
  LiveDesktop& desktop = scripted.desktop;
  // The test plays the part of another running operation; the command is refused before its token
  // matters.
  ASSERT_TRUE(desktop.state()->lifecycle->try_begin_lifecycle_operation());
  EXPECT_EQ(desktop.invoke_text("router_force_terminate_occupant", force("tok-1")),
            R"({"code":"OPERATION_IN_PROGRESS","message":"another Router lifecycle operation is in progress"})");
  // Frees the slot so that the command can take it in the second half.
  desktop.state()->lifecycle->finish_lifecycle_operation();

  scripted.fake->script("router.inspect_occupant", {answer_result(inspection("127.0.0.1:19099", true, "tok-1"))});
  // The 300 ms delay keeps the command in the slot long enough for the quit request to arrive
  // while it is busy.
  scripted.fake->script("router.force_terminate_occupant",
                        {answer_result(Json{{"termination", "process_terminated"}, {"port_state", "released"}},
                                       std::chrono::milliseconds(300))});
  ASSERT_TRUE(desktop.invoke("router_inspect_occupant").resolved);
  auto answer = desktop.start("router_force_terminate_occupant", force("tok-1"));
  ASSERT_TRUE(scripted.fake->wait_for_requests(1));
  while (!desktop.state()->lifecycle->busy()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The command holds the slot, so the quit is put off until the command finishes, and the
  // termination is not cut short.
  EXPECT_EQ(desktop.state()->lifecycle->request_quit(false), QuitAnswer::kDeferred);
  // The bounded wait makes a stuck command fail the test instead of hanging it in get.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(contract::to_compact(answer.get().value), kTerminated);
  // The stand-in quit flow took the slot for the final quit work.
  EXPECT_EQ(desktop.state()->lifecycle->phase(), QuitPhase::kQuitConfirmed);
  // Busy again although the command is done: the slot now belongs to the quit.
  EXPECT_TRUE(desktop.state()->lifecycle->busy());
}

}  // namespace
}  // namespace lorq::desktop::testing
