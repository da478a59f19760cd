/*
 * Connects the page's workbench commands to the workbench service and to the router it sends
 * through. Each command body runs behind a guard that checks that the service is there; short
 * store calls run in place, while readiness, sends and dialogs go to the blocking pool because
 * they wait. Operations that use the router need two things: a target, made from the manager's
 * router status, and the stored key. The service is the state the commands share. A changed key
 * empties its catalog cache and starts a recomputation in the background.
 */
#include <lorq/desktop/command_frame.hpp>
#include <lorq/desktop/workbench_commands.hpp>

#include <future>
#include <mutex>
#include <optional>

#include <lorq/contract/build_identity.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/credential_store.hpp>
#include <lorq/desktop/typed_calls.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/platform/blocking_pool.hpp>
#include <lorq/platform/process_identity.hpp>
#include <lorq/workbench/requests.hpp>
#include <lorq/workbench/service.hpp>

#include "command_modules.hpp"

namespace lorq::desktop {
namespace {

using contract::CommandError;
using contract::Json;
using workbench::WorkbenchErrorKind;
namespace wb = lorq::workbench;

// The window that receives the workbench events.
constexpr std::string_view kMainWindow = "main";
// This and the protocol version below are copied into each router target as they stand; they are
// not taken from the router's status.
constexpr std::string_view kDeploymentId = "vornelith-production";
constexpr std::string_view kManagementProtocolVersion = "4";
// The longest time one worker is held up by a manager that does not answer.
constexpr std::chrono::seconds kManagerWait{30};

// Writes the one command.failed record of a failure that did not come from the
// workbench's own error table.
CommandAnswer failed(const CommandError& error) {
  // The error is logged on its way out, so a caller must not log it as well.
  return std::unexpected(contract::command_error_to_ipc(log_command_failure(error)));
}

// The overload is chosen by the type of the error. This one takes the command error from the
// workbench's table and does not go through log_command_failure.
CommandAnswer failed(WorkbenchErrorKind kind) {
  return std::unexpected(contract::command_error_to_ipc(wb::workbench_command_error(kind)));
}

// For functions such as resolve_router_target, whose failures are a CommandError: it gives a
// workbench kind that form, with the same code and message texts.
CommandError kind_error(WorkbenchErrorKind kind) {
  return contract::new_command_error(wb::workbench_error_code(kind), wb::workbench_error_message(kind));
}

// The byte count is optional because only a send has one. It is the size of the text, 5 for
// "hello"; the text itself stays out of the log.
void log_finished(std::string_view outcome, std::string_view stage, std::string_view result,
                  std::optional<std::string> bytes = std::nullopt) {
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "workbench.finished";
  event.component = "workbench";
  event.outcome = outcome;
  event.stage = stage;
  event.detail.emplace_back("result", result);
  if (bytes) event.detail.emplace_back("bytes", *bytes);
  diagnostics::log_app_event(event);
}

// The window's list: the selection and the four record arrays, every object sorted.
Json workbench_list_json(const wb::Snapshot& snapshot) {
  // Five keys are picked from the full wire form, so a key added there does not reach the page by
  // itself. The wire form has to contain all five, since indexing a const value cannot add a
  // missing one.
  const Json wire = wb::snapshot_wire(snapshot);
  Json out = Json::object();
  for (const char* key : {"assets", "conversations", "jobs", "messages", "selected_conversation_id"})
    out[key] = wire[key];
  return out;
}

// Returns the message of the decoding error, or nothing when the value fits T. The decoded record
// is dropped here; a body gets its own through request_of.
template <class T>
std::optional<std::string> check_record(const Json& value) {
  auto decoded = contract::decode_json<T>(value);
  if (!decoded) return decoded.error().message;
  return std::nullopt;
}

// The checked request: the one its reader made, or else read from its Json value.
template <class T>
T request_of(CommandInputs& in) {
  // The pointer form of any_cast gives null, not an exception, when no reader ran or the type
  // differs. The record is moved out, so a body may call this only once.
  if (T* read = std::any_cast<T>(&in.request)) return std::move(*read);
  // Dereferenced without a test, so the argument must already have passed check_record for the
  // same type.
  return *contract::decode_json<T>(in.args.at(0));
}

// Passes the progress events of one send or regeneration on to the main window. Each command makes
// its own on the stack for the length of the run.
class WindowEvents final : public wb::WorkbenchEventSink {
 public:
  explicit WindowEvents(DesktopShell* shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& payload) override {
    // The result is dropped on purpose: an event that cannot be delivered must not fail the
    // operation. Without a shell, events are simply skipped.
    if (shell_ != nullptr) (void)shell_->emit_to(kMainWindow, event, payload);
  }

