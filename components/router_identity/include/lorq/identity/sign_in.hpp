#pragma once
// Signing the device in and out, as the window's commands do it.
//
// Both are blocking (store transactions and HTTPS calls; run them on a blocking worker).

#include <chrono>
#include <expected>
#include <string_view>

#include <lorq/identity/client.hpp>
#include <lorq/identity/enrollment_wire.hpp>
#include <lorq/identity/error.hpp>

namespace lorq::identity {

// Retires whatever identity exists, stores a new enrollment, posts its start request and
// stores the checked start answer, which it hands back. A failed start exchange is
// recorded as last_error of the new enrollment; the other failures record nothing.
std::expected<NativeStarted, IdentityErrorCode> connect_identity(const IdentityClient& client,
                                                                 std::string_view device_kind,
                                                                 std::string_view device_label);

// Retires the active identity and the enrollment into the queues, then gives the queue
// work at most `queue_limit`; its outcome is not looked at. Fails only when the retiring
// transaction fails.
std::expected<void, IdentityErrorCode> disconnect_device(
    const IdentityClient& client, std::chrono::milliseconds queue_limit = std::chrono::milliseconds(2000));

}  // namespace lorq::identity
