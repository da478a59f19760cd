#pragma once
// Part of the engine's face beside engine.hpp: the line that tells someone who pointed HOME
// at a scratch folder that a write or cleanup still changes the account's own Agent files.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/agent/agent.hpp>
#include <lorq/agent_engine/engine.hpp>

namespace lorq::agent_engine {

// The engine finds the Agents' files from the account's home (the password database, or
// `home` when the caller names one), never from HOME. When HOME names another folder, the
// line that says which of the account's files a write or cleanup of `agents` would change,
// for someone who pointed HOME at a scratch folder; nothing when HOME is unset or the same
// folder, or when CLAUDE_CONFIG_DIR, OPENCODE_CONFIG and CODEX_HOME lead every one of those
// files out of the account's home.
std::optional<std::string> agent_files_home_notice(const DetectionEnvironment& environment,
                                                   const std::vector<lorq::agent::Agent>& agents);

// Where agent_engine_write and agent_engine_cleanup_write say that line before they change
// anything; nowhere unless set. The harness and the trial program give standard error.
void set_agent_files_notice_sink(std::function<void(std::string_view)> sink);

}  // namespace lorq::agent_engine
