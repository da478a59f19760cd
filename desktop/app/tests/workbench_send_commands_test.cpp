// workbench_send, workbench_regenerate and workbench_cancel through the dispatcher, against
// the fake local router with a scripted manager that reports it as the running router.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <lorq/desktop/workbench_commands.hpp>
#include <lorq/test_support/fake_router.hpp>

#include "fake_manager.hpp"
#include "live_desktop.hpp"

namespace lorq::desktop::testing {
namespace {

using contract::Json;
using testsupport::chat_event;
using testsupport::chunked_answer;

// A desktop with a saved key and a router that answers. The member order matters: `router` and
// `fake` are built before `desktop`, whose setup uses the fake manager, and they are destroyed
// after it, so a desktop that is shutting down still has both.
struct WorkbenchDesktop {
  testsupport::FakeRouter router;
  std::shared_ptr<FakeManager> fake = std::make_shared<FakeManager>();
  LiveDesktop desktop;

  // The lambda takes its own copy of the shared pointer, so the launcher keeps the fake manager
  // alive without reaching through `this`.
  explicit WorkbenchDesktop(std::size_t runtime_threads = 3)
      : desktop([fake = fake, runtime_threads](SetupConfig& config) {
          use_workbench_facilities(config.facilities);
          // The launcher handed in is dropped unused, so the scripted manager takes the place of
          // the real one.
          config.wrap_manager_launcher = [fake](ManagerLinkLauncher) { return fake->launcher(); };
          config.runtime_threads = runtime_threads;
        }) {
    // The status names the fake router's own address and this test process as its pid, so the
    // reported router is both reachable and alive.
    fake->script("router.status", {answer_result(Json{{"state", "desktop_owned"},
                                                      {"owner", "desktop"},
                                                      {"listen_addr", router.listen_addr()},
                                                      {"pid", static_cast<std::uint32_t>(::getpid())}})});
    // This save is also the first entry, "credential.changed:save", in the log that the cancel
    // test compares.
    EXPECT_TRUE(desktop.invoke("save_credential", Json{{"apiKey", "sk-wb-key"}}).resolved);
  }

  // As the page makes one: readiness first, whose catalogs give the new conversation its
  // default models.
  std::string conversation() {
    EXPECT_TRUE(desktop.invoke("workbench_readiness").resolved);
    auto created = desktop.invoke("workbench_create");
    EXPECT_TRUE(created.resolved) << contract::to_compact(created.value);
    return created.value.value("id", "");
  }

