/*
 * Exercises the workbench's path to its router, from address and header parsing through connection
 * and streaming to complete send and regenerate operations. Most tests script answers on a fake
 * router in this process, call the service or a connection, then check the bytes the router
 * received, the events in the sink and the rows in the store. Answers must be scripted before the
 * call that uses them. The router's identity is checked while connecting, so the target describes
 * this very process, and the last test forks to put the listener in another one.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include <lorq/platform/process_identity.hpp>
#include <lorq/test_support/fake_router.hpp>
#include <lorq/workbench/router_calls.hpp>
#include <lorq/workbench/scheme.hpp>
#include <lorq/workbench/service.hpp>

#include "workbench_test_support.hpp"

namespace lorq::workbench {
namespace {

using contract::Json;
using testing::png_bytes;
using testing::TempDir;
using testsupport::chat_event;
using testsupport::chunked_answer;
using testsupport::FakeRouter;
using testsupport::http_answer;
using testsupport::RawAnswer;
using testsupport::RawPiece;
using Clock = std::chrono::steady_clock;

// Keeps events in arrival order. The mutex guards the list, so emitting and reading may happen on
// different threads.
class RecordingSink final : public WorkbenchEventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  // Returns a copy made under the lock, so callers can walk it while more events arrive.
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "phase:requesting", "delta:<text>", "image:succeeded", "done".
  std::vector<std::string> summary() const {
    // Flattens events to short strings so that a test can compare a whole sequence at once. Events
    // with other names are left out, so a matching summary does not prove that nothing else was
    // emitted.
    std::vector<std::string> out;
    for (const auto& [name, payload] : events()) {
      if (name == kPhaseEvent) out.push_back("phase:" + payload["phase"].get<std::string>());
      if (name == kChatDeltaEvent) out.push_back("delta:" + payload["visible_text"].get<std::string>());
      if (name == kImageStatusEvent) out.push_back("image:" + payload["status"].get<std::string>());
      if (name == kOperationDoneEvent) out.push_back("done");
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Describes this test process as the router, because the fake router listens from inside it. The
// pid argument changes just the claimed pid; start time and executable still come from the running
// process. If the inspection fails, those fields keep their defaults.
WorkbenchRouterTarget target_for(std::string listen_addr, std::int32_t pid = static_cast<std::int32_t>(::getpid())) {
  auto self = platform::inspect_process(static_cast<std::uint32_t>(::getpid()));
  WorkbenchRouterTarget target;
  target.listen_addr = std::move(listen_addr);
  target.pid = pid;
  target.deployment_id = "vornelith-production";
  target.management_protocol_version = "4";
  if (self) {
    target.started_at = self->started_at;
    target.executable = self->executable;
    target.expected_executable = self->executable;
  }
  return target;
}

// Counts from the moment of the call, so each request that calls it gets a fresh ten seconds.
Deadline soon() { return Clock::now() + std::chrono::seconds(10); }

// Each string becomes one piece of a chunked body, which lets a test decide where the stream is
// cut.
RawAnswer chat_stream(const std::vector<std::string>& chunks) {
  return chunked_answer(200, "text/event-stream", chunks);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = WorkbenchService::open(workbench_store_paths(dir_.path()));
    ASSERT_TRUE(opened);
    service_ = *opened;
    // The port is known only once the router exists, so the target is built here and not as a
    // member initializer.
    target_ = target_for(router_.listen_addr());
  }

  // Opens a connection with a cancel flag that stays false. On failure it records the error and
  // returns null, so callers must assert the pointer before using it.
  std::unique_ptr<RouterConnection> connect() {
    auto connection = connect_workbench_router(target_, soon(), std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(connection) << (connection ? "" : workbench_error_code(connection.error()));
    return connection ? std::move(*connection) : nullptr;
  }

  // Returns an empty id if the store refuses. Leaving out the image model creates a conversation
  // with no choice of its own, which the end-to-end send relies on.
  std::string conversation(std::optional<std::string> image_model = std::nullopt) {
    auto created = service_->store().create_conversation("gemini-3.8-flash", std::move(image_model), "1024x1024");
    return created ? created->id : "";
  }

  TempDir dir_;
  FakeRouter router_;
  std::shared_ptr<WorkbenchService> service_;
  WorkbenchRouterTarget target_;
  RecordingSink sink_;
};

TEST(WorkbenchChannel, LoopbackAddresses) {
  for (const char* good : {"127.0.0.1:19099", "127.0.0.2:19099", "[::1]:19099", "127.0.0.1:+19099"}) {
    EXPECT_TRUE(parse_loopback_address(good)) << good;
  }
  // Host names are refused, even localhost, so no name lookup can decide where a key goes. The
  // port must lie in 1 to 65535: 0, 65536, an empty port and a lone plus sign all fail.
  for (const char* bad : {"localhost:19099", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:+", "127.0.0.1:", "127.x:1",
                          "10.0.0.1:80", "[::2]:80", "[127.0.0.1]:80", "127.0.0.1"}) {
    EXPECT_FALSE(parse_loopback_address(bad)) << bad;
  }
  WorkbenchRouterTarget target;
  target.listen_addr = "localhost:1";
  // A bad address is reported as an identity error, the same kind as a router that fails its
  // checks. The cancel flag may be null.
  EXPECT_EQ(connect_workbench_router(target, soon(), nullptr).error(), WorkbenchErrorKind::kIdentity);
}

// Checks how a response head decides whether the connection can be reused and how the body is
// framed. HTTP/1.0 closes unless it says keep-alive, while HTTP/1.1 stays open unless its
// Connection list contains close: "x, Close" counts, so the list is split and case ignored.
// Chunked together with Content-Length is refused because the two could disagree on where the body
// ends. An upgrade is an identity error; the other refusals are kNotReady.
TEST(WorkbenchChannel, ResponseHeads) {
  struct Case {
    const char* head;
    // When set, the head must be refused with this error, and the two flags below are not checked.
    std::optional<WorkbenchErrorKind> failure;
    bool close = false;
    bool chunked = false;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n", std::nullopt, true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", std::nullopt, false},
      {"HTTP/1.1 200 OK\r\nConnection: x, Close\r\n\r\n", std::nullopt, true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", std::nullopt, false, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", WorkbenchErrorKind::kNotReady},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n\r\n", WorkbenchErrorKind::kIdentity},
      {"HTTP/2 200 OK\r\n\r\n", WorkbenchErrorKind::kNotReady},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", WorkbenchErrorKind::kNotReady},
  };
  for (const auto& c : cases) {
    auto head = parse_response_head(c.head);
    if (c.failure) {
      ASSERT_FALSE(head) << c.head;
      EXPECT_EQ(head.error(), *c.failure) << c.head;
    } else {
      ASSERT_TRUE(head) << c.head;
      EXPECT_EQ(head->close, c.close) << c.head;
      EXPECT_EQ(head->chunked, c.chunked) << c.head;
    }
  }
}

// Compares complete requests as text, so header order, spacing and the final blank line are all
// fixed. A POST with an empty body still sends its content type and a length of 0; a GET sends
// neither.
TEST_F(EngineTest, RequestBytesAreExact) {
  auto connection = connect();
  ASSERT_TRUE(connection);
  auto response = connection->send_router_request("POST", "/v1/echo", "Bearer k", "", soon(), 1024, true);
  ASSERT_TRUE(response);
  auto get = connection->send_router_request("GET", "/v1/models", "Bearer k", "", soon(), 1 << 20, true);
  ASSERT_TRUE(get);
  const std::string host = "Host: " + router_.listen_addr() + "\r\n";
  const auto requests = router_.requests();
  // Two requests come from connecting and two from this test. The version and health probes go
  // first and carry no Authorization header.
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0], "GET /version HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /health HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(requests[2], "POST /v1/echo HTTP/1.1\r\n" + host +
                             "Authorization: Bearer k\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
                             "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(requests[3],
            "GET /v1/models HTTP/1.1\r\n" + host + "Authorization: Bearer k\r\nConnection: keep-alive\r\n\r\n");
  // A key with a line break is never written.
  EXPECT_EQ(connection->send_router_request("GET", "/v1/models", "Bearer a\nb", "", soon(), 1024, true).error(),
            WorkbenchErrorKind::kNotReady);
  // The count is still four: the key was refused before anything was sent. A line break inside it
  // would have ended the header early.
  EXPECT_EQ(router_.requests().size(), 4U);
}

TEST_F(EngineTest, HttpOneZeroWithoutConnectionHeaderForcesRedial) {
  router_.script("GET", "/v1/models", {RawAnswer{{RawPiece{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", {}}}}});
  auto connection = connect();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->send_router_request("GET", "/v1/models", std::nullopt, "", soon(), 1024, true));
  // The answer itself is accepted; it is the connection that is spent, because HTTP/1.0 without
  // keep-alive means the peer will close it.
  EXPECT_TRUE(connection->must_redial());
  // Taken before the second attempt, to show that kRedial is returned without the router seeing
  // another request.
  const auto before = router_.requests().size();
  EXPECT_EQ(connection->send_router_request("GET", "/v1/models", std::nullopt, "", soon(), 1024, true).error(),
            WorkbenchErrorKind::kRedial);
  EXPECT_EQ(router_.requests().size(), before);
}

TEST_F(EngineTest, IdentityMismatchesRefuseTheRouter) {
  // Each body has one thing wrong. The first claims pid 1, not this process. The second has the
  // right pid but gives the protocol version as the number 4, where the text "4" is expected.
  const std::vector<std::string> versions = {
      R"({"pid":1,"deployment_id":"vornelith-production","management_protocol_version":"4","upstream_auth":"per_user_mtls","auth_protocol_version":"1"})",
      R"({"pid":)" + std::to_string(::getpid()) +
          R"(,"deployment_id":"vornelith-production","management_protocol_version":4,"upstream_auth":"per_user_mtls","auth_protocol_version":"1"})",
  };
  for (const auto& body : versions) {
    router_.script("GET", "/version", {http_answer(200, "application/json", body)});
    EXPECT_EQ(connect_workbench_router(target_, soon(), nullptr).error(), WorkbenchErrorKind::kIdentity) << body;
  }
  // A status other than success is an identity failure too, not a passing fault to be retried.
  router_.script("GET", "/version", {http_answer(304, "text/plain", "")});
  EXPECT_EQ(connect_workbench_router(target_, soon(), nullptr).error(), WorkbenchErrorKind::kIdentity);
}

TEST_F(EngineTest, ChunkedStreamIsDecodedBeforeLinesAreSplit) {
  const std::string events = chat_event("Hel") + chat_event("lo wor") + chat_event("ld") + "data: [DONE]\n\n";
  // Chunk boundaries fall inside words and inside the event lines themselves.
  std::vector<std::string> chunks;
  // Seven bytes per chunk cuts the stream without regard to events. If lines were split before the
  // chunk framing was removed, the size lines would end up in the middle of the JSON.
  for (std::size_t at = 0; at < events.size(); at += 7) chunks.push_back(events.substr(at, 7));
  router_.script("POST", "/v1/chat/completions", {chat_stream(chunks)});
  auto connection = connect();
  ASSERT_TRUE(connection);
  const ChatStreamContext context{"1024x1024", &sink_, "op", "c", "m"};
  auto answer = stream_chat_completion(*connection, "/v1/chat/completions", "Bearer k", "{}", soon(), context);
  ASSERT_TRUE(answer) << workbench_error_code(answer.error());
  EXPECT_EQ(*answer, "Hello world");
  // Each delta carries the whole text so far, not just the new part, so a listener replaces what
  // it shows. The closing [DONE] adds no event.
  EXPECT_EQ(sink_.summary(), (std::vector<std::string>{"delta:Hel", "delta:Hello wor", "delta:Hello world"}));
}

TEST_F(EngineTest, StreamEndsAtDoneOnAKeptOpenConnection) {
  // The head gives neither a length nor chunked framing, so by HTTP rules the body would run until
  // the connection closes. Only the [DONE] line can end this stream early.
  RawAnswer answer{
      {RawPiece{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + chat_event("hi") + "data: [DONE]\n\n",
                {}}},
      false,
      true};
  router_.script("POST", "/v1/chat/completions", {answer});
  auto connection = connect();
  ASSERT_TRUE(connection);
  const auto started = Clock::now();
  auto text = stream_chat_completion(*connection, "/v1/chat/completions", "Bearer k", "{}",
                                     Clock::now() + std::chrono::seconds(30), {"1024x1024", nullptr, "", "", ""});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hi");
  // The deadline is 30 seconds, so finishing within 5 shows that the reader stopped at [DONE] and
  // did not wait for a close or a timeout.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

TEST_F(EngineTest, StreamFailures) {
  router_.script("POST", "/v1/chat/completions", {http_answer(500, "text/plain", "no")});
  auto connection = connect();
  ASSERT_TRUE(connection);
  // An HTTP error status is reported as kChatFailed, although the connection itself was set up
  // properly.
  EXPECT_EQ(stream_chat_completion(*connection, "/v1/chat/completions", "Bearer k", "{}", soon(), {}).error(),
            WorkbenchErrorKind::kChatFailed);
}

TEST_F(EngineTest, CatalogsAndReadiness) {
  router_.set_models({"a", "a", "b/c"}, {"a", "b/c"});
  auto readiness = service_->fetch_catalogs(target_, "key");
  ASSERT_TRUE(readiness);
  // From a, a and b/c the chat list keeps one a and drops b/c. Since a is in both lists given to
  // the router, being in the second is not what removes a model.
  EXPECT_EQ(readiness->chat_models, (std::vector<std::string>{"a"}));
  ASSERT_EQ(readiness->image_models.size(), 2U);
  EXPECT_EQ(readiness->reason, "WORKBENCH_MODEL_MISSING");
  EXPECT_NE(router_.requests_to("/v1/models")[0].find("Authorization: Bearer key\r\n"), std::string::npos);

  ASSERT_TRUE(service_->store().create_conversation("a", "cx/gpt-5.5-image", "1024x1024"));
  auto view = service_->readiness_view(true, true);
  // The router did not list this model, yet the view still shows it, marked as not allowed.
  // Whether edits are verified is a separate property and stays true.
  EXPECT_EQ(view.image_models[0].id, "cx/gpt-5.5-image");
  EXPECT_TRUE(view.image_models[0].verified_edit);
  EXPECT_FALSE(view.image_models[0].allowed);
  // Sixty characters cover exactly the first three fields, which fixes their order and shows that
  // a missing credential alone is reported as such.
  EXPECT_EQ(contract::to_compact(readiness_json(service_->readiness_view(false, true))).substr(0, 60),
            R"({"ready":false,"has_credential":false,"router_trusted":true,)");

  // One bad element rejects the whole list: no models at all, an id with a leading space, text
  // after the JSON value, and an id of 257 characters.
  for (const std::string& body :
       {std::string(R"({"data":[]})"), std::string(R"({"data":[{"id":" a"}]})"),
        std::string(R"({"data":[{"id":"a"}]} x)"), R"({"data":[{"id":")" + std::string(257, 'x') + R"("}]})"}) {
    EXPECT_EQ(read_model_list(body).error(), WorkbenchErrorKind::kNotReady) << body;
  }
}

TEST_F(EngineTest, SendEndToEnd) {
  const std::string image = png_bytes(16, 16, "made");
  const std::string answer =
      "好的，马上画。\n```image\n{\"action\":\"generate\",\"prompt\":\"a red fox in "
      "snow\",\"size\":\"1024x1024\"}\n```";
  std::vector<std::string> chunks;
  // Nine bytes hold three of these Chinese characters. The first two pieces carry six, and the
  // third carries the last one, the newline and "```im", so the image block's opening marker is
  // split across two events and must not leak into the visible text.
  for (std::size_t at = 0; at < answer.size(); at += 9) chunks.push_back(chat_event(answer.substr(at, 9)));
  router_.script("POST", "/v1/chat/completions", {chat_stream(chunks)});
  router_.script("POST", "/v1/images/generations", {http_answer(200, "image/png", image)});
  ASSERT_TRUE(service_->fetch_catalogs(target_, "sk-test"));
  const std::string id = conversation();

  auto result =
      run_workbench_send(*service_, SendInput{id, "  画一只狐狸  ", false, std::nullopt, target_, "sk-test"}, sink_);
  ASSERT_TRUE(result) << workbench_error_code(result.error());
  auto summary = sink_.summary();
  // Entries are read from the back because the number of deltas varies. With at least five, the
  // lowest such index is 5 - 4 = 1, so the unsigned subtraction cannot wrap.
  ASSERT_GE(summary.size(), 5U);
  EXPECT_EQ(summary[0], "phase:requesting");
  EXPECT_EQ(summary[1], "phase:thinking");
  EXPECT_EQ(summary[summary.size() - 3], "phase:imaging");
  EXPECT_EQ(summary[summary.size() - 2], "image:succeeded");
  EXPECT_EQ(summary.back(), "done");
  // The last delta before imaging is the final visible text, without the image block or the
  // newline before it.
  EXPECT_EQ(summary[summary.size() - 4], "delta:好的，马上画。");

  ASSERT_EQ(result->messages.size(), 2U);
  // The input had spaces at both ends; the stored message, the title and the text sent to the
  // model all use the trimmed form.
  EXPECT_EQ(result->messages[0].visible_text, "画一只狐狸");
  EXPECT_EQ(result->messages[1].visible_text, "好的，马上画。");
  // A finished answer has no phase left.
  EXPECT_FALSE(result->messages[1].phase);
  EXPECT_EQ(result->conversations[0].title, "画一只狐狸");
  ASSERT_EQ(result->jobs.size(), 1U);
  EXPECT_EQ(result->jobs[0].status, "succeeded");
  // The id can be computed from the image bytes alone, which is how the test knows the file name
  // to look for.
  EXPECT_EQ(result->jobs[0].output_asset_id, workbench_asset_id(image));
  EXPECT_TRUE(
      std::filesystem::exists(workbench_store_paths(dir_.path()).assets / (workbench_asset_id(image) + ".png")));

  const auto images = router_.requests_to("/v1/images/generations");
  ASSERT_EQ(images.size(), 1U);
  // The conversation had no image model, so the one here was chosen during the send. The prompt
  // and size come from the model's image block, and matching the end of the request also fixes the
  // key order.
  EXPECT_TRUE(images[0].ends_with(
      R"({"model":"ag/gemini-3.1-flash-image","n":1,"prompt":"a red fox in snow","size":"1024x1024"})"));
  EXPECT_NE(images[0].find("Authorization: Bearer sk-test\r\n"), std::string::npos);
  const auto chats = router_.requests_to("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1U);
  // The body starts after the blank line; the 4 skips its CR LF CR LF.
  const std::string body = chats[0].substr(chats[0].find("\r\n\r\n") + 4);
  auto parsed = contract::read_json(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["model"], "gemini-3.8-flash");
  EXPECT_EQ((*parsed)["stream"], true);
  // Checked on the raw text because parsing would hide the key order.
  EXPECT_EQ(body.substr(0, 12), R"({"messages":)");
  EXPECT_EQ((*parsed)["messages"].back()["content"], "画一只狐狸");
  // A finished send must give back the operation slot, or the next one would be refused as busy.
  EXPECT_FALSE(service_->busy());
}

TEST_F(EngineTest, RegenerateFailureAndOwnership) {
  router_.script("POST", "/v1/images/generations", {http_answer(500, "text/plain", "boom")});
  const std::string id = conversation("ag/gemini-3.1-flash-image");
  const std::string other = conversation("ag/gemini-3.1-flash-image");
  ASSERT_TRUE(service_->store().append_exchange(id, true, "draw", "m_u", "m_a", std::nullopt));
  std::vector<std::string> jobs;
  // The answer is attached to the message id from the exchange above, so the exchange must exist
  // first. The new job ids are returned through the last argument.
  ASSERT_TRUE(service_->store().record_answer("m_a", "ok", {{"generate", "a fox", "1024x1024"}}, jobs));
  // The job starts out failed with a timeout, so the different error found later proves that the
  // retry replaced it.
  ASSERT_TRUE(service_->store().set_job_result(jobs[0], "failed", std::nullopt, WorkbenchErrorKind::kTimeout));

  // The job belongs to another conversation, so it is refused before any event is emitted.
  EXPECT_EQ(run_workbench_regenerate(*service_, {other, jobs[0], std::nullopt, target_, "k"}, sink_).error(),
            WorkbenchErrorKind::kFailed);
  EXPECT_TRUE(sink_.summary().empty());

  auto result = run_workbench_regenerate(*service_, {id, jobs[0], std::nullopt, target_, "k"}, sink_);
  EXPECT_EQ(result.error(), WorkbenchErrorKind::kImageFailed);
  auto snapshot = service_->store().snapshot();
  EXPECT_EQ(snapshot->jobs[0].status, "failed");
  EXPECT_EQ(snapshot->jobs[0].error_kind, "WORKBENCH_IMAGE_FAILED");
  // A failed run ends with the image status; no done event follows it.
  EXPECT_EQ(sink_.summary(), (std::vector<std::string>{"phase:imaging", "image:failed"}));
}

TEST_F(EngineTest, MissingReferenceFailsTheJob) {
  const std::string id = conversation("ag/gemini-3.1-flash-image");
  ASSERT_TRUE(service_->store().append_exchange(id, true, "edit", "m_u", "m_a", std::nullopt));
  std::vector<std::string> jobs;
  ASSERT_TRUE(service_->store().record_answer("m_a", "ok", {{"edit", "a fox", "1024x1024"}}, jobs));
  // The reference is 64 characters long but names no stored asset. This gives kFailed, not
  // kImageFailed, and the job must still end as failed.
  EXPECT_EQ(run_workbench_regenerate(*service_, {id, jobs[0], std::string(64, 'a'), target_, "k"}, sink_).error(),
            WorkbenchErrorKind::kFailed);
  EXPECT_EQ(service_->store().snapshot()->jobs[0].status, "failed");
}

TEST_F(EngineTest, BusySlotRefusesASecondOperation) {
  // Takes the single operation slot by hand, as a running send would.
  auto flag = service_->begin_operation("op_1", "c");
  ASSERT_TRUE(flag);
  EXPECT_EQ(run_workbench_send(*service_, {"c", "hi", false, std::nullopt, target_, "k"}, sink_).error(),
            WorkbenchErrorKind::kBusy);
  // The refused send must not release a slot it never held.
  EXPECT_TRUE(service_->busy());
  service_->cancel_operation();
  EXPECT_TRUE((*flag)->load());
  service_->end_operation();
  // With the slot free, the same call gets past the busy check and stops at the blank text
  // instead.
  EXPECT_EQ(run_workbench_send(*service_, {"c", "  ", false, std::nullopt, target_, "k"}, sink_).error(),
            WorkbenchErrorKind::kInputEmpty);
}

TEST_F(EngineTest, AssetScheme) {
  auto stored = service_->store().store_asset(*validate_workbench_image(png_bytes(2, 2)), "import");
  ASSERT_TRUE(stored);
  // Both URL forms lead to the same asset. A query string here, and an extra path segment in the
  // second form below, do not prevent the match.
  auto ok = serve_image_asset(service_.get(), "http://image-asset.localhost/" + stored->id + "?v=1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, png_bytes(2, 2));
  EXPECT_EQ(ok.headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "image/png"},
                                                                          {"X-Content-Type-Options", "nosniff"},
                                                                          {"Cache-Control", "no-store, private"}}));
  EXPECT_EQ(serve_image_asset(service_.get(), "image-asset://localhost/" + stored->id + "/x").status, 200);
  // An unknown id, a path that climbs, an id one character short and a wrong host all get the same
  // empty 404, so the answer does not tell which check failed.
  for (const std::string& uri :
       {"image-asset://localhost/" + std::string(64, 'b'), "image-asset://localhost/../" + stored->id,
        "image-asset://localhost/" + stored->id.substr(1), "image-asset://other/" + stored->id}) {
    auto missing = serve_image_asset(service_.get(), uri);
    EXPECT_EQ(missing.status, 404) << uri;
    EXPECT_TRUE(missing.body.empty());
  }
  EXPECT_EQ(serve_image_asset(nullptr, "image-asset://localhost/" + stored->id).status, 404);
}

// A listener of another process answers /version as if it were us; it must never see the key.
TEST(WorkbenchPeerProof, ForeignListenerNeverReceivesTheKey) {
  // One pipe brings the port from the child, one tells the child to stop, and one brings back what
  // it received.
  int port_pipe[2];
  int stop_pipe[2];
  int log_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  ASSERT_EQ(::pipe(stop_pipe), 0);
  ASSERT_EQ(::pipe(log_pipe), 0);
  // Read before the fork, because in the child getpid would return the child's own pid.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      // Claims the parent's pid in its version answer, so the answer alone looks right and just
      // the true owner of the socket differs.
      FakeRouter impostor(testsupport::FakeRouterIdentity{static_cast<std::int32_t>(parent)});
      const std::uint16_t port = impostor.port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      // Blocks until the parent has finished its attempts; the router keeps serving meanwhile.
      char byte = 0;
      (void)!::read(stop_pipe[0], &byte, 1);
      std::string all;
      for (const auto& request : impostor.requests()) all += request;
      (void)!::write(log_pipe[1], all.data(), all.size());
      impostor.stop();
    }
    ::_exit(0);
  }
  std::uint16_t port = 0;
  // Waits until the child's router has a port, so the parent cannot connect too early.
  ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  TempDir dir;
  auto service = WorkbenchService::open(workbench_store_paths(dir.path()));
  ASSERT_TRUE(service);
  const auto target = target_for("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(connect_workbench_router(target, soon(), nullptr).error(), WorkbenchErrorKind::kIdentity);
  EXPECT_EQ((*service)->fetch_catalogs(target, "sk-secret").error(), WorkbenchErrorKind::kIdentity);
  ::close(log_pipe[1]);
  (void)!::write(stop_pipe[1], "x", 1);
  std::string log;
  char buffer[4096];
  // Reading stops at end of file, which comes once the child exits. The parent closed its own
  // write end above; left open, it would keep this loop waiting forever.
  ssize_t n = 0;
  while ((n = ::read(log_pipe[0], buffer, sizeof buffer)) > 0) log.append(buffer, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(child, &status, 0);
  // Shows that the impostor really was contacted. With an empty log the two checks below would
  // pass without proving anything.
  EXPECT_NE(log.find("GET /version"), std::string::npos);
  EXPECT_EQ(log.find("sk-secret"), std::string::npos);
  EXPECT_EQ(log.find("Authorization"), std::string::npos);
}

}  // namespace
}  // namespace lorq::workbench
