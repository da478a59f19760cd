/*
 * Starts a sign-in and disconnects the device, the two actions a user sets off directly. Both
 * change the store before they use the network, and neither waits for the whole exchange: a
 * started sign-in is polled by later maintenance passes, and queue work left over after a
 * disconnect is taken up there too.
 */
#include <lorq/identity/sign_in.hpp>

#include <limits>
#include <optional>

#include <lorq/identity/maintenance.hpp>
#include <lorq/identity/status.hpp>
#include <lorq/identity/store.hpp>

namespace lorq::identity {

std::expected<NativeStarted, IdentityErrorCode> connect_identity(const IdentityClient& client,
                                                                 std::string_view device_kind,
                                                                 std::string_view device_label) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto now = client.now();
  auto begun =
      begin_enrollment(client.store, device_kind, device_label, static_cast<std::int64_t>(now > kMax ? kMax : now));
  if (!begun) return std::unexpected(begun.error());
  // Copied out before the wipe; it marks which enrollment a later failure or start belongs to.
  const std::uint64_t generation = begun->generation;
  // The challenge must be derived while the pending record still holds its verifier. After the
  // wipe only the store has the verifier, which polling reads from there.
  auto request = pkce_challenge(begun->pending);
  wipe_secrets(begun->pending);

  auto started = send_identity_request<NativeStarted>(client, EnrollEndpoint::kNativeStart, request, std::nullopt);
  if (!started) {
    record_identity_failure(client.store, generation, started.error());
    return std::unexpected(started.error());
  }
  // Polling needs the transaction in the store, so a start that could not be saved is reported as
  // a failure even though the service accepted it.
  if (auto stored = record_enrollment_started(client.store, generation, *started); !stored) {
    return std::unexpected(stored.error());
  }
  return std::move(*started);
}

std::expected<void, IdentityErrorCode> disconnect_device(const IdentityClient& client,
                                                         std::chrono::milliseconds queue_limit) {
  auto generation = disconnect_identity(client.store);
  if (!generation) return std::unexpected(generation.error());
  // The local disconnect already stands, so a timeout or failed exchange here does not change the
  // result.
  run_queue_work_within(client, queue_limit);
  return {};
}

}  // namespace lorq::identity