  // Counts by the text of the recorded shell calls. The space after the event name keeps an event
  // from being counted for another whose name only starts the same way.
  std::size_t emitted(std::string_view event) {
    std::size_t count = 0;
    for (const auto& call : desktop.shell().calls()) {
      if (call.starts_with("emit main " + std::string(event) + " ")) ++count;
    }
    return count;
  }
};

// The key is read before the router is looked for: with neither, the answer and the failure
// record name the missing key; with a key but no router, the workbench is not ready.
TEST(WorkbenchSendCommands, WithoutKeyOrRouterTheMissingKeyIsNamed) {
  // Built by hand because `WorkbenchDesktop` saves a key and reports a running router, the two
  // things that must be absent here.
  auto fake = std::make_shared<FakeManager>();
  LiveDesktop desktop{[fake](SetupConfig& config) {
    use_workbench_facilities(config.facilities);
    config.wrap_manager_launcher = [fake](ManagerLinkLauncher) { return fake->launcher(); };
  }};
  fake->script("router.status", {answer_result(Json{{"state", "absent"}})});
  auto created = desktop.invoke("workbench_create");
  ASSERT_TRUE(created.resolved) << contract::to_compact(created.value);
  const std::string id = created.value.value("id", "");
  // The same two requests serve both halves of the test, so only the saved key can explain the
  // different answers. The job "j_missing" was never made: the key and readiness failures come
  // before any complaint about it.
  const Json send{{"request", {{"conversation_id", id}, {"text", "hello"}, {"force_image", false}}}};
  const Json regenerate{{"request", {{"conversation_id", id}, {"job_id", "j_missing"}}}};
  // Taken before the calls, so that records already in the log cannot satisfy the comparison
  // below.
  const std::size_t failed_before = LiveDesktop::count_failed("CREDENTIAL_NOT_FOUND");
  for (const auto& [name, args] : {std::pair<std::string, Json>{"workbench_send", send},
                                   std::pair<std::string, Json>{"workbench_regenerate", regenerate}}) {
    EXPECT_EQ(desktop.invoke_text(name, args),
              R"({"code":"CREDENTIAL_NOT_FOUND","message":"credential is not configured"})")
        << name;
  }
  EXPECT_GT(LiveDesktop::count_failed("CREDENTIAL_NOT_FOUND"), failed_before);

  ASSERT_TRUE(desktop.invoke("save_credential", Json{{"apiKey", "sk-wb-key"}}).resolved);
  for (const auto& [name, args] : {std::pair<std::string, Json>{"workbench_send", send},
                                   std::pair<std::string, Json>{"workbench_regenerate", regenerate}}) {
    // Only the start is compared: the code is fixed here, the wording of the message is not.
    EXPECT_TRUE(desktop.invoke_text(name, args).starts_with(R"({"code":"WORKBENCH_NOT_READY",)")) << name;
  }
}

// Readiness waits for the manager's answer, which the runtime delivers: calls at once, more
// of them than the runtime has threads, must not hold every thread while they wait.
TEST(WorkbenchSendCommands, ReadinessCallsAtOnceDoNotStarveTheRuntime) {
  // Two threads for three calls: if each call held a thread while waiting, none would be left to
  // deliver the manager's answer.
  WorkbenchDesktop w{2};
  std::vector<std::future<CommandAnswerSeen>> calls;
  for (const char* name : {"workbench_readiness", "workbench_refresh_catalogs", "workbench_readiness"}) {
    // All three are started before the first is waited for; waiting inside this loop would run
    // them one after another and prove nothing.
    calls.push_back(w.desktop.start(name));
  }
  for (auto& call : calls) {
    // The bound comes before `get`, which would otherwise block for good on a starved runtime
    // instead of failing the test.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto seen = call.get();
    EXPECT_TRUE(seen.resolved) << contract::to_compact(seen.value);
  }
}

// A saved or deleted key answers at once, also on the program's one runtime thread, where
// the command runs: the workbench recomputes its readiness elsewhere (the manager's answer
// it waits for comes on that thread), and the next readiness read shows the key as it is.
TEST(WorkbenchSendCommands, KeyChangesAnswerAtOnceOnOneRuntimeThreadAndReadinessFollows) {
  WorkbenchDesktop w{1};
  // Polls every 20 ms until `done` holds or the time is up. The last call after the loop counts a
  // condition that came true during the final sleep.
  auto within = [](std::chrono::seconds bound, auto&& done) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  auto readiness = [&w] {
    auto seen = w.desktop.invoke("workbench_readiness");
    EXPECT_TRUE(seen.resolved) << contract::to_compact(seen.value);
    return seen.value;
  };
  // Round 0 replaces the key saved by the fixture; rounds 1 and 2 save after a deletion, so both
  // ways of gaining a key are covered.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Counted before the save: the fetch may be over by the time the save has answered, and a
    // later count would then wait for one more.
    const std::size_t fetched = w.router.requests_to("/v1/models/image").size();
    auto saved = w.desktop.start("save_credential", Json{{"apiKey", "sk-wb-key-" + std::to_string(round)}});
    // Two seconds is the bound for "at once"; the work that follows in the background gets ten.
    ASSERT_EQ(saved.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(saved.get().value["present"], true);
    // Without a read of its own, the workbench fetched the catalogs with the new key.
    EXPECT_TRUE(
        within(std::chrono::seconds(10), [&] { return w.router.requests_to("/v1/models/image").size() > fetched; }));
    const Json with_key = readiness();
    EXPECT_EQ(with_key["has_credential"], true);
    EXPECT_EQ(with_key["health_ok"], true);

    auto deleted = w.desktop.start("delete_credential");
    ASSERT_EQ(deleted.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(deleted.get().value["present"], false);
    // Declared outside the poll so that the last answer read is there for the failure message and
    // for the checks below.
    Json without_key;
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
      without_key = readiness();
      // The deletion answers before readiness is recomputed, so the first reads may still show the
      // old health.
      return without_key["health_ok"] == false;
    })) << contract::to_compact(without_key);
    EXPECT_EQ(without_key["has_credential"], false);
    EXPECT_EQ(without_key["chat_models"], Json::array());
    EXPECT_EQ(without_key["reason"], "WORKBENCH_NO_CREDENTIAL");
  }
}

