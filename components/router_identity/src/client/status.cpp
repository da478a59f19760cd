/*
 * Turns the stored State into the status shown to callers, without keys. The phase is one word
 * picked by a fixed order of tests, while the other fields are filled in independently, so they
 * can tell more than the phase does.
 */
#include <lorq/identity/status.hpp>

#include <limits>

namespace lorq::identity {

IdentityStatus derive_identity_status(const State& state, std::int64_t now) {
  IdentityStatus status;
  status.generation = state.generation;
  // Stays visible beside another phase: an active certificate with an old revocation still queued
  // is "connected" with this flag set.
  status.revocation_pending = !state.revocations.empty() || !state.cancellations.empty();
  status.error_code = state.last_error;
  if (state.active) {
    const auto& certificate = state.active->certificate;
    status.user_id = certificate.identity.user_id;
    status.device_id = certificate.identity.device_id;
    status.expires_at = certificate.not_after;
  }
  // The first match wins. These two errors hide everything else because they outrank even a usable
  // certificate; other errors appear in error_code and leave the phase alone.
  if (state.last_error == identity_error_text(IdentityErrorCode::kClientCertRejected)) {
    status.phase = "rejected";
  } else if (state.last_error == identity_error_text(IdentityErrorCode::kCertReauthRequired)) {
    status.phase = "reauth_required";
  } else if (state.renewal) {
    status.phase = "renewing";
  } else if (state.pending && state.pending->started) {
    status.phase = "authorizing";
  } else if (state.active) {
    // The expiry second itself counts as expired: with not_after 1000, 999 is "connected" and 1000
    // is "expired".
    status.phase = now < state.active->certificate.not_after ? "connected" : "expired";
  } else if (status.revocation_pending) {
    status.phase = "revocation_pending";
  } else {
    status.phase = "disconnected";
  }
  return status;
}

std::expected<IdentityStatus, IdentityErrorCode> read_identity_status(const IdentityClient& client) {
  auto state = read_identity_state(client.store);
  if (!state) return std::unexpected(state.error());
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now = client.now();
  auto status = derive_identity_status(*state, static_cast<std::int64_t>(now > kMax ? kMax : now));
  // The State carries keys, and the status has already taken the fields it needs.
  wipe_secrets(*state);
  return status;
}

// The result is dropped because callers are already returning the error that brought them here,
// and a failed write must not replace it.
void record_identity_failure(const IdentityStore& store, std::uint64_t generation, IdentityErrorCode code) {
  (void)record_identity_error(store, generation, code);
}

}  // namespace lorq::identity
