#pragma once
// What every window command body shares: the audit of a failed command.

#include <lorq/contract/command_error.hpp>

namespace lorq::desktop {

// Writes one "command.failed" record (code and stage of `error`, not waited for) unless
// the code begins with "UPDATE_"; returns `error` unchanged.
contract::CommandError log_command_failure(contract::CommandError error);

}  // namespace lorq::desktop
