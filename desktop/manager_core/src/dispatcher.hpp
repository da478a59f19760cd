#pragma once
// The dispatcher: one decoded request in, its result value or protocol error out.

#include <boost/asio/awaitable.hpp>

#include <lorq/contract/methods.hpp>

#include "serve.hpp"

namespace lorq::manager {

struct ManagerSession;

// Runs on the manager thread, one request at a time. An absent or null params counts as {}.
// Router arms run their blocking handler on a worker thread; the rest answer at once.
boost::asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session, contract::Request request);

}  // namespace lorq::manager
