#pragma once
// The record every window command receives, and the one place it is registered.
//
// No field is replaced after registration. The credential store, the model flows, the
// pending occupant inspection and the image workbench are built by their own modules and
// shared from here; a context built without one of them (as a test may) holds null there.

#include <memory>
#include <mutex>

#include <lorq/desktop/lifecycle_state.hpp>
#include <lorq/desktop/manager_client.hpp>
#include <lorq/desktop/status_scheduler.hpp>
#include <lorq/diagnostics/diagnostics.hpp>
#include <lorq/platform/desktop_paths.hpp>

namespace lorq::workbench {
class WorkbenchService;
}

namespace lorq::desktop {

class CredentialStore;
using WorkbenchService = workbench::WorkbenchService;
struct ModelFlowMap;
struct PendingOccupantSlot;

struct AppState {
  diagnostics::DiagnosticsPersister diagnostics;
  platform::DesktopPaths paths;
  ManagerClient manager;
  StatusScheduler scheduler;
  std::shared_ptr<ModelFlowMap> model_flows;
  std::shared_ptr<PendingOccupantSlot> pending_occupant_inspection;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<LifecycleState> lifecycle;
  std::shared_ptr<WorkbenchService> workbench;
};

// Holds the registered AppState. Safe from any thread.
class AppStateRegistry {
 public:
  // The first registration wins; a later one is ignored and answers false.
  bool register_state(std::shared_ptr<AppState> state);
  // Null until registered.
  [[nodiscard]] std::shared_ptr<AppState> get() const;
  // Drops the state (process shutdown only).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppState> state_;
  bool registered_ = false;
};

}  // namespace lorq::desktop
