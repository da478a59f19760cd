#include <lorq/desktop/command_frame.hpp>
#include <lorq/desktop/identity_commands.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <lorq/contract/command_error_code.hpp>
#include <lorq/desktop/command_dispatcher.hpp>
#include <lorq/desktop/setup.hpp>
#include <lorq/diagnostics/app_log.hpp>
#include <lorq/identity/renewal.hpp>
#include <lorq/identity/sign_in.hpp>
#include <lorq/identity/status.hpp>

#include "command_modules.hpp"

namespace lorq::desktop {
namespace {

using contract::CommandError;
using contract::Json;
using identity::IdentityClient;
using identity::IdentityErrorCode;

constexpr std::chrono::milliseconds kDisconnectQueueLimit{2000};

struct LoggedPhase {
  std::mutex mutex;
  std::optional<std::string> phase;
};

LoggedPhase& logged_phase() {
  static LoggedPhase slot;
  return slot;
}

void log_identity_changed(std::string_view stage, std::optional<std::string_view> phase) {
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "identity.changed";
  event.component = "identity";
  event.outcome = "success";
  event.stage = stage;
  if (phase) event.detail.emplace_back("phase", *phase);
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
}

IdentityCommandResult identity_command_failed(CommandError error) {
  return std::unexpected(log_command_failure(std::move(error)));
}

using Body = std::expected<Json, IdentityErrorCode> (*)(const IdentityClient&, UrlOpener*);

// The steps every command shares: a fresh service, the command's own steps, and the log
// record of the outcome (successes log inside their body, which knows the stage). With
// `made`, the service of a success is handed out for reuse.
IdentityCommandResult run_identity_command(const std::filesystem::path& data_dir,
                                           const identity::IdentityServiceConfig& config, Body body, UrlOpener* opener,
                                           std::shared_ptr<const IdentityClient>* made = nullptr) {
  std::optional<CommandError> failure;
  try {
    auto service = identity::create_identity_service(data_dir, config);
    if (!service) {
      failure = std::move(service.error());
    } else if (auto answer = body(*service, opener)) {
      if (made != nullptr) *made = std::make_shared<const IdentityClient>(std::move(*service));
      return std::move(*answer);
    } else {
      failure = identity_command_error(answer.error());
    }
  } catch (...) {
    // A body that dies abnormally is reported like storage that could not be reached.
    failure = identity_command_error(IdentityErrorCode::kIdentityStorageUnavailable);
  }
  return identity_command_failed(std::move(*failure));
}

Json status_json(const identity::IdentityStatus& status) { return contract::encode_json(status); }

std::expected<Json, IdentityErrorCode> status_body(const IdentityClient& client, UrlOpener*) {
  auto status = identity::read_identity_status(client);
  if (!status) return std::unexpected(status.error());
  log_identity_phase(status->phase);
  return status_json(*status);
}

std::expected<Json, IdentityErrorCode> connect_body(const IdentityClient& client, UrlOpener* opener) {
  auto started = identity::connect_identity(client, kDesktopDeviceKind, kDesktopDeviceLabel);
  if (!started) return std::unexpected(started.error());
  // The address was checked against the enrollment base URL before it was stored.
  bool opened = false;
  if (opener != nullptr && is_openable_url(started->verification_uri)) {
    try {
      opened = opener->open_url(started->verification_uri);
    } catch (...) {
      opened = false;
    }
  }
  log_identity_changed("connect", std::nullopt);
  Json answer = Json::object();
  answer["verification_uri"] = started->verification_uri;
  answer["short_code"] = started->short_code;
  answer["browser_opened"] = opened;
  return answer;
}

std::expected<Json, IdentityErrorCode> renew_body(const IdentityClient& client, UrlOpener*) {
  if (auto renewed = identity::renew_certificate(client); !renewed) return std::unexpected(renewed.error());
  auto status = identity::read_identity_status(client);
  if (!status) return std::unexpected(status.error());
  log_identity_changed("renew", status->phase);
  return status_json(*status);
}

std::expected<Json, IdentityErrorCode> disconnect_body(const IdentityClient& client, UrlOpener*) {
  if (auto done = identity::disconnect_device(client, kDisconnectQueueLimit); !done) {
    return std::unexpected(done.error());
  }
  auto status = identity::read_identity_status(client);
  if (!status) return std::unexpected(status.error());
  log_identity_changed("logout", status->phase);
  return status_json(*status);
}

}  // namespace

CommandError identity_command_error(IdentityErrorCode code) {
  return contract::new_command_error(identity::identity_error_text(code), kIdentityFailureMessage);
}

void log_identity_phase(const std::string& phase) {
  auto& slot = logged_phase();
  std::lock_guard lock(slot.mutex);
  if (slot.phase == phase) return;
  log_identity_changed("status", phase);
  slot.phase = phase;
}

void reset_logged_identity_phase() {
  auto& slot = logged_phase();
  std::lock_guard lock(slot.mutex);
  slot.phase.reset();
}

namespace {

// The page asks for the status every few seconds. Its service (the trust anchor read, the
// folder made and checked, the transport) is made once per data folder and configuration;
// the store itself is read afresh by every call, so a change made by anything else (the
// other commands, the maintenance thread, another process) shows in the next answer.
struct StatusService {
  std::string key;
  std::shared_ptr<const IdentityClient> client;
};

struct StatusServiceSlot {
  std::mutex mutex;
  std::optional<StatusService> held;
};

StatusServiceSlot& status_service_slot() {
  static StatusServiceSlot slot;
  return slot;
}

std::string status_service_key(const std::filesystem::path& data_dir, const identity::IdentityServiceConfig& config) {
  std::string key;
  const auto add = [&key](std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  };
  add(data_dir.native());
  add(config.private_client_root_pem);
  add(config.public_root_pem);
  add(config.urls.enrollment_base_url);
  add(config.urls.relay_base_url);
  add(config.client_settings.shared_trust_pem.value_or(""));
  return key;
}

std::shared_ptr<const IdentityClient> held_status_service(const std::string& key) {
  auto& slot = status_service_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.held && slot.held->key == key) return slot.held->client;
  return nullptr;
}

void hold_status_service(std::string key, std::shared_ptr<const IdentityClient> client) {
  auto& slot = status_service_slot();
  std::lock_guard lock(slot.mutex);
  slot.held = StatusService{std::move(key), std::move(client)};
}

void drop_status_service(const std::shared_ptr<const IdentityClient>& client) {
  auto& slot = status_service_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.held && slot.held->client == client) slot.held.reset();
}

}  // namespace

