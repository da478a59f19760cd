// The worker behind a ManagerClient: handshake, one exchange per job, and the single
// restart of the manager after the first recoverable failure.

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <lorq/agent/warnings.hpp>
#include <lorq/contract/build_identity.hpp>
#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/async_runtime.hpp>

#include "async_runtime_state.hpp"
#include "callback_await.hpp"
#include "client_state.hpp"
#include "handshake_decode.hpp"
#include "request_line.hpp"

namespace lorq::desktop {

namespace asio = boost::asio;
using contract::CommandError;
using contract::Json;
using contract::Method;

namespace {

// The response lines of one session. Its end of stream is an empty item.
using LineQueue = HandOffQueue<std::optional<std::string>>;

// What the runtime's shutdown reaches while the worker runs: the job queue and the line
// queue of the current session. Closing them answers whatever the worker waits for.
struct WorkerStop {
  std::mutex mutex;
  bool stopping = false;
  std::shared_ptr<LineQueue> lines;

  void watch(const std::shared_ptr<LineQueue>& current) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        lines = current;
        return;
      }
    }
    current->close();
  }
  [[nodiscard]] bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void stop(JobQueue& queue) {
    std::shared_ptr<LineQueue> current;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      current = std::move(lines);
    }
    queue.close();
    if (current) current->close();
  }
};

// A wait for the next line: a line (or the end of stream), or the watchdog.
struct LineEvent {
  bool timed_out = false;
  std::optional<std::optional<std::string>> item;  // empty: the queue was closed
};

// One live manager session as the worker holds it.
class LinkState {
 public:
  LinkState(std::unique_ptr<ManagerLink> link, const std::shared_ptr<WorkerStop>& stop)
      : link_(std::move(link)), lines_(std::make_shared<LineQueue>(1)) {
    stop->watch(lines_);
  }
  LinkState(LinkState&& other) noexcept = default;
  LinkState& operator=(LinkState&& other) noexcept {
    if (this != &other) {
      shut();
      link_ = std::move(other.link_);
      lines_ = std::move(other.lines_);
      receive_pending_ = other.receive_pending_;
      abandoned_ = std::move(other.abandoned_);
    }
    return *this;
  }
  LinkState(const LinkState&) = delete;
  LinkState& operator=(const LinkState&) = delete;
  // Dropping the session stops its manager; lines still queued are discarded.
  ~LinkState() { shut(); }

  ManagerLink& link() { return *link_; }

  // The next response line, or nothing when the stream ended (or the runtime closes);
  // waits at most until `deadline` (then the outer optional is empty). A receive left
  // pending by an earlier watchdog is reused, so its late line is read here rather than
  // lost.
  asio::awaitable<std::optional<std::optional<std::string>>> next_line(std::chrono::steady_clock::time_point deadline) {
    if (!receive_pending_) {
      receive_pending_ = true;
      link_->async_receive([lines = lines_](std::optional<std::string> line) { lines->try_push(line); });
    }
    auto lines = lines_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    // Whichever of the line and the watchdog takes the waiting receiver answers: the
    // watchdog only by withdrawing it, so a line that won is never lost.
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries
    // twice when they hold a shared pointer.
    auto start = [&timer, &lines](auto reply) {
      const std::uint64_t ticket =
          lines->async_receive([reply](std::optional<std::optional<std::string>> item) mutable {
            reply(LineEvent{false, std::move(item)});
          });
      timer.async_wait([reply, lines, ticket](const boost::system::error_code& error) mutable {
        if (!error && lines->cancel_receive(ticket)) reply(LineEvent{true, std::nullopt});
      });
    };
    LineEvent event = co_await await_callback<LineEvent>(start);
    timer.cancel();
    if (event.timed_out) co_return std::nullopt;
    receive_pending_ = false;
    if (!event.item) co_return std::optional<std::string>{};
    co_return std::move(*event.item);
  }

  // Ids of requests whose watchdog gave up: their late answers are skipped.
  std::set<std::string>& abandoned() { return abandoned_; }

 private:
  void shut() {
    if (link_) {
      link_->close();
      link_.reset();
    }
    if (lines_) {
      lines_->close();
      lines_.reset();
    }
  }

  std::unique_ptr<ManagerLink> link_;
  std::shared_ptr<LineQueue> lines_;
  bool receive_pending_ = false;
  std::set<std::string> abandoned_;
};

