#pragma once
// The window commands of the application shell: start at login and the updater. They reach
// the shell's state through the registry in the setup's facilities.

namespace lorq::desktop {

class CommandDispatcher;

void register_shell_commands(CommandDispatcher& dispatcher);

}  // namespace lorq::desktop
