#pragma once
// The backups of earlier writes: one that holds only what our writes wrote goes with the cleanup,
// any other stays, and the preview names each as it is.

#include <vector>

#include "cleanup/cleanup_one_file.hpp"

namespace lorq::agent_engine::cleanup_detail {

// Every backup the preview names goes into its token: one that goes, changes or comes back
// before the write makes the write stale.
void note_named_backups(CleanupPlan& plan, const std::vector<AgentWarning>& warnings);

// Step: the backups earlier writes took of this file. One whose bytes are a version the
// record names as ours alone holds nothing of the user's: it goes with the cleanup, and the
// preview lists it on the file's effect (on a notice of its own when the cleanup changes
// nothing of the file; `operation` is that notice's). Any other backup of the file stays,
// and the preview says so, so that the page says it only where it is true.
void plan_earlier_backups(CleanupPlan& plan, const OneFile& one, FileOperation operation);

}  // namespace lorq::agent_engine::cleanup_detail
