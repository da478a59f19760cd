#pragma once
// The registration of each group of window command bodies, all called from
// `register_all_commands` (command_table.cpp). Internal to the desktop library.

#include <lorq/desktop/command_dispatcher.hpp>

namespace lorq::manager {
struct APIKeyUsage;
}

namespace lorq::desktop {

// A body that blocks (files under a lock, the network, a dialog) as a deferred one: it runs
// on the process's blocking pool, never on a runtime thread, which the manager's answers and
// the other commands need meanwhile. `thrown` answers a body that throws; without it the
// exception is not caught.
DeferredBody on_blocking_pool(CommandBody body, CommandAnswer (*thrown)() = nullptr);

// The desktop's own rules on a usage answer (counts, amounts, times, units, quota count).
bool validate_usage_response(const manager::APIKeyUsage& usage);

// The request records of the agent, usage and occupant commands.
void register_window_records(CommandDispatcher& dispatcher);
// set_agent_draft_dirty and the records of the quit confirmation.
void register_lifecycle_commands(CommandDispatcher& dispatcher);
void register_identity_commands(CommandDispatcher& dispatcher);
void register_router_commands(CommandDispatcher& dispatcher);
void register_listen_commands(CommandDispatcher& dispatcher);
void register_occupant_commands(CommandDispatcher& dispatcher);
void register_version_commands(CommandDispatcher& dispatcher);
void register_credential_commands(CommandDispatcher& dispatcher);
void register_window_shell_commands(CommandDispatcher& dispatcher);
void register_diagnostics_commands(CommandDispatcher& dispatcher);
void register_agent_commands(CommandDispatcher& dispatcher);
void register_agent_flow_commands(CommandDispatcher& dispatcher);
void register_usage_commands(CommandDispatcher& dispatcher);
// The workbench's bodies and request records (workbench_commands.cpp).
void register_workbench_commands(CommandDispatcher& dispatcher);
// Start at login and the updater (shell_commands.cpp).
void register_shell_commands(CommandDispatcher& dispatcher);

}  // namespace lorq::desktop