TEST(WorkbenchSendCommands, ACancelDuringASendAnswersAtOnceAndTheSendEndsCancelled) {
  WorkbenchDesktop w;
  // Slow pieces: the cancel comes while the answer streams.
  std::vector<std::string> events;
  // Twenty pieces 100 ms apart stream for about two seconds, which leaves time for the refused
  // second send and the cancel after the first piece shows.
  for (int i = 0; i < 20; ++i) events.push_back(chat_event("word "));
  w.router.script("POST", "/v1/chat/completions",
                  {chunked_answer(200, "text/event-stream", events, std::chrono::milliseconds(100))});
  const std::string id = w.conversation();
  ASSERT_TRUE(w.desktop.invoke("workbench_readiness").resolved);

  // Started rather than invoked, since this thread has to act while the send is still running.
  auto send = w.desktop.start("workbench_send",
                              Json{{"request", {{"conversation_id", id}, {"text", "hello"}, {"force_image", false}}}});
  // Waits for the first piece to reach the page, at most 400 times 10 ms, or 4 seconds. Cancelling
  // earlier could hit the send before any streaming.
  for (int waited = 0; waited < 400 && w.emitted("workbench-chat-delta") == 0; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(w.emitted("workbench-chat-delta"), 0U);
  // A second operation while the first holds the slot.
  EXPECT_EQ(
      w.desktop.invoke_text("workbench_send",
                            Json{{"request", {{"conversation_id", id}, {"text", "again"}, {"force_image", false}}}}),
      R"({"code":"WORKBENCH_BUSY","message":"a workbench operation is already running"})");
  EXPECT_EQ(w.desktop.invoke_text("workbench_cancel"), "null");
  ASSERT_EQ(send.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(contract::to_compact(send.get().value),
            R"({"code":"WORKBENCH_CANCELLED","message":"the operation was cancelled"})");
  // Exactly one: neither the refused send nor the cancel command announces an end of its own.
  EXPECT_EQ(w.emitted("workbench-operation-done"), 1U);

  std::vector<std::string> records;
  for (const auto& record : LiveDesktop::log()) {
    if (record.component == "lifecycle") continue;
    // A record is written as its event and its stage, or its code when it has no stage: a failed
    // command gives "command.failed:WORKBENCH_BUSY".
    records.push_back(record.event + ":" + record.stage.value_or(record.code.value_or("")));
  }
  // The order is part of the check: the operation records its end before the cancelled send is
  // recorded as a failed command.
  EXPECT_EQ(records, (std::vector<std::string>{"credential.changed:save", "command.failed:WORKBENCH_BUSY",
                                               "workbench.finished:cancel", "command.failed:WORKBENCH_CANCELLED"}));
}

TEST(WorkbenchSendCommands, ASendStoresTheExchangeAndARegenerateAnswersThreeKeys) {
  WorkbenchDesktop w;
  // The fenced image block is what makes the send start an image job; its action, prompt and size
  // are read from the JSON inside.
  const std::string answer =
      "Here.\n```image\n{\"action\":\"generate\",\"prompt\":\"a fox\",\"size\":\"1024x1024\"}\n```";
  w.router.script("POST", "/v1/chat/completions",
                  {chunked_answer(200, "text/event-stream", {chat_event(answer), "data: [DONE]\n\n"})});
  // A 1x1 PNG: signature, header and end chunks.
  const std::vector<int> bytes = {137, 80,  78,  71, 13, 10, 26, 10, 0,  0,  0,  13,  73, 72, 68,
                                  82,  0,   0,   0,  1,  0,  0,  0,  1,  8,  6,  0,   0,  0,  31,
                                  21,  196, 137, 0,  0,  0,  0,  73, 69, 78, 68, 174, 66, 96, 130};
  std::string png;
  // The numbers are kept as ints because 137 does not fit a signed char; the cast keeps its bits.
  // Appending byte by byte also keeps the zeros, the first of which is the ninth byte.
  for (int byte : bytes) png.push_back(static_cast<char>(byte));
  w.router.script("POST", "/v1/images/generations", {testsupport::http_answer(200, "image/png", png)});
  const std::string id = w.conversation();
  ASSERT_TRUE(w.desktop.invoke("workbench_readiness").resolved);

  // The null `reference_asset_id` must be accepted like the missing field in the other sends.
  auto sent = w.desktop.invoke(
      "workbench_send",
      Json{{"request",
            {{"conversation_id", id}, {"text", "draw é"}, {"force_image", false}, {"reference_asset_id", nullptr}}}});
  ASSERT_TRUE(sent.resolved) << contract::to_compact(sent.value);
  ASSERT_EQ(sent.value["jobs"].size(), 1U);
  EXPECT_EQ(sent.value["jobs"][0]["status"], "succeeded");
  // The text sent and the answer to it.
  EXPECT_EQ(sent.value["messages"].size(), 2U);
  EXPECT_EQ(sent.value["selected_conversation_id"], id);
  const std::string job = sent.value["jobs"][0]["id"];

  auto regenerated =
      w.desktop.invoke("workbench_regenerate", Json{{"request", {{"conversation_id", id}, {"job_id", job}}}});
  ASSERT_TRUE(regenerated.resolved) << contract::to_compact(regenerated.value);
  std::vector<std::string> keys;
  for (const auto& [key, value] : regenerated.value.items()) keys.push_back(key);
  // The whole list is compared, so an extra key fails too: the send's `selected_conversation_id`
  // must not appear here.
  EXPECT_EQ(keys, (std::vector<std::string>{"assets", "jobs", "messages"}));

  // Read after the regenerate, yet only the send is expected: a regenerate leaves no
  // "workbench.finished" record.
  std::vector<std::string> finished;
  for (const auto& record : LiveDesktop::log()) {
    if (record.event != "workbench.finished") continue;
    // A record without details becomes an empty map, and `at` then throws, which fails the test
    // rather than passing over the missing field.
    const auto detail = record.detail.value_or(std::map<std::string, std::string>{});
    finished.push_back(record.stage.value_or("") + ":" + detail.at("result") + ":" + detail.at("bytes"));
  }
  // The bytes of the text as received: "draw é" is 7.
  EXPECT_EQ(finished, (std::vector<std::string>{"send:send:7"}));
}

}  // namespace
}  // namespace lorq::desktop::testing
