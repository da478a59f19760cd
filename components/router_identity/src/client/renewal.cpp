/*
 * Renews the certificate and works off the queues of cancellations and revocations, each as a
 * store step, a network exchange and a store step that files the result. Both paths share a
 * recover request, which asks for the certificate of a renewal already begun, so an answer lost
 * earlier can still be picked up. Queue entries leave the store only once the service confirms
 * them, so an interrupted run can be repeated.
 */
#include <lorq/identity/renewal.hpp>

#include <limits>
#include <optional>

#include <lorq/identity/status.hpp>
#include <lorq/identity/store.hpp>

#include "client/signed_clock.hpp"

namespace lorq::identity {
namespace {

// Wipes the keys of a record when it leaves scope.
template <class T>
class Wiped {
 public:
  // Keeps a reference, so the record must outlive the guard.
  explicit Wiped(T& value) : value_(value) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { wipe_secrets(value_); }

 private:
  T& value_;
};

// Sends no identity along and does not look at the certificate's expiry, unlike the renew request
// in renew_certificate.
std::expected<IssuedCertificate, IdentityErrorCode> recover(const IdentityClient& client, const ActiveIdentity& active,
                                                            const PendingRenewal& renewal, std::stop_token stop) {
  auto request = build_renew_request(*client.urls, active, renewal, RenewMode::kRecover, client.now());
  if (!request) return std::unexpected(request.error());
  return send_identity_request<IssuedCertificate>(client, EnrollEndpoint::kRecover, *request, std::nullopt, stop);
}

}  // namespace

// Tries recovery first and asks for a new certificate only if that ends in a conflict. Both
// requests are built from the same stored renewal, so a repeat after a crash or a lost answer
// continues the same operation.
std::expected<void, IdentityErrorCode> renew_certificate(const IdentityClient& client, std::stop_token stop) {
  const std::uint64_t now0 = client.now();
  auto begun = begin_renewal(client.store, detail::signed_now(client));
  if (!begun) return std::unexpected(begun.error());
  // Declared after the result they refer to, so they are destroyed first and wipe the keys on each
  // return below.
  Wiped wipe_active(begun->active);
  Wiped wipe_renewal(begun->renewal);

  auto certificate = recover(client, begun->active, begun->renewal, stop);
  if (!certificate && certificate.error() == IdentityErrorCode::kCertOperationConflict) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto now0_signed = static_cast<std::int64_t>(now0 > kMax ? kMax : now0);
    // A certificate with no time left cannot be used for the renew request: with not_after 1000
    // and now0 1000 the test fails, and the conflict from recovery is what gets recorded and
    // returned.
    if (begun->active.certificate.not_after > now0_signed) {
      auto request = build_renew_request(*client.urls, begun->active, begun->renewal, RenewMode::kRenew, now0);
      if (!request) return std::unexpected(request.error());
      std::optional<ActiveIdentity> identity = begun->active;
      certificate = send_identity_request<IssuedCertificate>(client, EnrollEndpoint::kRenew, *request, identity, stop);
      // This is a second copy of the keys, which the guards above do not cover.
      wipe_secrets(*identity);
    }
  }
  if (!certificate) {
    record_identity_failure(client.store, begun->generation, certificate.error());
    return std::unexpected(certificate.error());
  }
  // The clock is read again because the exchanges may have taken a while. Generation and operation
  // id tie the certificate to the renewal begun above.
  return complete_renewal(client.store, begun->generation, begun->renewal.operation_id, *certificate,
                          detail::signed_now(client));
}

// Walks a snapshot of the State, so removing entries from the store does not disturb the loops. A
// failed exchange leaves its entry for a later run, while a store error ends this one.
std::expected<void, IdentityErrorCode> process_identity_queues(const IdentityClient& client, std::stop_token stop) {
  if (auto pruned = prune_identity_queues(client.store, detail::signed_now(client)); !pruned) return pruned;
  auto state = read_identity_state(client.store);
  if (!state) return std::unexpected(state.error());
  Wiped wipe_state(*state);

  for (const auto& pending : state->cancellations) {
    // Without a started transaction there is nothing to name in a cancel request.
    if (!pending.started) continue;
    NativePollRequest request{pending.started->transaction, pending.verifier};
    auto answer =
        send_identity_request<NativeResult>(client, EnrollEndpoint::kNativeCancel, request, std::nullopt, stop);
    contract::secure_wipe(request.verifier);
    if (!answer) continue;
    // In these three states the sign-in can no longer complete, so the entry is done; with another
    // status it stays queued.
    if (answer->status == "cancelled" || answer->status == "expired" || answer->status == "revoked") {
      if (auto removed = remove_cancellation(client.store, pending.started->transaction); !removed) return removed;
    }
  }

  for (const auto& todo : state->revocations) {
    std::optional<ActiveIdentity> recovered;
    // The service may have issued a newer certificate before the device was disconnected. If it
    // can be recovered, that one is revoked; otherwise the active one is.
    if (todo.renewal) {
      auto certificate = recover(client, todo.active, *todo.renewal, stop);
      if (certificate) {
        if (auto checked = verify_certificate(client.store, *certificate, todo.renewal->key, todo.active,
                                              detail::signed_now(client));
            !checked) {
          return checked;
        }
        recovered = ActiveIdentity{todo.renewal->key, std::move(*certificate)};
      }
    }
    const ActiveIdentity& revoked = recovered ? *recovered : todo.active;
    auto request = build_revoke_request(*client.urls, revoked, client.now());
    // The request is already built; after this wipe the reference above must not be read when it
    // points at the recovered identity.
    if (recovered) wipe_secrets(*recovered);
    if (!request) return std::unexpected(request.error());
    auto answer =
        send_identity_request<DeviceRevokeResult>(client, EnrollEndpoint::kDeviceRevoke, *request, std::nullopt, stop);
    if (answer && answer->status == "revoked") {
      // The entry is removed by its own old certificate, even when the recovered one was sent for
      // revocation.
      const auto& own = todo.active.certificate;
      if (auto removed = remove_revocation(client.store, own.issuer_id, own.serial); !removed) return removed;
    }
  }
  return {};
}

}  // namespace lorq::identity
