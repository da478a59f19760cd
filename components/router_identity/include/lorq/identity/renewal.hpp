#pragma once
// Certificate renewal, and the work of the revocation and cancellation queues.
//
// Both are blocking (store transactions and HTTPS calls in turn; run them on a blocking
// worker). A stop request abandons the call at its current exchange: the connection is
// dropped and the call ends with kIdentityNetworkUnavailable; a store transaction already
// begun runs to its end. Nothing is kept in memory between calls.

#include <expected>
#include <stop_token>

#include <lorq/identity/client.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

// Begins (or reuses) the renewal, asks the enrollment service to recover a certificate
// for it, and only on kCertOperationConflict with an unexpired certificate renews through
// the relay over mutual TLS with the active certificate. Exchange failures are recorded
// as last_error; failures of the store operations are not.
std::expected<void, IdentityErrorCode> renew_certificate(const IdentityClient& client, std::stop_token stop = {});

// Prunes the queues, then cancels every started enrollment in `cancellations` and revokes
// every identity in `revocations` (after recovering a renewal that was in progress, so
// the newest certificate is revoked). An entry leaves its queue only when the service
// confirms it. Ends early only when the store fails, a recovered certificate does not
// check, or a queued key cannot sign.
std::expected<void, IdentityErrorCode> process_identity_queues(const IdentityClient& client, std::stop_token stop = {});

}  // namespace lorq::identity
