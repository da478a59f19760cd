#pragma once
// Shared by the agent driver's file-layer ops.
#include <expected>
#include <memory>

#include <lorq/agent_engine/error.hpp>
#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>

#include "agent_ops.hpp"

namespace lorq_dev {

// The fault-injecting file operations an op's "faults" argument asks for (none: every
// call goes through unchanged).
std::expected<std::unique_ptr<lorq::platform::FaultyFileOps>, AgentOpError> faulty_ops_from(
    const lorq::contract::Json& args);

// The file operation a fault names ("open", "read", "rename", ...).
std::optional<lorq::platform::FileOp> file_op_named(std::string_view name);

// An engine error as the driver prints it.
inline AgentOpError op_error(const lorq::agent_engine::OperationError& error) {
  return AgentOpError{std::string(lorq::contract::enum_name(error.code)), error.message, error.path, error.rule};
}

}  // namespace lorq_dev
