#pragma once
// The status poll loop's own way into the manager client: a job without a call guard,
// queued only while the client is idle, and never waiting for room in the queue.
//
// This header stays free of the manager diagnostics header, which cannot share a
// translation unit with the management result records.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <lorq/contract/json.hpp>
#include <lorq/contract/methods.hpp>
#include <lorq/desktop/manager_client.hpp>

namespace lorq::desktop {

// Nothing was sent: a call was in flight, one began or ended since `observed`, or the
// queue was full.
struct PollSkipped {};

// Runs `handler` exactly once: with PollSkipped at once (in the caller), with the
// bootstrap failure or MANAGER_FAILED for a closed queue at once, otherwise with the
// worker's outcome. The job leaves the activity counters untouched.
void request_when_idle(const ManagerClient& client, contract::Method method, contract::Json params,
                       std::uint64_t observed, std::function<void(std::variant<PollSkipped, ManagerOutcome>)> handler);

// The newest (stage, code) pair of the client's manager diagnostics.
std::optional<std::pair<std::string, std::string>> newest_manager_failure(const ManagerClient& client);

}  // namespace lorq::desktop

namespace lorq::desktop {

class AsyncRuntime;
class PassPause;

// The timer pause of the poll loop; it needs the activity internals, hence lives here.
std::shared_ptr<PassPause> make_timer_pass_pause(AsyncRuntime& runtime, const ManagerClient& client);

}  // namespace lorq::desktop
