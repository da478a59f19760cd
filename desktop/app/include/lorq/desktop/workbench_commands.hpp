#pragma once
// The window's fifteen workbench commands, their setup facilities and the credential and
// router-target steps they share.

#include <expected>
#include <functional>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/setup_facilities.hpp>
#include <lorq/workbench/channel.hpp>

namespace lorq::desktop {

class CommandDispatcher;

// How the workbench reaches the stored API key. Until the credential store is wired in,
// no key is stored.
struct WorkbenchCredentialAccess {
  // Whether a key is stored; a failure of the store counts as none.
  std::function<bool(const AppState& state)> has_credential;
  // The key, or the credential's CommandError (not yet logged).
  std::function<std::expected<contract::SecureBuffer, contract::CommandError>(const AppState& state)> load_key;
};
WorkbenchCredentialAccess& workbench_credential_access();

// The router target from the manager's router.status and the live process of its pid.
std::expected<workbench::WorkbenchRouterTarget, contract::CommandError> resolve_workbench_router_target(
    const AppState& state);

// Registers the bodies and request records of the workbench commands.
void register_workbench_commands(CommandDispatcher& dispatcher);

// Opens the real workbench service at setup and marks its work interrupted at exit.
void use_workbench_facilities(SetupFacilities& facilities);

// Recomputes readiness after the key changed (fetching the catalogs again); never fails.
void workbench_credential_changed(const AppState& state);

}  // namespace lorq::desktop
