#pragma once
// The two cleanup operations of the Agent operations service: the preview plans one
// Agent's cleanup and signs it; the write takes that token back, proves that the record,
// the files and the plan are what the preview saw, requires the drift answer to match,
// and applies the plan through the journal.
//
// Both run in the service's frame (the preview with the checked lock, which creates
// nothing); the record's existence is tested before the frame and again under the lock.
// Every check before the apply leaves the disk untouched.

#include <expected>
#include <string_view>

#include <lorq/agent/agent.hpp>
#include <lorq/agent/preview_records.hpp>
#include <lorq/agent/write_records.hpp>
#include <lorq/agent_engine/engine.hpp>
#include <lorq/agent_engine/error.hpp>
#include "apply/transaction.hpp"
#include "service/service.hpp"

namespace lorq::agent_engine {

std::expected<ApplyOutcome, OperationError> agent_service_cleanup_write(AgentService& service, lorq::agent::Agent agent,
                                                                        std::string_view revision_token,
                                                                        bool approve_managed_overwrite,
                                                                        Deadline deadline,
                                                                        std::string_view api_key = {});

// The answer record of a committed transaction: each Agent's status, the record's change.
lorq::agent::AgentWriteOutcome agent_write_outcome(const ApplyOutcome& outcome);

}  // namespace lorq::agent_engine