CommandError staged(std::string_view code, std::string_view message, std::string_view stage, bool recoverable) {
  CommandError error = contract::new_command_error(code, message);
  error.stage = std::string(stage);
  error.recoverable = recoverable;
  return error;
}

class Worker {
 public:
  Worker(ManagerLinkLauncher launcher, std::shared_ptr<JobQueue> queue, std::shared_ptr<WorkerStop> stop,
         std::shared_ptr<std::atomic<std::uint64_t>> generation,
         std::shared_ptr<contract::ManagerDiagnostics> diagnostics, WorkerSettings settings)
      : launcher_(std::move(launcher)),
        queue_(std::move(queue)),
        stop_(std::move(stop)),
        generation_(std::move(generation)),
        diagnostics_(std::move(diagnostics)),
        settings_(std::move(settings)) {}

  asio::awaitable<void> run() {
    auto handshake = co_await check_manager_handshake();
    if (handshake) {
      link_.emplace(std::move(*handshake));
    } else {
      stored_failure_ = std::move(handshake.error());
    }
    request_counter_ = 1;
    restarted_ = false;

    auto queue = queue_;
    // co_await stays out of conditions: g++ 12 miscompiles it there.
    for (;;) {
      auto start = [&queue](auto reply) { queue->async_receive(std::move(reply)); };
      std::optional<std::shared_ptr<ManagerJob>> job =
          co_await await_callback<std::optional<std::shared_ptr<ManagerJob>>>(start);
      if (!job || !*job) break;
      co_await serve(**job);
    }
    link_.reset();
  }

 private:
  void record(std::string_view stage, std::string_view code) {
    contract::record_manager_diagnostic(*diagnostics_, stage, code);
  }

  asio::awaitable<void> serve(ManagerJob& job) {
    if (job.expected_generation && *job.expected_generation != generation_->load()) {
      job.params = Json();
      job.reply.send(
          std::unexpected(contract::new_command_error("OCCUPANT_CHANGED", "port occupant changed; inspect again")));
      job.guard.reset();
      co_return;
    }
    const std::string_view name = contract::method_name(job.method);
    const bool never_replayed = is_never_replayed_method(name);
    std::expected<Json, CommandError> result = std::unexpected(contract::manager_failed_error());
    if (link_) {
      result = co_await manager_request(*link_, request_counter_, job.method, job.params,
                                        job.api_key ? &*job.api_key : nullptr);
    } else {
      result = std::unexpected(stored_failure_ ? *stored_failure_ : contract::manager_failed_error());
    }
    ++request_counter_;
    // A never-repeated request is sent once: its key and params are not kept for a second try.
    if (never_replayed) job.api_key.reset();

    // Once the runtime closes, the failure it caused is the answer: no new manager.
    if (!result && result.error().recoverable && !restarted_ && !stop_->stopped()) {
      restarted_ = true;
      auto restart = co_await restart_manager_session(job.method);
      if (restart) {
        link_.emplace(std::move(*restart));
        stored_failure_.reset();
        if (!never_replayed) {
          result = co_await manager_request(*link_, request_counter_, job.method, job.params,
                                            job.api_key ? &*job.api_key : nullptr);
          ++request_counter_;
        }
      } else {
        CommandError failure = std::move(restart.error());
        if (failure.code != "SIDECAR_MISSING" && failure.code != "SIDECAR_INVALID" && !failure.stage) {
          failure = contract::manager_failed_error();
          failure.stage = "unexpected_exit";
          record("unexpected_exit", failure.code);
        }
        stored_failure_ = failure;
        link_.reset();
        result = std::unexpected(std::move(failure));
      }
    }
    job.api_key.reset();
    if (result) {
      job.reply.send(ManagerReply{std::move(*result), generation_->load()});
    } else {
      job.reply.send(std::unexpected(std::move(result.error())));
    }
    job.guard.reset();
  }

