/*
 * Checks how a management request goes from a row of the method table to its answer. A row's
 * prepare step decodes the parameters and returns either a finished outcome or a job to run later.
 * Some tests call rows directly, with small handlers built on the spot; others drive the whole
 * dispatcher as a coroutine on an io_context that is run to its end. The sessions have no
 * services, so the refusals show which check comes first.
 */
#include "dispatcher.hpp"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <lorq/contract/build_identity.hpp>

#include "session_state.hpp"

namespace lorq::manager {
namespace {

namespace asio = boost::asio;
using contract::ErrorCode;
using contract::Method;

// Runs a row without the dispatcher or its threads: a refusal or an inline answer is already in
// prepared, otherwise the job is called right here on the test's thread.
DispatchOutcome run(const MethodRow& row, ManagerSession& session, const contract::Json& params) {
  PreparedCall prepared = row.prepare(session, params);
  if (auto* answer = std::get_if<DispatchOutcome>(&prepared)) return std::move(*answer);
  return std::get<BlockingJob>(prepared)();
}

DispatchOutcome dispatch(ManagerSession& session, Method method, std::optional<contract::Json> params) {
  asio::io_context runtime(1);
  contract::Request request{.id = "t", .method = method, .params = std::move(params)};
  auto answer = asio::co_spawn(runtime, dispatch_management_request(session, std::move(request)), asio::use_future);
  // run() returns once the coroutine has finished, so the future is ready. Calling get() first
  // would wait forever, as nothing else drives this context.
  runtime.run();
  return answer.get();
}

TEST(MethodTable, OneRowAMethodInMethodOrder) {
  const auto rows = method_rows();
  ASSERT_EQ(rows.size(), contract::kMethodCount);
  // Rows are reached by casting a Method to an index, as the last two checks do, so a row out of
  // order would stand for another method.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].method, static_cast<Method>(i)) << i;
    EXPECT_TRUE(rows[i].prepare) << contract::method_name(rows[i].method);
  }
  // Only the answer from memory runs on the manager thread; the router's answers block.
  EXPECT_FALSE(rows[static_cast<std::size_t>(Method::kManagerInfo)].blocking);
  EXPECT_TRUE(rows[static_cast<std::size_t>(Method::kRouterStart)].blocking);
}

TEST(MethodTable, RowsDecodeTheirRecordAndEncodeTheirResult) {
  ManagerSession session;
  contract::RouterLogs logs{.lines = {"one", "two"}};
  int calls = 0;
  const MethodRow blocking = blocking_row<contract::RouterLogsParams>(
      Method::kRouterLogs,
      [&](ManagerSession&, contract::RouterLogsParams params)
          -> std::expected<std::function<contract::RouterLogs()>, contract::ProtocolError> {
        ++calls;
        if (params.limit == 99) {
          return std::unexpected(contract::protocol_error(ErrorCode::kInvalidParams, "limit refused"));
        }
        // The job holds its own copy of logs, so resizing it leaves both lines in place for the
        // next case. A limit of 0 gives an empty list.
        return [logs, limit = params.limit]() mutable {
          logs.lines.resize(limit);
          return logs;
        };
      });
  EXPECT_TRUE(blocking.blocking);

  struct Case {
    const char* params;
    bool decoded;
    DispatchOutcome answer;
  };
  // Parameters may come as an object or by position, so [2] means limit 2, and {} falls back to 0.
  // A string limit or an unknown key is refused before the handler runs, which the calls counter
  // checks.
  const Case cases[] = {
      {R"({"limit":1})", true, contract::Json::parse(R"({"lines":["one"]})")},
      {R"([2])", true, contract::Json::parse(R"({"lines":["one","two"]})")},
      {R"({})", true, contract::Json::parse(R"({"lines":[]})")},
      {R"({"limit":99})", true, std::unexpected(contract::protocol_error(ErrorCode::kInvalidParams, "limit refused"))},
      {R"({"limit":"1"})", false, std::unexpected(contract::invalid_params_error())},
      {R"({"limit":1,"extra":true})", false, std::unexpected(contract::invalid_params_error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const int before = calls;
    EXPECT_EQ(run(blocking, session, contract::Json::parse(c.params)), c.answer);
    EXPECT_EQ(calls - before, c.decoded ? 1 : 0);
  }

  const MethodRow immediate = inline_row<contract::EmptyParams>(
      Method::kManagerInfo, [](ManagerSession& s, contract::EmptyParams) { return s.info; });
  EXPECT_FALSE(immediate.blocking);
  session.info = contract::manager_build_info();
  EXPECT_EQ(run(immediate, session, contract::Json::object()), contract::encode_result(session.info));
  EXPECT_EQ(run(immediate, session, contract::Json::parse("[1]")),
            DispatchOutcome(std::unexpected(contract::invalid_params_error())));
}

TEST(MethodTable, BlockingJobsRunOffTheManagerThread) {
  ManagerSession session;
  // The occupant inspection has no service in this session: refused on the calling thread.
  EXPECT_EQ(dispatch(session, Method::kRouterInspectOccupant, std::nullopt),
            DispatchOutcome(std::unexpected(method_unavailable_error())));

  std::string job_thread;
  asio::io_context runtime(1);
  auto answer = asio::co_spawn(runtime, run_on_blocking_pool([&job_thread]() -> DispatchOutcome {
                                 // Linux limits a thread name to 16 bytes with its terminating
                                 // zero.
                                 char name[16] = {};
                                 ::pthread_getname_np(::pthread_self(), name, sizeof(name));
                                 job_thread = name;
                                 return contract::Json("ran");
                               }),
                               asio::use_future);
  runtime.run();
  EXPECT_EQ(answer.get(), std::optional<DispatchOutcome>(contract::Json("ran")));
  EXPECT_EQ(job_thread.rfind("lorq-blocking-", 0), 0U) << job_thread;
}

TEST(MethodTable, ServiceChecksBeforeTheParametersWhereTheMethodAsks) {
  ManagerSession session;
  const contract::Json bad_params = contract::Json::parse(R"({"unexpected":1})");
  struct Case {
    Method method;
    DispatchOutcome answer;
  };
  // Both checks would fail for all four methods, so the answer tells which one ran first: the
  // service check for the first two, the parameters for the others.
  const Case cases[] = {
      {Method::kRouterMigrateLegacy, std::unexpected(method_unavailable_error())},
      {Method::kAgentDetect, std::unexpected(method_unavailable_error())},
      {Method::kRouterInspectOccupant, std::unexpected(contract::invalid_params_error())},
      {Method::kApikeyUsage, std::unexpected(contract::invalid_params_error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(contract::method_name(c.method)));
    EXPECT_EQ(dispatch(session, c.method, bad_params), c.answer);
  }
}

}  // namespace
}  // namespace lorq::manager
