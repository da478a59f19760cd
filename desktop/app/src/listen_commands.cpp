#include "command_modules.hpp"

namespace lorq::desktop {

void register_listen_commands(CommandDispatcher& /*dispatcher*/) {}

}  // namespace lorq::desktop