  // One complete exchange on `link`.
  asio::awaitable<std::expected<Json, CommandError>> manager_request(LinkState& link, std::uint64_t number,
                                                                     Method method, const Json& params,
                                                                     const contract::SecureBuffer* api_key) {
    const std::string id = "desktop-" + std::to_string(number);
    auto line = write_request_line(id, contract::method_name(method), params, api_key);
    if (!line) {
      co_return std::unexpected(contract::new_command_error("INVALID_REQUEST", "cannot serialize manager request"));
    }
    auto sent = link.link().send_line(line->view());
    // The params of some methods carry the user's API key: wipe the line whatever happened.
    line->clear();
    if (settings_.after_send)
      settings_.after_send(params, std::span<const std::uint8_t>(line->data(), line->capacity()));
    if (!sent) co_return std::unexpected(std::move(sent.error()));

    const auto deadline = std::chrono::steady_clock::now() + settings_.watchdog(method);
    for (;;) {
      auto event = co_await link.next_line(deadline);
      if (!event) {
        link.abandoned().insert(id);
        record("watchdog_timeout", "OPERATION_TIMEOUT");
        co_return std::unexpected(staged("OPERATION_TIMEOUT", "manager operation timed out", "watchdog_timeout", true));
      }
      if (!*event) {
        // The runtime closing ends the wait too: that is no failure of the manager.
        if (stop_->stopped()) co_return std::unexpected(contract::manager_failed_error());
        record("unexpected_exit", "MANAGER_FAILED");
        CommandError failure = contract::manager_failed_error();
        failure.stage = "unexpected_exit";
        co_return std::unexpected(std::move(failure));
      }
      auto parsed = contract::read_json(**event);
      if (!parsed) {
        record("protocol_parse", "INVALID_RESPONSE");
        co_return std::unexpected(
            staged("INVALID_RESPONSE", "manager protocol output is malformed", "protocol_parse", true));
      }
      const Json& response = *parsed;
      const Json* response_id = nullptr;
      if (response.is_object()) {
        if (auto found = response.find("id"); found != response.end() && found->is_string()) response_id = &*found;
      }
      if (response_id != nullptr && response_id->get_ref<const std::string&>() != id) {
        // A late answer to a request whose watchdog already fired: skip it and keep reading,
        // so one late line cannot shift every later answer by one.
        if (link.abandoned().erase(response_id->get_ref<const std::string&>()) > 0) continue;
      }
      if (response_id == nullptr || response_id->get_ref<const std::string&>() != id) {
        record("protocol_parse", "INVALID_RESPONSE");
        co_return std::unexpected(
            staged("INVALID_RESPONSE", "manager response ID does not match the request", "protocol_parse", true));
      }
      co_return map_response(response);
    }
  }

  static std::expected<Json, CommandError> map_response(const Json& response) {
    if (auto error = response.find("error"); error != response.end()) {
      std::string code = "MANAGER_FAILED";
      std::string message = "manager operation failed";
      const Json* details = nullptr;
      if (error->is_object()) {
        if (auto found = error->find("code"); found != error->end() && found->is_string()) {
          code = found->get<std::string>();
        }
        if (auto found = error->find("message"); found != error->end() && found->is_string()) {
          message = found->get<std::string>();
        }
        if (auto found = error->find("details"); found != error->end() && found->is_object()) details = &*found;
      }
      CommandError mapped = contract::new_command_error(code, message);
      // The page reads the details of a model configuration refusal, and, whatever the code,
      // of a folder or lock file the user has to mend by hand: the runtime folder that holds
      // the Agent files' lock, the Agent state folder and its operation lock (their path and
      // what is wrong with them); and of a refusal whose rule is one of the engine's warning
      // codes (the file it names).
      if (details != nullptr) {
        auto path = details->find("path");
        auto rule = details->find("rule");
        if (path != details->end() && path->is_string() && rule != details->end() && rule->is_string()) {
          const std::string& named = rule->get_ref<const std::string&>();
          const bool shown = code == "MODEL_CONFIG_INVALID" || named.starts_with("runtime_") ||
                             named.starts_with("state_folder_") || named.starts_with("operation_lock_") ||
                             agent::is_warning_code(named);
          if (shown) {
            mapped =
                contract::command_error_with_details(std::move(mapped), path->get_ref<const std::string&>(), named);
          }
        }
      }
      return std::unexpected(std::move(mapped));
    }
    if (auto result = response.find("result"); result != response.end()) return *result;
    return std::unexpected(
        contract::new_command_error(contract::CommandErrorCode::kInvalidResponse, "manager response has no result"));
  }

