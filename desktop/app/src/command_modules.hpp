#pragma once
// The registration of each group of window command bodies. Internal to the desktop library.

namespace lorq::desktop {

class CommandDispatcher;

void register_router_commands(CommandDispatcher& dispatcher);
void register_listen_commands(CommandDispatcher& dispatcher);
void register_occupant_commands(CommandDispatcher& dispatcher);
void register_version_commands(CommandDispatcher& dispatcher);
void register_credential_commands(CommandDispatcher& dispatcher);
void register_window_shell_commands(CommandDispatcher& dispatcher);
void register_diagnostics_commands(CommandDispatcher& dispatcher);
void register_agent_commands(CommandDispatcher& dispatcher);

}  // namespace lorq::desktop
