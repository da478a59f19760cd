#pragma once
// Shared by the agent driver's file-layer ops.
#include <expected>
#include <memory>

#include <lorq/contract/faulty_file_ops.hpp>
#include <lorq/contract/json.hpp>

#include "agent_ops.hpp"

namespace lorq_dev {

// The fault-injecting file operations an op's "faults" argument asks for (none: every
// call goes through unchanged).
std::expected<std::unique_ptr<lorq::contract::FaultyFileOps>, AgentOpError> faulty_ops_from(
    const lorq::contract::Json& args);

}  // namespace lorq_dev
