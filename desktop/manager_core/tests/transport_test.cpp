/*
 * Drives the manager's thread from outside: request lines go into a transport and answer lines
 * come back on a response stream. One group of tests uses the fixture's session, which goes
 * through real initialisation and trades one line for one answer at a time. The other spawns
 * managers from a bare setup, some with a replacement dispatch, to observe shutdown, queue limits
 * and callback delivery. The two sides run independently, so the tests poll, wait with a deadline
 * or block on the next answer.
 */
#include <lorq/manager/transport.hpp>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support.hpp"

namespace lorq::manager {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

// One line each way through a real session: initialisation with its stand-ins, the manager
// thread and both channels.
class SessionThroughThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto setup = init_embedded_manager("5b0c6c1e-0d4f-4c55-9a43-2f3a3bd1b9a7", {"installation-1", 0}, data_.path(),
                                       {"https://relay.vornelith.invalid", ""});
    ASSERT_TRUE(setup.has_value()) << setup.error().message;
    setup_ = *setup;
    auto connection = spawn_manager_core(setup_);
    ASSERT_TRUE(connection.has_value());
    connection_.emplace(std::move(*connection));
  }

  // Keeps send and receive in lockstep, so an answer is matched to its line by order alone. The
  // receive has no deadline, so an unanswered line would stall the test here; an ended stream
  // gives "<ended>", which equals no expected answer.
  std::string exchange(const std::string& line) {
    auto sent = connection_->transport.send(line);
    EXPECT_TRUE(sent.has_value());
    auto item = connection_->responses.receive();
    EXPECT_TRUE(item.has_value());
    return item ? item->response_line : std::string("<ended>");
  }

  TempDir data_;
  std::shared_ptr<const ManagerSetup> setup_;
  // Declared last, so it is destroyed first, before the setup it was spawned from and the folder
  // that setup was given.
  std::optional<ManagerConnection> connection_;
};

TEST_F(SessionThroughThread, FramingTableIsByteExact) {
  // Two shapes of one refusal: the id is null when the line as a whole is rejected or its id is
  // unusable, and is echoed when the id was readable and the method is missing, empty or of the
  // wrong type.
  const std::string invalid_null = R"({"id":null,"error":{"code":"INVALID_REQUEST","message":"invalid request"}})";
  const std::string invalid_a = R"({"id":"a","error":{"code":"INVALID_REQUEST","message":"invalid request"}})";
  // The enclosing object counts as a level: 127 arrays inside it make 128, which still parses and
  // fails later as parameters, while 128 arrays make 129 and the whole line is refused, losing its
  // id.
  const std::string deep_ok = std::string(R"({"id":"a","method":"manager.info","params":)") + std::string(127, '[') +
                              std::string(127, ']') + "}\n";
  const std::string deep_refused = std::string(R"({"id":"a","method":"manager.info","params":)") +
                                   std::string(128, '[') + std::string(128, ']') + "}\n";
  struct Case {
    std::string line;
    std::string answer;
  };
  // All cases share one session, so the table also shows that a refused line does not end it. The
  // entry ending in two newlines must yield a single answer, since a second one would be taken as
  // the reply to the next case.
  const std::vector<Case> cases = {
      {"{\"id\":5,\"method\":\"router.status\"}\n", invalid_null},
      {"{\"id\":\"a\",\"method\":\"router.nope\"}\n",
       R"({"id":"a","error":{"code":"UNKNOWN_METHOD","message":"unknown method"}})"},
      {"{\"id\":\"a\",\"method\":\"Router.Status\"}\n",
       R"({"id":"a","error":{"code":"UNKNOWN_METHOD","message":"unknown method"}})"},
      {"{\"id\":\"a\",\"method\":\"\"}\n", invalid_a},
      {"{\"id\":\"a\"}\n", invalid_a},
      {"{\"id\":\"a\",\"method\":7}\n", invalid_a},
      {"{\"id\":\"a\",\"method\":\"router.status\",\"id\":3}\n", invalid_null},
      {"{\"id\":\"a\",\"method\":\"manager.info\"}{\"id\":\"b\",\"method\":\"manager.info\"}\n", invalid_null},
      {"{\"id\":\"a\",\"method\":\"manager.info\"}\f\n", invalid_null},
      {"{\"id\":\"a\",\"method\":\"manager.info\"}\r\n", testing::manager_info_answer("a")},
      {"  \t{\"id\":\"a\",\"method\":\"manager.info\"} \t\r\n\n", testing::manager_info_answer("a")},
      {"{\"id\":\"a\",\"method\":\"manager.info\"}", testing::manager_info_answer("a")},
      {"[\"a\",\"manager.info\"]\n", testing::manager_info_answer("a")},
      {"[\"a\",\"manager.info\",null]\n", testing::manager_info_answer("a")},
      {"[\"a\"]\n", invalid_null},
      {"\"manager.info\"\n", invalid_null},
      {"\n", invalid_null},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"method\":\"manager.info\"}\n", invalid_null},
      {"{\"id\":\"a\xFF\",\"method\":\"manager.info\"}\n", invalid_null},
      {"{\"id\":\"a\",\"method\":{\"manager.info\":null},\"x\":[1]}\n", testing::manager_info_answer("a")},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":{\"x\":1}}\n",
       R"({"id":"a","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":[1]}\n",
       R"({"id":"a","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":\"x\"}\n",
       R"({"id":"a","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":null}\n", testing::manager_info_answer("a")},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":[]}\n", testing::manager_info_answer("a")},
      {"{\"id\":\"a\",\"method\":\"manager.info\",\"params\":{}}\n", testing::manager_info_answer("a")},
      {deep_ok, R"({"id":"a","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
      {deep_refused, invalid_null},
      {"{\"id\":\"\",\"method\":\"router.migrate_legacy\",\"params\":{\"x\":1}}\n",
       R"({"id":"","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
      {"{\"id\":\"desktop-3\",\"method\":\"agent.write\",\"params\":{\"api_key\":\"sk-secret\"}}\n",
       R"({"id":"desktop-3","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.line), c.answer) << c.line;
  }
}

