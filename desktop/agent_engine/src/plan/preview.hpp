#pragma once
// The Agent preview: a finished write plan as the window shows it before anything is
// written. The managed fragments, one effect per planned file, the drift and collisions,
// the Codex approval and the change to the last-applied record, with the revision token
// the write must bring back. It reads nothing but the Agents' locations, writes nothing,
// and shows "<redacted-api-key>" wherever the API key would stand.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <lorq/agent/preview_records.hpp>
#include <lorq/agent_engine/error.hpp>
#include "detect/detection.hpp"
#include "plan/file_plan.hpp"
#include "tokens/token.hpp"

namespace lorq::agent_engine {

inline constexpr std::string_view kSensitiveBackupWarning = lorq::agent::warning_spec("backup_sensitive").english;

// Signs the revision claims of a plan; its error is returned unchanged.
using RevisionTokenFn =
    std::function<std::expected<std::string, OperationError>(const TokenSigningKey& key, const WritePlan& plan)>;

// Builds the preview of `plan`. The token comes first: when it fails, nothing else runs.
// CONFIG_INVALID "Agent target paths are unavailable" when the Agents cannot be located;
// a fragment that cannot be rendered fails with the renderer's error. The size check of each
// file takes the plan's parsed user files (check_planned_file_size): the plan is spent.
std::expected<lorq::agent::AgentPreview, OperationError> build_agent_preview(const TokenSigningKey& key,
                                                                             const DetectionEnvironment& environment,
                                                                             std::string_view sidecar_path_text,
                                                                             WritePlan& plan,
                                                                             const RevisionTokenFn& revision_token);

}  // namespace lorq::agent_engine
