#pragma once
// The dispatcher rows of the Agent methods answered by the Agent operations service: the
// parameters checked on the manager thread, the service (and, for the catalog, the trusted
// router) called on a blocking worker without a deadline of its own, so the manager core's
// per-method deadline is what bounds the wait.

#include "dispatcher.hpp"
#include "lifecycle.hpp"

namespace lorq::manager {

MethodRow agent_detect_row();
MethodRow agent_models_row();
MethodRow agent_render_row();
MethodRow agent_preview_row();
// The write in its fixed order: the service's preparation, the catalog token checked again,
// the running router compared with the one the token certifies and asked for its catalog
// anew, the selected models checked against it, then the service's write.
MethodRow agent_write_row();
MethodRow agent_cleanup_preview_row();
MethodRow agent_cleanup_write_row();
// The way out of a journal recovery could not prove: the files stay as they are, the
// journal goes, writes are allowed again.
MethodRow agent_recovery_keep_row();

// The diagnostic summary's Agent lines from the session's service; nothing without one or
// when detection fails.
std::function<std::optional<std::vector<AgentSummary>>()> agent_summaries_of(const ManagerSession& session);

}  // namespace lorq::manager