// A text as params decodes for no method (this session has every service, the Agent
// operations service included).
TEST_F(SessionThroughThread, EveryMethodRefusesATextAsParams) {
  // The cast relies on the method values running from 0 to kMethodCount - 1 without gaps.
  for (std::size_t i = 0; i < contract::kMethodCount; ++i) {
    const auto method = static_cast<contract::Method>(i);
    std::string name(contract::method_name(method));
    // The newline sits in an ordinary literal because a raw string would send a backslash and an
    // "n" instead.
    EXPECT_EQ(exchange(R"({"id":"m","method":")" + name +
                       R"(","params":"x"})"
                       "\n"),
              R"({"id":"m","error":{"code":"INVALID_PARAMS","message":"invalid method parameters"}})")
        << name;
  }
}

TEST_F(SessionThroughThread, ThreadIsNamedAndClosingTheTransportEndsIt) {
  EXPECT_EQ(exchange("{\"id\":\"a\",\"method\":\"manager.info\"}\n"), testing::manager_info_answer("a"));
  // Linux keeps at most 15 characters of a thread name, exactly the length searched for here, so a
  // longer name has to be looked up in its cut form.
  EXPECT_GE(testing::count_threads_named("lorq-manager-co"), 1);
  // Just the transport is moved out; the response stream stays in connection_, so its end can
  // still be observed.
  close_manager_transport(std::move(connection_->transport));
  EXPECT_FALSE(connection_->responses.receive().has_value());

  // A later launch works with a fresh session.
  auto again = spawn_manager_core(setup_);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->transport.send("{\"id\":\"b\",\"method\":\"manager.info\"}\n").has_value());
  auto item = again->responses.receive();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->response_line, testing::manager_info_answer("b"));
}

TEST(ManagerThread, SendAfterTheThreadEndedFailsRecoverably) {
  auto connection = spawn_manager_core(testing::bare_setup());
  ASSERT_TRUE(connection.has_value());
  // Dropping the response stream ends the thread at its next answer.
  connection->responses.close();
  // Accepted because the thread is still waiting for input; answering this line is what makes it
  // run into the closed stream.
  ASSERT_TRUE(connection->transport.send("{\"id\":\"a\",\"method\":\"manager.info\"}\n").has_value());
  std::optional<contract::CommandError> refused;
  // The thread ends in its own time, so further lines may still be accepted for a while. The error
  // is stored in the same pass that returns true, so refused holds a value once this assertion
  // passes.
  ASSERT_TRUE(testing::eventually([&] {
    auto sent = connection->transport.send("{\"id\":\"b\",\"method\":\"manager.info\"}\n");
    if (!sent) refused = sent.error();
    return !sent.has_value();
  }));
  EXPECT_EQ(refused->code, "MANAGER_FAILED");
  EXPECT_EQ(refused->message, "the manager is unavailable; restart the desktop application");
  EXPECT_TRUE(refused->recoverable);

  // A closed transport refuses too.
  auto other = spawn_manager_core(testing::bare_setup());
  ASSERT_TRUE(other.has_value());
  other->transport.close();
  auto sent = other->transport.send("{}\n");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().code, "MANAGER_FAILED");
}

// A dispatch that takes a while, so that the transport can be closed while it runs.
asio::awaitable<DispatchOutcome> slow_dispatch(ManagerSession& /*session*/, contract::Request request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  // as_tuple hands back the error code as a value instead of throwing, and that value is dropped,
  // so an interrupted wait would still lead to an answer.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return contract::Json(request.id);
}

