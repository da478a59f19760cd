#pragma once
// What every window command body shares: the audit of a failed command and the
// registration of the bodies built in this library.

#include <lorq/contract/command_error.hpp>

namespace lorq::desktop {

class CommandDispatcher;

// Writes one "command.failed" record (code and stage of `error`, not waited for) unless
// the code begins with "UPDATE_"; returns `error` unchanged.
contract::CommandError log_command_failure(contract::CommandError error);

// Registers the request records and the bodies of the router, listen-address, occupant,
// version, log and credential commands.
void register_window_commands(CommandDispatcher& dispatcher);

}  // namespace lorq::desktop
