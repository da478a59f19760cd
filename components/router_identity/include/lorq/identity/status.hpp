#pragma once
// The device's sign-in state as the window shows it: one of eight phases with the
// signed-in user and device, the certificate's expiry, whether retired material is still
// queued and the last recorded failure. Recomputed from `state.json` on every call.
//
// Both operations are blocking store transactions (run them on a blocking worker).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <lorq/contract/record.hpp>
#include <lorq/identity/client.hpp>
#include <lorq/identity/error.hpp>
#include <lorq/identity/state.hpp>
#include <lorq/identity/store.hpp>

namespace lorq::identity {

// "rejected", "reauth_required", "renewing", "authorizing", "connected", "expired",
// "revocation_pending" or "disconnected".
struct IdentityStatus {
  std::uint64_t generation = 0;
  std::string phase;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> expires_at;
  bool revocation_pending = false;
  std::optional<std::string> error_code;

  bool operator==(const IdentityStatus&) const = default;
};

// The phase by precedence (first rule wins): last_error "CLIENT_CERT_REJECTED", then
// "CERT_REAUTH_REQUIRED", a renewal, a started enrollment, an active identity (connected
// while now < not_after, else expired), queued entries, else disconnected.
IdentityStatus derive_identity_status(const State& state, std::int64_t now);

// The status of the stored State at the client's clock, or the store's code.
std::expected<IdentityStatus, IdentityErrorCode> read_identity_status(const IdentityClient& client);

// Records `code` as last_error while the generation still matches and an enrollment or a
// renewal is pending; never fails (a failure to record leaves last_error as it was).
void record_identity_failure(const IdentityStore& store, std::uint64_t generation, IdentityErrorCode code);

}  // namespace lorq::identity

template <>
struct lorq::contract::Record<lorq::identity::IdentityStatus> {
  using T = lorq::identity::IdentityStatus;
  static constexpr std::string_view kName = "IdentityStatus";
  static constexpr auto kFields = std::make_tuple(
      field("generation", &T::generation), field("phase", &T::phase),
      field("user_id", &T::user_id, FieldMode::kOptional), field("device_id", &T::device_id, FieldMode::kOptional),
      field("expires_at", &T::expires_at, FieldMode::kOptional), field("revocation_pending", &T::revocation_pending),
      field("error_code", &T::error_code, FieldMode::kOptional));
  static constexpr bool kAllowArray = false;
};