TEST(ManagerThread, ClosingWhileServingFinishesTheRequestFirst) {
  ServeOptions options;
  options.dispatch = &slow_dispatch;
  auto connection = spawn_manager_core(testing::bare_setup(options));
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->transport.send("{\"id\":\"slow\",\"method\":\"router.status\"}\n").has_value());
  ASSERT_TRUE(connection->transport.send("{\"id\":\"queued\",\"method\":\"router.status\"}\n").has_value());
  connection->transport.close();
  auto first = connection->responses.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->response_line, R"({"id":"slow","result":"slow"})");
  // A line already handed over before the close is still answered; then the stream ends.
  auto second = connection->responses.receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->response_line, R"({"id":"queued","result":"queued"})");
  EXPECT_FALSE(connection->responses.receive().has_value());
}

std::atomic<int> g_dispatched{0};

asio::awaitable<DispatchOutcome> counting_dispatch(ManagerSession& /*session*/, contract::Request request) {
  // Counted on entry, before the answer reaches the stream, so a request whose answer is still
  // waiting for room is included.
  ++g_dispatched;
  co_return contract::Json(request.id);
}

TEST(ManagerThread, ResponseStreamHoldsSixteenAndKeepsOrder) {
  // The counter outlives a single test run, so a repeated run in the same process must start from
  // zero.
  g_dispatched = 0;
  ServeOptions options;
  options.dispatch = &counting_dispatch;
  auto connection = spawn_manager_core(testing::bare_setup(options));
  ASSERT_TRUE(connection.has_value());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(connection->transport
                    .send(R"({"id":")" + std::to_string(i) +
                          R"(","method":"router.status"})"
                          "\n")
                    .has_value());
  }
  // Sixteen answers fill the stream; the seventeenth waits for room, so no eighteenth runs.
  ASSERT_TRUE(testing::eventually([] { return g_dispatched.load() >= 17; }));
  ::usleep(50000);
  // Sixteen stored answers plus the one waiting make 17. The pause before this gives an eighteenth
  // dispatch time to show itself; without it the check could pass too early.
  EXPECT_EQ(g_dispatched.load(), 17);
  for (int i = 0; i < 20; ++i) {
    ManagerOutput out;
    // Receiving frees places, which lets the waiting answer in and the remaining requests run. The
    // deadline turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(connection->responses.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(3), out),
              ReceiveStatus::kItem);
    EXPECT_EQ(out.response_line, R"({"id":")" + std::to_string(i) + R"(","result":")" + std::to_string(i) + R"("})");
    EXPECT_EQ(out.response_line.find('\n'), std::string::npos);
  }
  ManagerOutput none;
  // The transport is still open, so an empty stream reports a timeout rather than its end; a
  // surplus answer would show up as an item.
  EXPECT_EQ(connection->responses.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), none),
            ReceiveStatus::kTimedOut);
}

TEST(ManagerThread, AsyncReceiveDeliversOnceAndCanBeWithdrawn) {
  auto connection = spawn_manager_core(testing::bare_setup());
  ASSERT_TRUE(connection.has_value());

  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::optional<ManagerOutput>> delivered;
  // Captures the locals by reference, so no request may stay pending past the end of the test. The
  // three registrations below are withdrawn, answered and ended in turn.
  auto handler = [&](std::optional<ManagerOutput> item) {
    std::lock_guard lock(mutex);
    delivered.push_back(std::move(item));
    done.notify_all();
  };

  // Withdrawn before anything arrives: the answer stays queued for the next receive.
  connection->responses.async_receive(handler);
  EXPECT_TRUE(connection->responses.cancel_async_receive());
  EXPECT_FALSE(connection->responses.cancel_async_receive());
  ASSERT_TRUE(connection->transport.send("{\"id\":\"1\",\"method\":\"manager.info\"}\n").has_value());
  auto queued = connection->responses.receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->response_line, testing::manager_info_answer("1"));

  // Pending when the answer is made: delivered from the manager thread.
  connection->responses.async_receive(handler);
  ASSERT_TRUE(connection->transport.send("{\"id\":\"2\",\"method\":\"manager.info\"}\n").has_value());
  {
    // The wait releases the mutex while it sleeps so the handler can append, and the block ends to
    // unlock it before the same mutex is taken again below.
    std::unique_lock lock(mutex);
    // A count of exactly one also shows that the withdrawn request was not delivered.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(3), [&] { return delivered.size() == 1; }));
    ASSERT_TRUE(delivered[0].has_value());
    EXPECT_EQ(delivered[0]->response_line, testing::manager_info_answer("2"));
  }

  // The end of the stream reaches a pending request as nothing.
  connection->responses.async_receive(handler);
  connection->transport.close();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(3), [&] { return delivered.size() == 2; }));
  EXPECT_FALSE(delivered[1].has_value());
}

}  // namespace
}  // namespace lorq::manager
