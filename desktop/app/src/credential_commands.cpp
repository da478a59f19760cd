// get_credential, save_credential and delete_credential. None calls the manager; every
// answer is a CredentialStatus, never the key.
#include <lorq/desktop/credential_store.hpp>
#include <lorq/diagnostics/app_log.hpp>

#include "command_modules.hpp"
#include "command_support.hpp"

namespace lorq::desktop {
namespace {

CommandAnswer credential_failed(const CredentialError& error) {
  return command_failed(credential_error_to_command_error(error));
}

void log_credential_changed(std::string_view stage, std::string_view result) {
  diagnostics::AppLogEvent event;
  event.level = "info";
  event.event = "credential.changed";
  event.component = "credential";
  event.outcome = "success";
  event.stage = stage;
  event.detail = {{"result", result}};
  event.wait_for_write = true;
  diagnostics::log_app_event(event);
}

// After a change: the record, then the workbench, which empties its catalogs and recomputes
// its readiness on its own; the answer does not wait for that.
void announce_change(const CommandInputs& in, std::string_view stage, std::string_view result) {
  log_credential_changed(stage, result);
  in.context->config().facilities.credential_changed(*in.state);
}

CommandAnswer get_credential(CommandInputs& in) {
  auto status = in.state->credentials->read_credential_status();
  if (!status) {
    if (status.error().kind == CredentialErrorKind::kNotFound) return credential_status_json(CredentialStatus{});
    return credential_failed(status.error());
  }
  return credential_status_json(*status);
}

CommandAnswer save_credential(CommandInputs& in) {
  std::string& argument = in.args.at(0).get_ref<std::string&>();
  contract::SecureBuffer key(trim_credential_key(argument));
  contract::secure_wipe(argument);
  if (!credential_key_valid(key.view())) return command_failed(contract::credential_invalid_error());
  auto status = in.state->credentials->save_api_key(key.view());
  key.clear();
  if (!status) return credential_failed(status.error());
  announce_change(in, "save", "saved");
  return credential_status_json(*status);
}

CommandAnswer delete_credential(CommandInputs& in) {
  auto removed = in.state->credentials->remove_credential_file();
  if (!removed) return credential_failed(removed.error());
  announce_change(in, "delete", "deleted");
  return credential_status_json(CredentialStatus{});
}

}  // namespace

void register_credential_commands(CommandDispatcher& dispatcher) {
  // The store blocks for its lock and file work; these run on the runtime's task of the call.
  dispatcher.register_body("get_credential", get_credential);
  dispatcher.register_body("save_credential", save_credential);
  dispatcher.register_body("delete_credential", delete_credential);
}

}  // namespace lorq::desktop
