#pragma once
// The window's fifteen workbench commands, their setup facilities and the credential and
// router-target steps they share.

#include <expected>
#include <functional>
#include <memory>

#include <lorq/contract/command_error.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/desktop/app_state.hpp>
#include <lorq/desktop/setup_facilities.hpp>
#include <lorq/workbench/channel.hpp>
#include <lorq/workbench/service.hpp>

namespace lorq::desktop {

// The router target from the manager's router.status and the live process of its pid.
// Blocks until the manager answers (at most 30 s); that answer comes on a runtime thread, so
// this is never called on one.
std::expected<workbench::WorkbenchRouterTarget, contract::CommandError> resolve_workbench_router_target(
    const AppState& state);

// Opens the real workbench service at setup, with `dialogs` for picking and saving (none:
// both answer WORKBENCH_FAILED), and marks its work interrupted at exit. After a change of
// the key its credential facility empties the cached catalogs and returns; readiness is
// recomputed on a blocking worker (fetching the catalogs again when a key is stored).
void use_workbench_facilities(SetupFacilities& facilities, std::shared_ptr<workbench::WorkbenchDialogs> dialogs = {});

}  // namespace lorq::desktop