IdentityCommandResult identity_status(const std::filesystem::path& data_dir,
                                      const identity::IdentityServiceConfig& config) {
  std::string key = status_service_key(data_dir, config);
  if (auto held = held_status_service(key)) {
    try {
      if (auto answer = status_body(*held, nullptr)) return std::move(*answer);
    } catch (...) {
      // Answered by a fresh service below.
    }
    // The failure may be the service's own (its folder removed since): a fresh one makes
    // the folder again, or fails and is reported.
    drop_status_service(held);
  }
  std::shared_ptr<const IdentityClient> made;
  auto answer = run_identity_command(data_dir, config, &status_body, nullptr, &made);
  if (made) hold_status_service(std::move(key), std::move(made));
  return answer;
}

bool enrollment_unconfigured(std::string_view enrollment_base_url) {
  std::string_view host = enrollment_base_url;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.empty() || lower == "invalid" || lower.ends_with(".invalid");
}

IdentityCommandResult identity_connect(const std::filesystem::path& data_dir,
                                       const identity::IdentityServiceConfig& config, UrlOpener& opener) {
  // No request could reach a placeholder; the user is told what the build lacks, not to
  // check the network.
  if (enrollment_unconfigured(config.urls.enrollment_base_url)) {
    return identity_command_failed(contract::new_command_error(contract::CommandErrorCode::kIdentityNotConfigured,
                                                               "this build has no enrollment service"));
  }
  return run_identity_command(data_dir, config, &connect_body, &opener);
}

IdentityCommandResult identity_renew(const std::filesystem::path& data_dir,
                                     const identity::IdentityServiceConfig& config) {
  return run_identity_command(data_dir, config, &renew_body, nullptr);
}

IdentityCommandResult identity_disconnect(const std::filesystem::path& data_dir,
                                          const identity::IdentityServiceConfig& config) {
  return run_identity_command(data_dir, config, &disconnect_body, nullptr);
}

namespace {

CommandAnswer from_identity(IdentityCommandResult result) {
  if (!result) return std::unexpected(contract::command_error_to_ipc(result.error()));
  return std::move(*result);
}

}  // namespace

// The identity bodies block (the store's lock, the enrollment service): they run on the
// blocking pool.
void register_identity_commands(CommandDispatcher& dispatcher) {
  dispatcher.register_deferred(
      "identity_status", on_blocking_pool([](CommandInputs& in) {
        return from_identity(identity_status(in.state->paths.data_dir, in.context->config().identity));
      }));
  dispatcher.register_deferred(
      "identity_connect", on_blocking_pool([](CommandInputs& in) {
        return from_identity(
            identity_connect(in.state->paths.data_dir, in.context->config().identity, in.context->url_opener()));
      }));
  dispatcher.register_deferred(
      "identity_renew", on_blocking_pool([](CommandInputs& in) {
        return from_identity(identity_renew(in.state->paths.data_dir, in.context->config().identity));
      }));
  dispatcher.register_deferred(
      "identity_disconnect", on_blocking_pool([](CommandInputs& in) {
        return from_identity(identity_disconnect(in.state->paths.data_dir, in.context->config().identity));
      }));
}

}  // namespace lorq::desktop