 private:
  // Borrowed and possibly null; the shell has to outlive the run that emits through it.
  DesktopShell* shell_;
};

// A missing store is reported as a missing key, while a store that fails to read keeps its own
// error. The buffer is moved out to the caller, who then owns the key.
std::expected<contract::SecureBuffer, CommandError> load_key(const std::shared_ptr<CredentialStore>& credentials) {
  if (!credentials) return std::unexpected(contract::credential_not_found_error());
  auto key = credentials->load_api_key();
  if (!key) return std::unexpected(credential_error_to_command_error(key.error()));
  return std::move(*key);
}

// What one readiness computation reads. Held by value, so that a computation may run after
// the command that asked for it has answered.
struct ReadinessInputs {
  std::shared_ptr<CredentialStore> credentials;
  ManagerClient manager;
  std::shared_ptr<WorkbenchService> workbench;
};

// Copying the shared pointers keeps the store and the service alive until the computation ends,
// even if the app state lets go of them first.
ReadinessInputs readiness_inputs(const AppState& state) {
  return ReadinessInputs{state.credentials, clone_manager_client(state.manager), state.workbench};
}

// Declared ahead because compute_readiness calls it and its definition stands further down.
std::expected<wb::WorkbenchRouterTarget, CommandError> resolve_router_target(const ManagerClient& manager);

// Blocks for the manager's answer and the catalog fetch: never on a runtime thread.
wb::WorkbenchReadiness compute_readiness(const ReadinessInputs& in, std::optional<CommandError>& failure) {
  // A store that cannot be read counts as no key here.
  auto status = in.credentials ? in.credentials->read_credential_status()
                               : std::expected<CredentialStatus, CredentialError>(std::unexpected(CredentialError{}));
  // Both are needed: the status could be read, and it says that a key is present.
  const bool has_credential = status && status->present;
  auto target = resolve_router_target(in.manager);
  // Without a router there is nothing to fetch from, so the view is built from the two facts
  // alone. A router that cannot be resolved is a state to show here, not a command error.
  if (!target) return in.workbench->readiness_view(has_credential, false);
  if (!has_credential) return in.workbench->readiness_view(false, true);
  // The status said that a key is present, but loading it can still fail, for instance when it was
  // deleted in between. Only this case sets failure, and the empty readiness returned with it must
  // be ignored.
  auto key = load_key(in.credentials);
  if (!key) {
    failure = key.error();
    return {};
  }
  // The call gets a view of the key, so the buffer has to stay alive until it returns.
  auto fetched = in.workbench->fetch_catalogs(*target, key->view());
  // A failed fetch does not fail the command either; the page gets the view for a present key and
  // a present router.
  if (!fetched) return in.workbench->readiness_view(true, true);
  return *fetched;
}

// Serves both workbench_readiness and workbench_refresh_catalogs.
CommandAnswer readiness_command(CommandInputs& in) {
  std::optional<CommandError> failure;
  auto readiness = compute_readiness(readiness_inputs(*in.state), failure);
  // Tested before the readiness is used, because that is only a default value when a failure was
  // set.
  if (failure) return failed(*failure);
  return wb::readiness_json(readiness);
}

// Target and key for an operation, each failure logged once.
struct OperationInputs {
  wb::WorkbenchRouterTarget target;
  contract::SecureBuffer key;
};
// The key first: with neither a key nor a router the answer names the missing key.
std::expected<OperationInputs, Json> operation_inputs(const AppState& state) {
  auto key = load_key(state.credentials);
  // failed() logs the error and wraps its JSON form; error() takes that JSON out again. The
  // commands return it as it is, since a second failed() would log it twice.
  if (!key) return std::unexpected(failed(key.error()).error());
  auto target = resolve_workbench_router_target(state);
  if (!target) return std::unexpected(failed(target.error()).error());
  return OperationInputs{std::move(*target), std::move(*key)};
}

// Runs one send from start to end on a blocking worker: request, key and target, the run itself,
// then the whole updated list as the answer. Events reach the window while the run is still going
// on.
CommandAnswer send_command(CommandInputs& in) {
  const auto request = request_of<wb::SendRequest>(in);
  auto inputs = operation_inputs(*in.state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // Taken for the log record, which is written only after a successful run.
  const std::string bytes = std::to_string(request.text.size());
  WindowEvents events(in.app);
  auto result = wb::run_workbench_send(*in.state->workbench,
                                       wb::SendInput{request.conversation_id, request.text, request.force_image,
                                                     request.reference_asset_id, inputs->target, inputs->key.view()},
                                       events);
  // Cleared before the result is looked at, so the failure path and the success path both pass
  // here. The run was given a view of this buffer, so clearing must not come any earlier.
  inputs->key.clear();
  if (!result) return failed(result.error());
  log_finished("success", "send", "send", bytes);
  return workbench_list_json(*result);
}

// Follows the same steps as send_command but writes no finished record, and its answer is smaller.
CommandAnswer regenerate_command(CommandInputs& in) {
  const auto request = request_of<wb::RegenerateRequest>(in);
  auto inputs = operation_inputs(*in.state);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  WindowEvents events(in.app);
  auto result =
      wb::run_workbench_regenerate(*in.state->workbench,
                                   wb::RegenerateInput{request.conversation_id, request.job_id,
                                                       request.reference_asset_id, inputs->target, inputs->key.view()},
                                   events);
  // As in a send, the key is wiped before either return.
  inputs->key.clear();
  if (!result) return failed(result.error());
  const Json list = workbench_list_json(*result);
  Json out = Json::object();
  // The conversations and the selection are left out, so the page has to keep what it has for
  // those two.
  for (const char* key : {"assets", "jobs", "messages"}) out[key] = list[key];
  return out;
}

// Sends, regenerations and dialogs block for minutes: each runs on the blocking pool, never
// on one of the runtime's threads. A body that ends without an answer is WORKBENCH_FAILED.
DeferredBody on_worker_thread(CommandBody body) {
  return on_blocking_pool(std::move(body), [] { return failed(WorkbenchErrorKind::kFailed); });
}

// Turns the manager's router status into a target that names an address and one running process.
// It fails as not ready when the state, the address or the pid does not allow that, and as an
// identity error when the process cannot be inspected.
std::expected<wb::WorkbenchRouterTarget, CommandError> resolve_router_target(const ManagerClient& manager) {
  // The answer comes on a runtime thread: this wait is only ever made on another thread.
  auto promise = std::make_shared<std::promise<std::expected<contract::RouterStatus, CommandError>>>();
  // The callback shares ownership of the promise, so an answer that comes after the wait has ended
  // still has a place to go. A promise on this stack would be gone by then.
  auto answer = promise->get_future();
  call_router_status(
      manager, contract::Method::kRouterStatus, Json::object(),
      [promise](std::expected<contract::RouterStatus, CommandError> status) { promise->set_value(std::move(status)); });
  // After 30 seconds without an answer the manager counts as failed. The question is not
  // withdrawn; a late answer is set on the promise and nobody reads it.
  if (answer.wait_for(kManagerWait) != std::future_status::ready) {
    return std::unexpected(contract::manager_failed_error());
  }
  auto status = answer.get();
  if (!status) return std::unexpected(std::move(status.error()));
  // The three states in which the router can be used. A state added elsewhere counts as not ready
  // until it is listed here.
  if (status->state != "desktop_owned" && status->state != "external_compatible" && status->state != "degraded") {
    return std::unexpected(kind_error(WorkbenchErrorKind::kNotReady));
  }
  // Both fields are optional in the status, and the code below reads them without a further test.
  if (!status->listen_addr || !status->pid) return std::unexpected(kind_error(WorkbenchErrorKind::kNotReady));
  // A view into the local status, from which the scheme prefixes are cut without copying. It is
  // copied into the target before the status goes away.
  std::string_view address = *status->listen_addr;
  while (address.starts_with("http://")) address.remove_prefix(7);
  while (address.starts_with("https://")) address.remove_prefix(8);
  auto process = platform::inspect_process(*status->pid);
  // The status holds an unsigned pid and the target a signed one: 2147483647 still fits, while
  // 2147483648 would turn negative in the cast below. Zero is refused because it names no single
  // process.
  if (!process || *status->pid == 0 || *status->pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(kind_error(WorkbenchErrorKind::kIdentity));
  }
  wb::WorkbenchRouterTarget target;
  target.listen_addr = std::string(address);
  target.pid = static_cast<std::int32_t>(*status->pid);
  target.deployment_id = std::string(kDeploymentId);
  target.management_protocol_version = std::string(kManagementProtocolVersion);
  // A pid can be given to a new process once the old one has ended; the start time beside it lets
  // the two be told apart.
  target.started_at = process->started_at;
  target.executable = process->executable;
  target.expected_executable = process->executable;
  return target;
}

// After the key was saved or deleted: the cache is emptied at once, and readiness is
// recomputed on a blocking worker, since it waits for the manager's answer, which a runtime
// thread delivers, while the credential command runs on one. One computation at a time; a
// change while one runs brings one more after it, from an emptied cache, so the last change
// decides what stays cached.
class CredentialChangeRefresh final : public std::enable_shared_from_this<CredentialChangeRefresh> {
 public:
  // May be called while a computation runs. It only replaces the waiting inputs under the lock and
  // starts a worker if there is none, so it does not wait for the manager.
  void changed(const AppState& state) {
    if (!state.workbench) return;
    state.workbench->clear_catalogs();
    std::lock_guard lock(mutex_);
    // Overwrites inputs that are still waiting: three changes during one computation lead to one
    // more run, with the inputs of the third.
    next_.emplace(readiness_inputs(state));
    // The running worker looks at next_ again before it stops, so it will find these inputs.
    if (running_) return;
    // Set under the lock and before the post, so a second change cannot start a second worker in
    // the time before the first one begins.
    running_ = true;
    // The shared pointer keeps this object alive until run() ends. It requires that the object was
    // made as a shared_ptr.
    platform::blocking_pool().post([self = shared_from_this()] { self->run(); });
  }

 private:
  // Takes the waiting inputs and computes, again and again until none are left. The first pass
  // does not clear the cache, since changed() has just done so.
  void run() {
    for (bool again = false;; again = true) {
      std::optional<ReadinessInputs> inputs;
      {
        std::lock_guard lock(mutex_);
        // Finding nothing to do and clearing running_ happen under one lock. A change therefore
        // comes either before, and its inputs are found, or after, and it starts a new worker; it
        // cannot fall between the two.
        if (!next_) {
          running_ = false;
          return;
        }
        // The local value is empty, so the swap also empties next_. The lock ends with this block:
        // the computation may wait 30 seconds for the manager, and changed() must not wait with
        // it.
        inputs.swap(next_);
      }
      // The change came while the last computation ran, which may have filled the cache
      // after the change emptied it.
      if (again) inputs->workbench->clear_catalogs();
      // No command is waiting for this result, so a failure has nobody to go to. The run is made
      // for what it leaves in the cache.
      std::optional<CommandError> ignored;
      try {
        (void)compute_readiness(*inputs, ignored);
      } catch (...) {
        // Whatever the recomputation meets is dropped; the next read computes anew.
      }
    }
  }

  // Guards next_ and running_, which both the callers of changed() and the worker use.
  std::mutex mutex_;
  // Inputs of the latest change that no worker has taken yet; empty when there are none.
  std::optional<ReadinessInputs> next_;
  // True from the moment a worker is posted until it finds next_ empty.
  bool running_ = false;
};

}  // namespace

// Blocks for up to 30 seconds. It must not be called on a runtime thread, which may be the one
// that has to deliver the answer.
std::expected<wb::WorkbenchRouterTarget, CommandError> resolve_workbench_router_target(const AppState& state) {
  return resolve_router_target(state.manager);
}

// Fills in the five workbench hooks of the setup facilities, so setup code can use the service
// without knowing how it works. The hooks do nothing when there is no service, apart from the one
// that opens it.
void use_workbench_facilities(SetupFacilities& facilities, std::shared_ptr<wb::WorkbenchDialogs> dialogs) {
  facilities.open_workbench =
      [dialogs = std::move(dialogs)](
          const platform::DesktopPaths& paths) -> std::expected<std::shared_ptr<WorkbenchService>, std::string> {
    wb::WorkbenchServiceOptions options;
    // Copied, not moved, so the hook keeps its dialogs and can be called again.
    options.dialogs = dialogs;
    auto service = wb::WorkbenchService::open(wb::workbench_store_paths(paths.data_dir), std::move(options));
    // This hook reports failure as plain text, so the kind is reduced to its message and the code
    // is lost.
    if (!service) return std::unexpected(std::string(wb::workbench_error_message(service.error())));
    return *service;
  };
  facilities.cancel_workbench_operation = [](const std::shared_ptr<WorkbenchService>& service) {
    if (service) service->cancel_operation();
  };
  facilities.interrupt_running_jobs = [](const std::shared_ptr<WorkbenchService>& service) {
    // The result is dropped: the hook has no way to report a failure.
    if (service) (void)service->store().interrupt_running_jobs();
  };
  // One refresher is made here and shared by every call of the hook. Its rule of one computation
  // at a time holds only if all changes reach the same object.
  facilities.credential_changed = [refresh = std::make_shared<CredentialChangeRefresh>()](const AppState& state) {
    refresh->changed(state);
  };
  facilities.set_workbench_language = [](const std::shared_ptr<WorkbenchService>& service,
                                         const std::string& language) {
    if (service) service->set_language(language);
  };
}

// Registers the request records and then the commands. A new command that waits for the manager, a
// dialog or the router belongs on on_worker_thread. Registered as a plain body, it would hold up
// the thread it runs on.
void register_workbench_commands(CommandDispatcher& d) {
  d.register_record("ConversationIdRequest", check_record<wb::ConversationIdRequest>);
  d.register_record("SetOptionsRequest", check_record<wb::SetOptionsRequest>);
  d.register_record("ImportBytesRequest", check_record<wb::ImportBytesRequest>);
  // A pasted image's bytes go from the page's message straight into the record.
  d.register_record_reader("ImportBytesRequest", read_request_record<wb::ImportBytesRequest>);
  d.register_record("QuoteAssetRequest", check_record<wb::QuoteAssetRequest>);
  d.register_record("SendRequest", check_record<wb::SendRequest>);
  d.register_record("RegenerateRequest", check_record<wb::RegenerateRequest>);
  d.register_record("AssetIdRequest", check_record<wb::AssetIdRequest>);

  // Without a service (setup has not opened it) every body answers the store's failure.
  auto with_service = [](CommandBody body) -> CommandBody {
    // The wrapped body is owned by the closure. The test below runs on each call and not at
    // registration, so commands work as soon as setup has opened the service.
    return [body = std::move(body)](CommandInputs& in) -> CommandAnswer {
      if (!in.state || !in.state->workbench) return failed(WorkbenchErrorKind::kStoreCorrupt);
      return body(in);
    };
  };
  // Off the runtime: readiness waits for the manager's answer, which a runtime thread
  // delivers, and then fetches the catalogs through the router.
  d.register_deferred("workbench_readiness", on_worker_thread(with_service(readiness_command)));
  // The same body as readiness: with a key and a router present, either command fetches the
  // catalogs.
  d.register_deferred("workbench_refresh_catalogs", on_worker_thread(with_service(readiness_command)));
  d.register_body("workbench_list", with_service([](CommandInputs& in) -> CommandAnswer {
                    auto snapshot = in.state->workbench->store().snapshot();
                    // A snapshot that cannot be taken gives an empty list and not an error.
                    return workbench_list_json(snapshot ? *snapshot : wb::Snapshot{});
                  }));
  d.register_body("workbench_create", with_service([](CommandInputs& in) -> CommandAnswer {
                    // Both flags are passed as true without asking the store or the manager; only
                    // the model lists of the view are used here.
                    const auto view = in.state->workbench->readiness_view(true, true);
                    std::optional<std::string> chat;
                    std::optional<std::string> image;
                    // The default model is chosen only if the view lists it. Otherwise chat stays
                    // unset and the conversation is created without a chat model; the image model
                    // below follows the same rule.
                    for (const auto& id : view.chat_models) {
                      if (id == wb::kDefaultChatModel) chat = id;
                    }
                    for (const auto& row : view.image_models) {
                      if (row.id == wb::kDefaultImageModel) image = row.id;
                    }
                    auto created = in.state->workbench->store().create_conversation(chat, image, "1024x1024");
                    if (!created) return failed(created.error());
                    return wb::conversation_wire(*created);
                  }));
  d.register_body("workbench_select", with_service([](CommandInputs& in) -> CommandAnswer {
                    const auto request = request_of<wb::ConversationIdRequest>(in);
                    auto selected = in.state->workbench->store().select_conversation(request.conversation_id);
                    if (!selected) return failed(selected.error());
                    // With nothing selected the answer is a JSON null.
                    return selected->selected_conversation_id ? Json(*selected->selected_conversation_id) : Json();
                  }));
  d.register_body("workbench_delete", with_service([](CommandInputs& in) -> CommandAnswer {
                    const auto request = request_of<wb::ConversationIdRequest>(in);
                    auto after = in.state->workbench->store().delete_conversation(request.conversation_id);
                    if (!after) return failed(after.error());
                    // The answer holds only the remaining conversations and the new selection; the
                    // other arrays are not sent.
                    const Json list = workbench_list_json(*after);
                    Json out = Json::object();
                    out["conversations"] = list["conversations"];
                    out["selected_conversation_id"] = list["selected_conversation_id"];
                    return out;
                  }));
  d.register_body("workbench_set_options", with_service([](CommandInputs& in) -> CommandAnswer {
                    // Each setting goes to the store as a pair of "was it given" and its value. A
                    // missing size becomes {false, ""}, where the flag keeps the empty text from
                    // being taken for a new size.
                    const auto r = request_of<wb::SetOptionsRequest>(in);
                    // A field not given, or null, leaves its setting; nothing is cleared.
                    auto changed = in.state->workbench->store().set_conversation_options(
                        r.conversation_id, {r.chat_model.has_value(), r.chat_model},
                        {r.image_model.has_value(), r.image_model}, {r.size.has_value(), r.size.value_or("")});
                    if (!changed) return failed(changed.error());
                    return Json(nullptr);
                  }));
  d.register_deferred("workbench_pick_reference", on_worker_thread(with_service([](CommandInputs& in) -> CommandAnswer {
                        auto picked = in.state->workbench->pick_reference();
                        if (!picked) return failed(picked.error());
                        return wb::asset_meta_wire(*picked);
                      })));
  d.register_body("workbench_import_bytes", with_service([](CommandInputs& in) -> CommandAnswer {
                    auto request = request_of<wb::ImportBytesRequest>(in);
                    // Tested before the image is validated, so an oversized one costs no further
                    // work. Exactly kMaxImageBytes is still allowed.
                    if (request.bytes.size() > wb::kMaxImageBytes) return failed(WorkbenchErrorKind::kImageTooLarge);
                    auto checked = wb::validate_workbench_image(
                        std::string_view(reinterpret_cast<const char*>(request.bytes.data()), request.bytes.size()));
                    // The checked image holds its own copy; one copy is enough from here on.
                    request.bytes = {};
                    if (!checked) return failed(checked.error());
                    // The image is moved into the store, so checked must not be used after this.
                    auto stored = in.state->workbench->store().store_asset(std::move(*checked), "import");
                    if (!stored) return failed(stored.error());
                    return wb::asset_meta_wire(*stored);
                  }));
  d.register_body("workbench_quote_asset", with_service([](CommandInputs& in) -> CommandAnswer {
                    const auto request = request_of<wb::QuoteAssetRequest>(in);
                    // The read also serves as the test that the asset is there; only the first
                    // part of its result goes to the page.
                    auto read = in.state->workbench->store().read_asset(request.asset_id);
                    if (!read) return failed(read.error());
                    return wb::asset_meta_wire(read->first);
                  }));
  d.register_deferred("workbench_send", on_worker_thread(with_service(send_command)));
  d.register_deferred("workbench_regenerate", on_worker_thread(with_service(regenerate_command)));
  d.register_body("workbench_cancel", with_service([](CommandInputs& in) -> CommandAnswer {
                    // A plain body, so it does not wait for a pool worker while a send holds one.
                    // The cancelled operation still ends through its own command and gives its own
                    // answer.
                    in.state->workbench->cancel_operation();
                    // Recorded for each request to cancel, whether or not an operation was
                    // running.
                    log_finished("cancelled", "cancel", "cancel");
                    return Json(nullptr);
                  }));
  d.register_deferred("workbench_save_asset", on_worker_thread(with_service([](CommandInputs& in) -> CommandAnswer {
                        const auto request = request_of<wb::AssetIdRequest>(in);
                        auto saved = in.state->workbench->save_asset(request.asset_id);
                        if (!saved) return failed(saved.error());
                        // Where the copy went, for the page to say.
                        return Json(saved->string());
                      })));
  d.register_body("workbench_rebuild", with_service([](CommandInputs& in) -> CommandAnswer {
                    // Answers the version alone and none of the records.
                    auto rebuilt = in.state->workbench->store().rebuild();
                    if (!rebuilt) return failed(rebuilt.error());
                    Json out = Json::object();
                    out["version"] = rebuilt->version;
                    return out;
                  }));
}

}  // namespace lorq::desktop
