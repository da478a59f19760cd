#pragma once
// The agent engine driver's op table. Each engine module adds its ops from a source file of
// its own with a static `AgentOpRegistrar`, so no central list grows with every module.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <lorq/contract/json.hpp>

namespace lorq_dev {

// One failed op: printed as {"error": {"code", "message", "path"?, "rule"?}}.
struct AgentOpError {
  std::string code;
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> rule;
};

using AgentOpResult = std::expected<lorq::contract::Json, AgentOpError>;
// `args` is always a JSON object.
using AgentOpFn = AgentOpResult (*)(const lorq::contract::Json& args);

// Registers an op at static initialisation; a name given twice aborts at start.
struct AgentOpRegistrar {
  AgentOpRegistrar(std::string_view name, AgentOpFn fn);
};

// The op registered under `name`, or null.
AgentOpFn find_agent_op(std::string_view name);

// An "INVALID_ARGS" error naming the first member of `args` that is not in `allowed`.
std::optional<AgentOpError> refuse_unknown_args(const lorq::contract::Json& args,
                                                std::initializer_list<std::string_view> allowed);

// Reads a required string member; an "INVALID_ARGS" error when it is missing or not a string.
std::expected<std::string, AgentOpError> string_arg(const lorq::contract::Json& args, std::string_view name);

AgentOpError invalid_args(std::string message);

}  // namespace lorq_dev
