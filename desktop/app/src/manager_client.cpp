/*
 * Gives callers an asynchronous way to reach the manager process. Each call becomes a job with its
 * parameters, a reply handler and an activity guard, and goes through a queue to the worker
 * started by spawn_manager_client. Clones share one state, so they use the same queue, generation,
 * diagnostics and activity counts. Guards and reply senders do their work on destruction: a
 * dropped job still lowers the in-flight count and still answers its handler. A client made by
 * failed_manager_client has no worker and answers calls with its stored start-up error.
 */
#include <lorq/desktop/manager_client.hpp>

#include <array>
#include <utility>

#include <lorq/desktop/async_runtime.hpp>

#include "client_state.hpp"

namespace lorq::desktop {

namespace detail {

// Only the sign of delta matters. changes rises at both the start and the end of a call, so a call
// that begins and ends between two looks leaves in_flight as it was but changes two higher.
void ActivityState::update(int delta) {
  change([delta](ActivityCounts& counts) {
    if (delta > 0) {
      counts.in_flight += 1;
    } else {
      counts.in_flight -= 1;
    }
    counts.changes += 1;
  });
}

}  // namespace detail

// ---- Guard -----------------------------------------------------------------------------

ManagerCallGuard::ManagerCallGuard(std::shared_ptr<detail::ActivityState> activity) : activity_(std::move(activity)) {}

ManagerCallGuard& ManagerCallGuard::operator=(ManagerCallGuard&& other) noexcept {
  if (this != &other) {
    // The call held so far must be counted as ended before its pointer is overwritten. The
    // self-assignment test keeps a guard from ending its own call.
    release();
    activity_ = std::move(other.activity_);
  }
  return *this;
}

ManagerCallGuard::~ManagerCallGuard() { release(); }

void ManagerCallGuard::release() {
  // The exchange empties the pointer, so an early release followed by the destructor lowers the
  // count once.
  if (auto activity = std::exchange(activity_, nullptr)) activity->update(-1);
}

// ---- Watch -----------------------------------------------------------------------------

ActivitySubscription::ActivitySubscription(std::shared_ptr<detail::ActivityState> activity)
    : activity_(std::move(activity)), seen_version_(activity_->version()) {}

bool ActivitySubscription::has_changed() const { return activity_->version() != seen_version_; }

ActivityCounts ActivitySubscription::borrow_and_update() {
  // Counts and version come from a single get, so the version marked as seen belongs to the counts
  // returned.
  auto [counts, version] = activity_->get();
  seen_version_ = version;
  return counts;
}

void ActivitySubscription::async_wait(std::function<void(ActivityCounts)> handler) {
  // The subscriber sees the pair that wakes it; it counts as seen from then on.
  seen_version_ = activity_->on_change(
      seen_version_, [handler = std::move(handler)](const ActivityCounts& counts, std::uint64_t) { handler(counts); });
}

bool ActivitySubscription::wait_for(std::chrono::milliseconds timeout) {
  return activity_->wait_changed_for(seen_version_, timeout);
}

// ---- Reply -----------------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // A handler still waiting in the target is answered with the failure before it is replaced, so
    // its caller is not left without a reply.
    if (handler_) std::exchange(handler_, nullptr)(std::unexpected(contract::manager_failed_error()));
    handler_ = std::exchange(other.handler_, nullptr);
  }
  return *this;
}

ReplySender::~ReplySender() {
  // A sender destroyed unanswered reports that the manager failed; this is how a job dropped
  // anywhere still completes its call.
  if (handler_) std::exchange(handler_, nullptr)(std::unexpected(contract::manager_failed_error()));
}

void ReplySender::send(ManagerOutcome outcome) {
  // The handler is taken out before it runs, so it is called at most once: a second send or the
  // destructor finds nothing left.
  if (handler_) std::exchange(handler_, nullptr)(std::move(outcome));
}

// ---- Client ----------------------------------------------------------------------------

ManagerClient ManagerClient::clone() const {
  ManagerClient copy;
  copy.bootstrap_error_ = bootstrap_error_;
  // Shares the state instead of copying it, so calls made through a clone show in the activity of
  // the first client.
  copy.shared_ = shared_;
  return copy;
}

ManagerClient clone_manager_client(const ManagerClient& client) { return client.clone(); }

std::uint64_t ManagerClient::manager_generation() const { return shared_->generation->load(); }

const std::shared_ptr<contract::ManagerDiagnostics>& ManagerClient::diagnostics() const { return shared_->diagnostics; }

namespace {

std::shared_ptr<contract::ManagerDiagnostics> diagnostics_or_new(std::shared_ptr<contract::ManagerDiagnostics> given) {
  if (given) return given;
  return std::make_shared<contract::ManagerDiagnostics>();
}

std::chrono::milliseconds default_watchdog(contract::Method method) { return manager_method_timeout(method); }

// Stage of a start-up failure, by its code.
std::string_view bootstrap_stage(std::string_view code) {
  if (code == "SIDECAR_MISSING" || code == "SIDECAR_INVALID" || code == "INSTALLATION_INVALID") {
    return "sidecar_resolution";
  }
  if (code == "INVALID_RESPONSE") return "protocol_parse";
  if (code == "OPERATION_TIMEOUT") return "watchdog_timeout";
  // Any code not listed above lands here as well, so a new start-up code with a stage of its own
  // needs a branch.
  return "unexpected_exit";
}

void queue_job(const ManagerClient& client, std::shared_ptr<ManagerJob> job) {
  // A closed queue leaves the job here: dropping it answers MANAGER_FAILED and releases
  // its guard, in the caller.
  ClientAccess::shared(client)->queue->push(job);
}

}  // namespace

