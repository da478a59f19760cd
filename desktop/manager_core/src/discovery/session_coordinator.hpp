#pragma once
// The session's trusted router coordinator, wired to the embedded router and the session's
// failure record; and the start cut at a deadline that it and `router.start` run.

#include <expected>
#include <memory>

#include <lorq/contract/params.hpp>
#include <lorq/contract/protocol_error.hpp>
#include <lorq/contract/results.hpp>

#include "discovery/trusted_router.hpp"
#include "session_state.hpp"

namespace lorq::manager {

// The view of the router to use: this process's own router when its core runs (its
// executable as binary path, its base URL as listen address), else what discovery finds.
TrustedRouterView current_trusted_router(EmbeddedRouter& router);

struct LifecycleContext;

// `router.start` for the owner, cut at `deadline`: the start runs on one of the session's
// workers and, when the deadline passes first, the answer is OPERATION_TIMEOUT "router start
// timed out" while the worker finishes by itself (the session joins it at its end). After the
// session has ended, nothing starts and the answer is the same.
std::expected<contract::RouterStatus, contract::ProtocolError> start_router_until(SessionWorkers& workers,
                                                                                  const LifecycleContext& context,
                                                                                  contract::RouterOwner owner,
                                                                                  Deadline deadline);

// The coordinator's start: `start_router_until`, its answer as the started router.
std::pair<StartedRouter, std::optional<contract::ProtocolError>> start_router_blocking(SessionWorkers& workers,
                                                                                       const LifecycleContext& context,
                                                                                       bool owner_is_cli,
                                                                                       Deadline deadline);

std::shared_ptr<TrustedRouterCoordinator> new_session_coordinator(const CoordinatorSettings& settings,
                                                                  const ManagerSession& session);

}  // namespace lorq::manager
