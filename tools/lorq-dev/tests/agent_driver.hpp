#pragma once
// Runs the built `lorq-dev agent` over a batch of request lines and hands back its answers.
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>

namespace lorq_dev_test {

struct AgentRun {
  int exit_code = -1;
  std::vector<lorq::contract::Json> answers;  // one per output line
};

// Feeds `lines` (one request each) to the driver's standard input and reads every answer.
AgentRun run_agent_driver(const std::vector<std::string>& lines);

// {"op": op, "args": args} as one line.
std::string agent_request(std::string_view op, const lorq::contract::Json& args);

}  // namespace lorq_dev_test
