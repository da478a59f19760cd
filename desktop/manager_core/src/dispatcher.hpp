#pragma once
// The dispatcher: one decoded request in, its result value or protocol error out.

#include <boost/asio/awaitable.hpp>

#include <lorq/contract/methods.hpp>

#include "serve.hpp"

namespace lorq::manager {

struct ManagerSession;

// Runs on the manager thread, one request at a time. An absent or null params counts as {}.
// Until the method handlers are in place it answers "manager.info" and every other method
// with ROUTER_NOT_READY.
boost::asio::awaitable<DispatchOutcome> dispatch_management_request(ManagerSession& session, contract::Request request);

}  // namespace lorq::manager
