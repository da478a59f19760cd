#pragma once
// The registration of each group of window command bodies. Internal to the desktop library.

namespace lorq::manager {
struct APIKeyUsage;
}

namespace lorq::desktop {

class CommandDispatcher;

// The desktop's own rules on a usage answer (counts, amounts, times, units, quota count).
bool validate_usage_response(const manager::APIKeyUsage& usage);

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

}  // namespace lorq::desktop
