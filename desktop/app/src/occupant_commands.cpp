#include "command_modules.hpp"

namespace lorq::desktop {

void register_occupant_commands(CommandDispatcher& /*dispatcher*/) {}

}  // namespace lorq::desktop
