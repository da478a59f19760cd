// The detection op of `lorq-dev agent`: the environment comes from the args, so a test
// never reads the real home folder.
#include <map>

#include <lorq/agent/detection_records.hpp>
#include "detect/detection.hpp"

#include "agent_ops.hpp"

namespace lorq_dev {
namespace {

using lorq::contract::Json;

// {"home", "CLAUDE_CONFIG_DIR"?, "OPENCODE_CONFIG"?, "CODEX_HOME"?}: {"agents": [...]} as
// the manager answers agent.detect.
AgentOpResult op_detect(const Json& args) {
  if (auto refused = refuse_unknown_args(args, {"home", "CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "CODEX_HOME"})) {
    return std::unexpected(*refused);
  }
  auto home = string_arg(args, "home");
  if (!home) return std::unexpected(home.error());
  std::map<std::string, std::string, std::less<>> variables;
  for (std::string_view name : {"CLAUDE_CONFIG_DIR", "OPENCODE_CONFIG", "CODEX_HOME"}) {
    if (args.contains(std::string(name))) {
      auto value = string_arg(args, name);
      if (!value) return std::unexpected(value.error());
      variables.emplace(std::string(name), std::move(*value));
    }
  }
  lorq::agent_engine::DetectionEnvironment environment;
  environment.home = *home;
  environment.get_env = [variables](std::string_view name) {
    auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
  auto states = lorq::agent_engine::detect_agents(environment);
  if (!states) return std::unexpected(AgentOpError{"CONFIG_INVALID", states.error(), {}, {}});
  Json out = lorq::agent::agent_detect_value(*states);
  // The manager's own fact beside the answer, for the tests.
  out["explicit_opencode_path"] = (*states)[1].explicit_path;
  return out;
}

const AgentOpRegistrar kDetect("detect", &op_detect);

}  // namespace
}  // namespace lorq_dev
