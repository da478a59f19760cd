/*
 * Keeps the device identity current from a background thread. A pass first gives the queued
 * cancellations and revocations a bounded time on the blocking pool, then reads the store and
 * takes at most one step: poll a started sign-in, or renew the certificate. The result of the pass
 * sets the next wait, fixed after success and doubling after failures, with a little random time
 * on top. Between passes only the failure count changes in memory; the identity itself is read
 * afresh from the store.
 */
#include <lorq/identity/maintenance.hpp>

#include <pthread.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <lorq/contract/one_shot.hpp>
#include <lorq/contract/secure_buffer.hpp>
#include <lorq/identity/renewal.hpp>
#include <lorq/identity/status.hpp>
#include <lorq/identity/store.hpp>
#include <lorq/platform/blocking_pool.hpp>

#include "client/signed_clock.hpp"

namespace lorq::identity {
namespace {

using Outcome = std::expected<std::uint64_t, IdentityErrorCode>;

// Wipes the keys of a State when it leaves scope.
class WipedState {
 public:
  // Holds a reference only, so the State must outlive this object; declare it after the State it
  // guards.
  explicit WipedState(State& state) : state_(state) {}
  WipedState(const WipedState&) = delete;
  WipedState& operator=(const WipedState&) = delete;
  ~WipedState() { wipe_secrets(state_); }

 private:
  State& state_;
};

// A pass ends with the status read back, which also proves the State still reads.
Outcome status_then(const IdentityClient& client, std::uint64_t wait) {
  auto status = read_identity_status(client);
  if (!status) return std::unexpected(status.error());
  return wait;
}

// Reads the State again because the caller wiped its own copy before coming here. The generation
// is kept so that a later failure or certificate is filed against the sign-in that was polled.
Outcome sign_in_step(const IdentityClient& client) {
  auto state = read_identity_state(client.store);
  if (!state) return std::unexpected(state.error());
  WipedState wipe(*state);
  const std::uint64_t generation = state->generation;
  // The window may have signed out or started over since the first read.
  if (!state->pending || !state->pending->started) return std::unexpected(IdentityErrorCode::kCertOperationConflict);

  NativePollRequest request{state->pending->started->transaction, state->pending->verifier};
  auto answer = send_identity_request<NativeResult>(client, EnrollEndpoint::kNativePoll, request, std::nullopt);
  // The guard above covers only the State, so the request's verifier is wiped here, before the
  // answer is looked at and the function can return.
  contract::secure_wipe(request.verifier);
  if (!answer) {
    record_identity_failure(client.store, generation, answer.error());
    return std::unexpected(answer.error());
  }
  auto outcome = accept_native_result(*answer);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == NativeResultOutcome::kWaiting) return status_then(client, kSignInWaitSeconds);