  asio::awaitable<std::expected<LinkState, CommandError>> check_manager_handshake() {
    if (stop_->stopped()) co_return std::unexpected(contract::manager_failed_error());
    auto launched = launcher_();
    if (!launched) {
      const bool resolution = launched.error().stage && *launched.error().stage == "sidecar_resolution";
      record(resolution ? "sidecar_resolution" : "spawn", launched.error().code);
      co_return std::unexpected(std::move(launched.error()));
    }
    LinkState link(std::move(*launched), stop_);
    auto info = co_await manager_request(link, 0, Method::kManagerInfo, Json::object(), nullptr);
    if (!info) co_return std::unexpected(std::move(info.error()));
    auto decoded = decode_handshake_info(*info);
    if (!decoded) {
      record("handshake", "SIDECAR_INVALID");
      co_return std::unexpected(staged("SIDECAR_INVALID", "manager handshake is malformed", "handshake", false));
    }
    const contract::ManagerInfo& own = contract::build_identity();
    if (decoded->version != own.version || decoded->target != own.target ||
        decoded->deployment_id != own.deployment_id ||
        decoded->management_protocol_version != own.management_protocol_version) {
      record("handshake", "SIDECAR_INVALID");
      co_return std::unexpected(
          staged("SIDECAR_INVALID", "manager version or target does not match the desktop build", "handshake", false));
    }
    co_return std::expected<LinkState, CommandError>(std::in_place, std::move(link));
  }

  asio::awaitable<std::expected<LinkState, CommandError>> restart_manager_session(Method failed_method) {
    if (link_) {
      generation_->fetch_add(1);
      link_.reset();
    }
    auto handshake = co_await check_manager_handshake();
    if (!handshake) co_return std::unexpected(std::move(handshake.error()));
    LinkState link = std::move(*handshake);

    auto status = co_await manager_request(link, request_counter_, Method::kRouterStatus, Json::object(), nullptr);
    if (!status) co_return std::unexpected(std::move(status.error()));
    ++request_counter_;

    std::string state;
    if (status->is_object()) {
      if (auto found = status->find("state"); found != status->end() && found->is_string())
        state = found->get<std::string>();
    }
    if (state == "stale" || state == "degraded") {
      // After a failed stop the user asked for the router to go away: do not bring it back.
      if (failed_method == Method::kRouterStop)
        co_return std::expected<LinkState, CommandError>(std::in_place, std::move(link));
      Json start_params = Json::object();
      start_params["owner"] = std::string("desktop");
      auto started = co_await manager_request(link, request_counter_, Method::kRouterStart, start_params, nullptr);
      if (!started) co_return std::unexpected(std::move(started.error()));
      ++request_counter_;
    } else if (state != "absent" && state != "desktop_owned" && state != "legacy_managed" &&
               state != "external_compatible") {
      CommandError failure = contract::manager_failed_error();
      failure.stage = "unexpected_exit";
      co_return std::unexpected(std::move(failure));
    }
    co_return std::expected<LinkState, CommandError>(std::in_place, std::move(link));
  }

  ManagerLinkLauncher launcher_;
  std::shared_ptr<JobQueue> queue_;
  std::shared_ptr<WorkerStop> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  std::shared_ptr<contract::ManagerDiagnostics> diagnostics_;
  WorkerSettings settings_;

  std::optional<LinkState> link_;
  std::optional<CommandError> stored_failure_;
  std::uint64_t request_counter_ = 0;
  bool restarted_ = false;
};

}  // namespace

void start_manager_worker(AsyncRuntime& runtime, ManagerLinkLauncher launcher, std::shared_ptr<JobQueue> queue,
                          std::shared_ptr<std::atomic<std::uint64_t>> generation,
                          std::shared_ptr<contract::ManagerDiagnostics> diagnostics, WorkerSettings settings) {
  auto stop = std::make_shared<WorkerStop>();
  // The hook holds no worker: it may run after the worker has ended.
  auto hook = std::make_shared<detail::CloseHook>(
      detail::on_runtime_close(runtime.state(), [stop, queue] { stop->stop(*queue); }));
  auto worker = std::make_shared<Worker>(std::move(launcher), queue, stop, std::move(generation),
                                         std::move(diagnostics), std::move(settings));
  const bool spawned = detail::spawn_runtime_task(runtime, [worker, hook]() -> asio::awaitable<void> {
    co_await worker->run();
    hook->reset();
  });
  // Too late to run: callers are answered MANAGER_FAILED from now on.
  if (!spawned) queue->close();
}

}  // namespace lorq::desktop
