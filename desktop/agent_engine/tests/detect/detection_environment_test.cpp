// Which values of the Agents' variables count: only absolute paths that are text.
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "detect/detection.hpp"

namespace lorq::agent_engine {
namespace {

using lorq::agent::Agent;

// The cases pair each variable with a value that counts and one or more that must be ignored, so a
// change to the rule for one Agent can't pass on another's result.
TEST(DetectionEnvironment, OnlyAbsoluteTextValuesCount) {
  const std::filesystem::path home = "/h";
  const std::map<Agent, std::string> defaults = {{Agent::kClaude, "/h/.claude/settings.json"},
                                                 {Agent::kOpencode, "/h/.config/opencode/opencode.json"},
                                                 {Agent::kCodex, "/h/.codex/config.toml"}};
  struct Case {
    const char* variable;
    Agent agent;
    std::string value;
    std::string path;  // empty: the default
  };
  // Three byte sequences here are not UTF-8: 0xFF never occurs in it, 0xC3 needs a continuation
  // byte but meets "(", and ED A0 80 encodes a surrogate. The first literal is split because \xFF
  // followed by "d" would be read as one longer hex escape.
  const Case cases[] = {
      {"CLAUDE_CONFIG_DIR", Agent::kClaude, "/elsewhere", "/elsewhere/settings.json"},
      {"CLAUDE_CONFIG_DIR", Agent::kClaude,
       "/bad\xFF"
       "dir",
       ""},
      {"CLAUDE_CONFIG_DIR", Agent::kClaude, "relative", ""},
      {"OPENCODE_CONFIG", Agent::kOpencode, "/o/opencode.json", "/o/opencode.json"},
      {"OPENCODE_CONFIG", Agent::kOpencode, "/o/\xC3(.json", ""},
      {"CODEX_HOME", Agent::kCodex, "/c", "/c/config.toml"},
      {"CODEX_HOME", Agent::kCodex, "/c\xED\xA0\x80", ""},
  };
  for (const auto& c : cases) {
    DetectionEnvironment environment;
    environment.home = home;
    // Variables other than the case's own read as empty, which stands for unset.
    environment.get_env = [&](std::string_view name) { return name == c.variable ? c.value : std::string(); };
    auto located = resolve_agent_config_paths(environment);
    ASSERT_TRUE(located.has_value());
    // With "relative" the result must be /h/.claude/settings.json, as if nothing were set.
    EXPECT_EQ(located->at(c.agent).path, c.path.empty() ? defaults.at(c.agent) : c.path)
        << c.variable << " " << c.value;
  }

  // The process's own variables go through the same rule.
  ::setenv("CODEX_HOME", "/c\xFF", 1);
  EXPECT_EQ(process_environment()("CODEX_HOME"), "");
  ::setenv("CODEX_HOME", "/c", 1);
  EXPECT_EQ(process_environment()("CODEX_HOME"), "/c");
  ::unsetenv("CODEX_HOME");
}

}  // namespace
}  // namespace lorq::agent_engine
