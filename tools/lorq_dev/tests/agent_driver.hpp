#pragma once
// Runs the built `lorq-dev agent` over a batch of request lines and hands back its answers.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/test_support/temp_dir.hpp>

namespace lorq_dev_test {

struct AgentRun {
  int exit_code = -1;
  std::vector<lorq::contract::Json> answers;  // one per output line
};

// Feeds `lines` (one request each) to the driver's standard input and reads every answer.
AgentRun run_agent_driver(const std::vector<std::string>& lines);

// {"op": op, "args": args} as one line.
std::string agent_request(std::string_view op, const lorq::contract::Json& args);

// A fixture home under /tmp, removed with everything in it.
class Home : public lorq::contract::testing::TempDir {
 public:
  Home() : TempDir("lorq-agent-home") {}
  // Writes `text` at `relative`, making the folders on the way.
  void write(const std::string& relative, const std::string& text) const;
};

// A scratch folder under /tmp for the service ops: a home and a state folder beside it,
// removed with everything in it.
class ServiceScratch : public lorq::contract::testing::TempDir {
 public:
  ServiceScratch();
  [[nodiscard]] std::filesystem::path home() const { return path() / "home"; }
  [[nodiscard]] std::filesystem::path state() const { return path() / "data" / "agent-transactions"; }
  // Writes `text` at `relative` in the home with `mode`, making the folders on the way.
  void write(const std::string& relative, const std::string& text, unsigned mode = 0644) const;
  // `extra` with "home" and "state_dir" added.
  [[nodiscard]] lorq::contract::Json args(lorq::contract::Json extra = lorq::contract::Json::object()) const;
};

// Size, mode, modification time and content of every entry under `root`.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

}  // namespace lorq_dev_test