  // The sign-in is no longer waiting, and the dereference needs the answer to hold a certificate.
  // The short sign-in wait is kept afterwards, so the next pass soon looks at the new identity.
  if (auto completed = complete_enrollment(client.store, generation, *answer->certificate, detail::signed_now(client));
      !completed) {
    return std::unexpected(completed.error());
  }
  return status_then(client, kSignInWaitSeconds);
}

Outcome renewal_step(const IdentityClient& client) {
  if (auto renewed = renew_certificate(client); !renewed) return std::unexpected(renewed.error());
  return status_then(client, kIdleWaitSeconds);
}

// An exception leaving the thread's function would end the process, so it becomes an error here
// and leads to a backed-off retry.
Outcome guarded_pass(const IdentityClient& client, std::chrono::milliseconds queue_limit) {
  // A pass that dies abnormally counts like a store that could not be reached.
  try {
    return reconcile_identity(client, queue_limit);
  } catch (...) {
    return std::unexpected(IdentityErrorCode::kIdentityStorageUnavailable);
  }
}

bool system_random(std::span<std::uint8_t> bytes) {
  return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// Sleeps the whole duration unless the task's owner asks it to stop; false then.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds duration) {
  // Nobody notifies the condition and the predicate stays false, so a spurious wake-up goes back
  // to waiting; only the timeout or a stop request ends the wait. An empty token can never be
  // stopped, so with one the result is true.
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Bounds the caller's wait, not the job's life: after a timeout the job may still be running. That
// is why it owns a copy of the client and its own end of the one-shot, and refers to nothing on
// this stack.
void run_queue_work_within(const IdentityClient& client, std::chrono::milliseconds limit) {
  auto [done, finished] = contract::make_one_shot<bool>();
  std::stop_source stop;
  try {
    platform::blocking_pool().post([client, done = std::move(done), token = stop.get_token()]() mutable {
      try {
        (void)process_identity_queues(client, token);
      } catch (...) {
        // The outcome is never looked at.
      }
      // Sent after a caught exception too, so a failed job releases the waiter at once instead of
      // using up the limit.
      done.send(true);
    });
  } catch (const std::exception&) {
    // Without the job the queue work waits for the next pass.
    return;
  }
  std::optional<bool> out;
  if (finished.wait_until(std::chrono::steady_clock::now() + limit, out) == contract::ReplyWait::kTimedOut) {
    // Drop the exchange in flight; a store transaction already begun ends on its own.
    stop.request_stop();
  }
}

std::expected<std::uint64_t, IdentityErrorCode> reconcile_identity(const IdentityClient& client,
                                                                   std::chrono::milliseconds queue_limit) {
  run_queue_work_within(client, queue_limit);

  auto state = read_identity_state(client.store);
  if (!state) return std::unexpected(state.error());
  bool sign_in = false;
  bool renew = false;
  {
    // The inner scope wipes the keys before the chosen step starts its network exchange; only the
    // two flags leave it.
    WipedState wipe(*state);
    if (state->pending && state->pending->started) {
      // A started sign-in goes before a renewal, and a renewal already begun is resumed whatever
      // the certificate's remaining life.
      sign_in = true;
    } else if (state->renewal) {
      renew = true;
    } else if (state->active) {
      // An expired certificate is renewed too; now is never negative, so the difference
      // below cannot overflow.
      const std::int64_t now = detail::signed_now(client);
      const std::int64_t not_after = state->active->certificate.not_after;
      renew = not_after <= now || not_after - now <= kRenewalWindowSeconds;
    }
  }
  if (sign_in) return sign_in_step(client);
  if (renew) return renewal_step(client);
  return kIdleWaitSeconds;
}

// The count is raised before the shift, so the first failure waits 5 << 1 = 10 seconds, the second
// 20 and the third 40, up to the cap. Capping the count as well keeps the shift in range, and one
// success resets it.
std::uint64_t next_wait_seconds(const std::expected<std::uint64_t, IdentityErrorCode>& outcome, unsigned& failures) {
  if (outcome) {
    failures = 0;
    return *outcome;
  }
  failures = std::min(failures + 1, kMaxCountedFailures);
  return std::min<std::uint64_t>(std::uint64_t{5} << failures, kMaxBackoffSeconds);
}

// Joins the bytes low one first and reduces them to 0 to 999 ms: 1 and 4 give 1 + 1024 = 1025, so
// 25 ms.
std::chrono::milliseconds random_extra(std::uint8_t first, std::uint8_t second) {
  const auto r = static_cast<unsigned>(first) | (static_cast<unsigned>(second) << 8U);
  return std::chrono::milliseconds(r % 1000U);
}

// The first pass runs at once, and the loop ends only when the sleeper returns false. The default
// sleeper never does, so a caller who wants to stop must supply one.
void run_identity_maintenance(IdentityClient client, MaintenanceHooks hooks) {
  const RandomSource random = hooks.random ? std::move(hooks.random) : RandomSource(&system_random);
  const MaintenanceSleeper sleep =
      hooks.sleep ? std::move(hooks.sleep) : MaintenanceSleeper([](std::chrono::milliseconds duration) {
        return sleep_unless_stopped(std::stop_token{}, duration);
      });
  unsigned failures = 0;
  for (;;) {
    const auto outcome = guarded_pass(client, hooks.queue_limit);
    const std::uint64_t wait = next_wait_seconds(outcome, failures);
    std::array<std::uint8_t, 2> bytes{0, 0};
    // A failed random source costs only the random extra; the computed wait still applies.
    if (!random(bytes)) bytes = {0, 0};
    if (!sleep(std::chrono::seconds(wait) + random_extra(bytes[0], bytes[1]))) return;
  }
}

std::optional<IdentityMaintenanceTask> spawn_identity_maintenance(IdentityClient client) {
  try {
    return IdentityMaintenanceTask(std::jthread([client = std::move(client)](std::stop_token stop) mutable {
      pthread_setname_np(pthread_self(), "lorq-identity");
      MaintenanceHooks hooks;
      // The stop token is looked at in the sleep, so a pass already under way finishes before the
      // thread ends.
      hooks.sleep = [stop](std::chrono::milliseconds duration) { return sleep_unless_stopped(stop, duration); };
      run_identity_maintenance(std::move(client), std::move(hooks));
    }));
  } catch (const std::system_error&) {
    // The thread could not be started; the caller gets no task and no maintenance runs.
    return std::nullopt;
  }
}

}  // namespace lorq::identity
