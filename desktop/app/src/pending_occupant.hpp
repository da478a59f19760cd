#pragma once
// The one pending occupant inspection of the application: the token of the last forceable
// inspection, the manager session that issued it and its expiry. Internal to the desktop
// library.

#include <cstdint>
#include <optional>

#include <lorq/contract/secure_buffer.hpp>
#include <lorq/contract/time.hpp>
#include <lorq/desktop/app_state.hpp>

#include "async_lock.hpp"

namespace lorq::desktop {

struct PendingOccupantInspection {
  // Wiped whenever it is replaced, discarded or consumed.
  contract::SecureBuffer confirmation_token;
  std::uint64_t manager_session = 0;
  contract::Timestamp expires_at;
};

struct PendingOccupantSlot {
  // Held across the inspection's and the termination's manager calls, so the two commands
  // run one after the other.
  AsyncLock lock;
  std::optional<PendingOccupantInspection> pending;  // guarded by `lock`
};

}  // namespace lorq::desktop