ManagerClient spawn_manager_client(AsyncRuntime& runtime, ManagerLinkLauncher launcher, ManagerClientOptions options) {
  ManagerClient client;
  client.shared_ = std::make_shared<detail::ClientShared>();
  client.shared_->diagnostics = diagnostics_or_new(std::move(options.diagnostics));
  client.shared_->queue = std::make_shared<JobQueue>(kJobQueueCapacity, client.shared_->accepted);
  WorkerSettings settings;
  // An empty watchdog option falls back to the method table at the end of the file.
  settings.watchdog = options.watchdog ? std::move(options.watchdog) : default_watchdog;
  settings.after_send = std::move(options.after_send);
  // The worker receives the queue, the generation counter and the diagnostics one by one, not the
  // shared state that groups them.
  start_manager_worker(runtime, std::move(launcher), client.shared_->queue, client.shared_->generation,
                       client.shared_->diagnostics, std::move(settings));
  return client;
}

ManagerClient failed_manager_client(contract::CommandError failure, ManagerClientOptions options) {
  ManagerClient client;
  client.shared_ = std::make_shared<detail::ClientShared>();
  client.shared_->diagnostics = diagnostics_or_new(std::move(options.diagnostics));
  // The stage views a string literal, so it stays valid after the failure is moved. It goes both
  // into the diagnostics and onto the error, where complete_diagnostics can pair it with the code.
  const std::string_view stage = bootstrap_stage(failure.code);
  contract::record_manager_diagnostic(*client.shared_->diagnostics, stage, failure.code);
  failure.stage = std::string(stage);
  // No queue or worker is set up here, so the call functions must test bootstrap_error before they
  // reach queue_job.
  client.bootstrap_error_ = std::move(failure);
  return client;
}

ManagerCallGuard begin_manager_call(const ManagerClient& client) {
  const auto& activity = ClientAccess::shared(client)->activity;
  // Counted up before the guard exists, and the guard counts down later. A caller that discards
  // the returned guard ends the call at once.
  activity->update(+1);
  return ManagerCallGuard(activity);
}

ActivityCounts manager_call_activity(const ManagerClient& client) {
  return ClientAccess::shared(client)->activity->get().first;
}

ActivitySubscription subscribe_manager_activity(const ManagerClient& client) {
  return ActivitySubscription(ClientAccess::shared(client)->activity);
}

void call_manager_value(const ManagerClient& client, contract::Method method, contract::Json params,
                        std::optional<std::uint64_t> expected_generation, ReplyHandler handler) {
  // The handler runs here, before this function returns, and the call is not counted as activity.
  if (client.bootstrap_error()) {
    handler(std::unexpected(*client.bootstrap_error()));
    return;
  }
  auto job = std::make_shared<ManagerJob>();
  // The guard is attached before queueing, so a call counts as in flight while it still waits in
  // the queue.
  job->guard.emplace(begin_manager_call(client));
  job->expected_generation = expected_generation;
  job->params = std::move(params);
  job->method = method;
  job->reply = ReplySender(std::move(handler));
  queue_job(client, std::move(job));
}

void call_manager_value_keyed(const ManagerClient& client, contract::Method method, contract::Json params,
                              contract::SecureBuffer api_key, ReplyHandler handler) {
  if (client.bootstrap_error()) {
    handler(std::unexpected(*client.bootstrap_error()));
    return;
  }
  auto job = std::make_shared<ManagerJob>();
  job->guard.emplace(begin_manager_call(client));
  job->params = std::move(params);
  job->method = method;
  // The key travels in its own SecureBuffer field and is not merged into the JSON parameters. This
  // variant leaves expected_generation unset.
  job->api_key.emplace(std::move(api_key));
  job->reply = ReplySender(std::move(handler));
  queue_job(client, std::move(job));
}

// ---- Tables ----------------------------------------------------------------------------

namespace {

// Indexed by Method: each one second longer than the manager's own deadline.
constexpr std::array<std::uint8_t, contract::kMethodCount> kWatchdogSecs = {2, 6, 2,  21, 28, 8,  13, 2,  3,  3,
                                                                            4, 6, 31, 6,  6,  31, 6,  31, 61, 31};

}  // namespace

std::chrono::seconds manager_method_timeout(contract::Method method) {
  // The enum value is the index, so the table must follow the order of Method. If a method is
  // added without an entry, the last slot is filled with zero and gives a timeout of zero seconds.
  return std::chrono::seconds(kWatchdogSecs[static_cast<std::size_t>(method)]);
}

std::expected<std::chrono::seconds, contract::CommandError> manager_method_timeout(std::string_view method) {
  for (const auto& [value, name] : contract::EnumNames<contract::Method>::kValues) {
    // The enum argument selects the overload above, so this is a table lookup and not a recursion.
    if (name == method) return manager_method_timeout(value);
  }
  return std::unexpected(contract::new_command_error("INVALID_PARAMS", "unknown manager method"));
}

// Names are compared exactly, and a name outside the list, even an unknown one, gives false. A new
// method that must not be sent twice has to be added here by hand.
bool is_never_replayed_method(std::string_view method) {
  constexpr std::array<std::string_view, 7> kNeverReplayed = {"agent.write",
                                                              "router.stop",
                                                              "agent.models",
                                                              "apikey.usage",
                                                              "agent.cleanup.write",
                                                              "router.migrate_legacy",
                                                              "router.force_terminate_occupant"};
  for (const auto name : kNeverReplayed) {
    if (name == method) return true;
  }
  return false;
}

}  // namespace lorq::desktop
